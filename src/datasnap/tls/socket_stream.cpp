#include "datasnap/tls/byte_stream.h"

#include <algorithm>

namespace datasnap {

Millis TimeLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<Millis>(deadline - std::chrono::steady_clock::now());
  return std::max(left, Millis(0));
}

void SocketStream::WriteAll(ByteView data, Deadline deadline) {
  socket_.SendAll(data, TimeLeft(deadline));
}

std::size_t SocketStream::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  return socket_.Receive(buffer, TimeLeft(deadline));
}

}  // namespace datasnap
