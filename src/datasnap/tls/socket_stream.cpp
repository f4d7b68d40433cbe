/*
 * Forwards each byte-stream call to the socket's SendAll or Receive, passing the caller's deadline
 * unchanged.
 */
#include "datasnap/tls/byte_stream.h"

namespace datasnap {

void SocketStream::WriteAll(ByteView data, Deadline deadline) {
  socket_.SendAll(data, deadline);
}

std::size_t SocketStream::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  return socket_.Receive(buffer, deadline);
}

}  // namespace datasnap
