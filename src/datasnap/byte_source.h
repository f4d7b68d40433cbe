// Anything the message reader pulls bytes from.
#pragma once

#include <cstdint>
#include <span>

namespace datasnap {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returns at least one byte; throws when the stream has ended or failed.
  virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};

}  // namespace datasnap
