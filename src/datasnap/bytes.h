// Byte buffers shared by the DataSnap client layer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace datasnap {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string ToString(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What decoding may hold for the bytes it received: a small multiple plus a fixed allowance, so
// that a flood of tiny values (empty fields, nulls) cannot make a small reply cost much memory.
inline constexpr bool WithinMemoryBudget(std::size_t bytesReceived, std::size_t bytesHeld) {
  return bytesHeld <= 16 * bytesReceived + (std::size_t{1} << 20);
}

}  // namespace datasnap
