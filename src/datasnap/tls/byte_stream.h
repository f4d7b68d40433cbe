// The byte stream under the filter channel: a plain TCP socket, or a TLS tunnel over one. Every
// call is bounded by an absolute deadline, so a whole step of the link can share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "datasnap/bytes.h"
#include "datasnap/socket.h"

namespace datasnap {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends every byte or throws ConnectionError (also when the deadline passes).
  virtual void WriteAll(ByteView data, Deadline deadline) = 0;
  // Receives at least one byte; 0 when the peer closed the stream in order. Throws
  // ConnectionError on a reset or when nothing arrived before the deadline.
  [[nodiscard]] virtual std::size_t ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) = 0;
  // True when bytes from the peer wait to be read; never waits. A tunnel counts only what it
  // has decrypted: records it has not read yet may be its own (a session ticket).
  [[nodiscard]] virtual bool HasPendingData() const noexcept = 0;
  // Ends both directions, waking a thread blocked in a read or write (a cancel from another
  // thread); the stream stays allocated until Close. Never throws.
  virtual void Shutdown() noexcept = 0;
  // Closes at once; never throws and never waits.
  virtual void Close() noexcept = 0;
};

// The TCP socket as a byte stream.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) noexcept : socket_(std::move(socket)) {}
  void WriteAll(ByteView data, Deadline deadline) override;
  std::size_t ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) override;
  bool HasPendingData() const noexcept override { return socket_.HasPendingData(); }
  void Shutdown() noexcept override { socket_.Shutdown(); }
  void Close() noexcept override { socket_.Close(); }

 private:
  Socket socket_;
};

}  // namespace datasnap
