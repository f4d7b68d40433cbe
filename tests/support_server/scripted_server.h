// The server's side of a connection as a list of writes, for the session and command code
// without a socket (unit tests and fuzzing). A read never runs past the end of one write, as a
// server never sends the next answer before the next request; past the last write the
// connection counts as closed.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "datasnap/byte_source.h"
#include "datasnap/errors.h"

namespace support_server {

class ScriptedServer final : public datasnap::ByteSource {
 public:
  explicit ScriptedServer(std::vector<std::string> writes) : writes_(std::move(writes)) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    while (index_ < writes_.size() && pos_ == writes_[index_].size()) {
      ++index_;
      pos_ = 0;
    }
    if (index_ == writes_.size()) throw datasnap::ConnectionError("The script has ended");
    const std::size_t n = std::min(buffer.size(), writes_[index_].size() - pos_);
    std::copy_n(writes_[index_].data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::string> writes_;
  std::size_t index_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace support_server
