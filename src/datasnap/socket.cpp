// The parts of the socket that do not depend on the platform's socket API.
#include "socket.h"

#include <algorithm>

#include "errors.h"
#include "socket_text.h"

namespace datasnap {

Socket::~Socket() {
  Close();
}

// Starts from the default members, with no handle, and swaps, which leaves other with no handle.
Socket::Socket(Socket&& other) noexcept {
  Swap(other);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closes its own handle first so it does not leak, then takes other's.
    Close();
    Swap(other);
  }
  return *this;
}

Deadline DeadlineAfter(Millis timeout) {
  constexpr Millis kLongest = std::chrono::hours(24 * 365);
  // Clamped to between zero and one year: a negative time-out gives now, and Millis::max() cannot
  // overflow the addition.
  return std::chrono::steady_clock::now() + std::clamp(timeout, Millis(0), kLongest);
}

// The time-out overloads say how long they waited, as the deadline ones cannot.
Socket Socket::Connect(const std::string& host, std::uint16_t port, Millis timeout) {
  try {
    return Connect(host, port, DeadlineAfter(timeout));
  } catch (const TimeoutError& e) {
    throw TimeoutError(std::string(e.what()) + " within " + socket_detail::DurationText(timeout));
  }
}

void Socket::SendAll(ByteView data, Millis timeout) {
  try {
    SendAll(data, DeadlineAfter(timeout));
  } catch (const TimeoutError& e) {
    throw TimeoutError(std::string(e.what()) + " within " + socket_detail::DurationText(timeout));
  }
}

std::size_t Socket::Receive(std::span<std::uint8_t> buffer, Millis timeout) {
  try {
    return Receive(buffer, DeadlineAfter(timeout));
  } catch (const TimeoutError& e) {
    throw TimeoutError(std::string(e.what()) + " within " + socket_detail::DurationText(timeout));
  }
}

std::string Socket::Peer() const {
  // kServer and any other role both fall through to "The server at".
  switch (peerRole_) {
    case Role::kClient:
      return "The client at " + peer_;
    case Role::kListener:
      return "The listener on " + peer_;
    case Role::kServer:
      break;
  }
  return "The server at " + peer_;
}

}  // namespace datasnap
