// A blocking TCP socket with time-outs: the only place that touches the socket API. Sources for
// POSIX and Winsock live in posix/ and win/.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "bytes.h"

namespace datasnap {

using Millis = std::chrono::milliseconds;
// Every blocking call takes the point in time by which it must be done, so that one deadline can
// bound a whole step (name resolution, connect, handshake, a reply of many pieces).
using Deadline = std::chrono::steady_clock::time_point;

// timeout from now; a time-out far beyond any real one (Millis::max()) does not overflow.
[[nodiscard]] Deadline DeadlineAfter(Millis timeout);

class Socket {
 public:
  Socket() noexcept = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host and connects to the first address that answers, all before deadline. Throws
  // ConnectionError naming host and port, with the system's own text for OS errors, and
  // TimeoutError (its message not yet saying how long was allowed) when the deadline passed.
  [[nodiscard]] static Socket Connect(const std::string& host, std::uint16_t port,
                                      Deadline deadline);
  [[nodiscard]] static Socket Connect(const std::string& host, std::uint16_t port, Millis timeout);

  // Listens on host:port (port 0 picks a free one). Throws ConnectionError.
  [[nodiscard]] static Socket Listen(const std::string& host, std::uint16_t port);

  // Waits up to timeout for a connection; returns a closed Socket when none came.
  [[nodiscard]] Socket Accept(Millis timeout);

  std::uint16_t LocalPort() const;

  // Sends every byte or throws ConnectionError (TimeoutError: the peer did not take the data
  // before deadline).
  void SendAll(ByteView data, Deadline deadline);
  void SendAll(ByteView data, Millis timeout);

  // Receives at least one byte into buffer. Returns 0 when the peer closed the connection in
  // order. Throws ConnectionError on a reset and TimeoutError when nothing arrived before
  // deadline.
  [[nodiscard]] std::size_t Receive(std::span<std::uint8_t> buffer, Deadline deadline);
  [[nodiscard]] std::size_t Receive(std::span<std::uint8_t> buffer, Millis timeout);

  // True when bytes from the peer are waiting to be received; never waits.
  [[nodiscard]] bool HasPendingData() const noexcept;

  // Ends both directions (wakes a thread blocked in Receive); the handle stays open.
  void Shutdown() noexcept;
  void Close() noexcept;
  bool IsOpen() const noexcept { return handle_ != kInvalid; }

  // "host:port" of the peer as given to Connect (the numeric address for an accepted socket),
  // used in messages.
  const std::string& PeerName() const noexcept { return peer_; }

 private:
#ifdef _WIN32
  using Handle = std::uintptr_t;
  static constexpr Handle kInvalid = ~Handle{0};
#else
  using Handle = int;
  static constexpr Handle kInvalid = -1;
#endif
  enum class Role : std::uint8_t { kServer, kClient, kListener };
  Socket(Handle handle, std::string peer, Role peerRole) noexcept
      : handle_(handle), peer_(std::move(peer)), peerRole_(peerRole) {}
#ifdef _WIN32
  Socket(Handle handle, std::string peer, Role peerRole, void* netEvent, void* stopEvent) noexcept
      : Socket(handle, std::move(peer), peerRole) {
    netEvent_ = netEvent;
    stopEvent_ = stopEvent;
  }
#endif
  void Swap(Socket& other) noexcept;
  // "The server at host:port" or "The client at host:port", as messages start.
  std::string Peer() const;

  Handle handle_ = kInvalid;
  std::string peer_;
  Role peerRole_ = Role::kServer;
#ifdef _WIN32
  // Winsock cannot wait on a socket and a wake-up at once, so every socket reports its network
  // events to an event object, and Shutdown sets a second one that every wait also watches.
  void* netEvent_ = nullptr;
  void* stopEvent_ = nullptr;
#endif
};

// The operating system's text for an error code of the socket API (localized on Windows).
std::string SystemErrorText(int code);

}  // namespace datasnap
