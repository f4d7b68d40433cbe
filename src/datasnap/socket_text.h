// Wording and time arithmetic shared by the POSIX and the Winsock socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "socket.h"

namespace datasnap::socket_detail {

using Clock = std::chrono::steady_clock;

// "60 s" for whole seconds, "200 ms" otherwise.
inline std::string DurationText(Millis timeout) {
  const auto ms = timeout.count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// "host:port", with an IPv6 literal in brackets so the port stays readable.
inline std::string HostPort(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A time-out far beyond any real one (Millis::max()) must not overflow the clock.
inline Clock::time_point DeadlineAfter(Millis timeout) {
  constexpr Millis kLongest = std::chrono::hours(24 * 365);
  return Clock::now() + std::clamp(timeout, Millis(0), kLongest);
}

// Milliseconds left until deadline, at least 0, at most what a single wait call takes.
inline int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

}  // namespace datasnap::socket_detail
