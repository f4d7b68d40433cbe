// The socket on POSIX systems. Sockets stay non-blocking; every wait is a poll() bounded by the
// caller's time-out, so no call can hang on a silent peer.
#include "datasnap/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "datasnap/errors.h"
#include "datasnap/socket_text.h"

namespace datasnap {

using socket_detail::Clock;
using socket_detail::HostPort;
using socket_detail::MillisLeft;
using socket_detail::ResolveBefore;

namespace {

// Owns a descriptor until it is handed to a Socket.
class Descriptor {
 public:
  // Closes the descriptor on scope exit, so each failed attempt in the Connect, Listen and Accept
  // loops gives its descriptor back.
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes what the Socket now owns.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Frees the getaddrinfo list when it goes out of scope; copying is disabled so the list is freed
// exactly once.
struct AddressList {
  addrinfo* first = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) freeaddrinfo(first);
  }
};

void Resolve(const std::string& host, std::uint16_t port, int flags, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV fits because the service is always the decimal port. An empty host is passed as
  // null, which together with AI_PASSIVE asks getaddrinfo for the wildcard address.
  hints.ai_flags = AI_NUMERICSERV | flags;
  const std::string service = std::to_string(port);
  const int rc =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.first);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno rather than in the returned code.
    const std::string text = rc == EAI_SYSTEM ? SystemErrorText(errno) : gai_strerror(rc);
    throw ConnectionError("Cannot resolve host name '" + host + "': " + text);
  }
}

// Non-blocking, not inherited by child processes, and no Nagle delay for small requests.
bool Prepare(int fd, bool noDelay) {
  const int flags = fcntl(fd, F_GETFL);
  // The current status flags are read and OR-ed, so that setting O_NONBLOCK keeps the others.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return false;
  const int one = 1;
  return !noDelay || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// Waits for events until deadline. Returns the events that occurred, 0 on time-out, and -1 with
// errno set when poll itself failed.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  // Each round polls only for the milliseconds still left. A zero result before the deadline
  // (rounding) and EINTR both lead to another round.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int rc = poll(&entry, 1, MillisLeft(deadline));
    // revents may hold POLLERR or POLLHUP instead of the requested event, so callers check the
    // bits themselves.
    if (rc > 0) return entry.revents;
    if (rc == 0) {
      if (Clock::now() >= deadline) return 0;
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

std::string NumericName(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  // Numeric flags mean that naming a peer never waits for a DNS lookup.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown address";
  }
  return HostPort(host, static_cast<std::uint16_t>(std::stoi(service)));
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

std::string SystemErrorText(int code) {
  return std::system_category().message(code);
}

void Socket::Swap(Socket& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(peer_, other.peer_);
  std::swap(peerRole_, other.peerRole_);
}

Socket Socket::Connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  const std::string peer = HostPort(host, port);
  const auto addresses = ResolveBefore<AddressList>(
      deadline, AI_NUMERICHOST,
      [host, port](int flags, AddressList& out) { Resolve(host, port, flags, out); });
  if (!addresses) {
    throw TimeoutError("Cannot connect to " + peer + ": the host name could not be resolved");
  }
  int lastError = 0;
  bool timedOut = false;
  // Addresses are tried in order until one connects. A time-out ends the loop, since all attempts
  // share one deadline.
  for (const addrinfo* a = addresses->first; a != nullptr && !timedOut; a = a->ai_next) {
    Descriptor fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (fd.Get() < 0 || !Prepare(fd.Get(), true)) {
      lastError = errno;
      continue;
    }
    // An interrupted connect goes on in the background, just as one in progress.
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        lastError = errno;
        continue;
      }
      // Completion of a non-blocking connect shows as writability, and its outcome is then read
      // from SO_ERROR.
      const int events = WaitFor(fd.Get(), POLLOUT, deadline);
      if (events == 0) {
        timedOut = true;
        continue;
      }
      int error = events < 0 ? errno : 0;
      socklen_t length = sizeof error;
      if (error == 0 && getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      if (error != 0) {
        lastError = error;
        continue;
      }
    }
    return Socket(fd.Release(), peer, Role::kServer);
  }
  // With no recorded system error and no success, a time-out is reported.
  if (timedOut || lastError == 0) {
    throw TimeoutError("Cannot connect to " + peer + ": the server did not accept the connection");
  }
  throw ConnectionError("Cannot connect to " + peer + ": " + SystemErrorText(lastError));
}

Socket Socket::Listen(const std::string& host, std::uint16_t port) {
  const std::string name = HostPort(host, port);
  AddressList addresses;
  // Resolution here is not bounded by a deadline, unlike in Connect.
  Resolve(host, port, AI_PASSIVE, addresses);
  int lastError = 0;
  for (const addrinfo* a = addresses.first; a != nullptr; a = a->ai_next) {
    Descriptor fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    const int one = 1;
    // A restarted server must get its port back while old connections linger in TIME_WAIT.
    if (fd.Get() < 0 || !Prepare(fd.Get(), false) ||
        setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
      // Only the last address's error reaches the message.
      lastError = errno;
      continue;
    }
    return Socket(fd.Release(), name, Role::kListener);
  }
  throw ConnectionError("Cannot listen on " + name + ": " + SystemErrorText(lastError));
}

Socket Socket::Accept(Millis timeout) {
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The listener is non-blocking, so accept fails at once with EAGAIN when nothing is queued,
    // and the loop then waits.
    Descriptor fd(::accept(handle_, reinterpret_cast<sockaddr*>(&address), &length));
    if (fd.Get() >= 0) {
      if (!Prepare(fd.Get(), true)) {
        throw ConnectionError("Cannot set up the connection from " + NumericName(address, length) +
                              ": " + SystemErrorText(errno));
      }
      return Socket(fd.Release(), NumericName(address, length), Role::kClient);
    }
    const int error = errno;
    // The call was interrupted, or a queued connection went away before it could be taken; either
    // way, try again.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EINVAL) return Socket();  // the listener was shut down
    if (!WouldBlock(error)) {
      throw ConnectionError("Cannot accept a connection on " + peer_ + ": " +
                            SystemErrorText(error));
    }
    const int events = WaitFor(handle_, POLLIN, deadline);
    // A time-out, or readiness without POLLIN, returns an empty Socket instead of throwing.
    if (events == 0 || (events > 0 && (events & POLLIN) == 0)) return Socket();
    if (events < 0) {
      throw ConnectionError("Cannot accept a connection on " + peer_ + ": " +
                            SystemErrorText(errno));
    }
  }
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Any family other than IPv6 is read as IPv4. The result is 0 when getsockname fails.
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

void Socket::SendAll(ByteView data, Deadline deadline) {
  if (!IsOpen()) throw ConnectionError("The connection to " + peer_ + " is closed");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Partial sends
    // advance the view, so the method returns only once every byte is sent, and throws otherwise.
    const ssize_t sent = ::send(handle_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) throw ConnectionError(Peer() + " closed the connection");
    if (!WouldBlock(error)) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(error));
    }
    const int events = WaitFor(handle_, POLLOUT, deadline);
    if (events == 0) {
      throw TimeoutError(Peer() + " did not take the data");
    }
    if (events < 0) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(errno));
    }
  }
}

std::size_t Socket::Receive(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (!IsOpen()) throw ConnectionError("The connection to " + peer_ + " is closed");
  for (;;) {
    const ssize_t received = ::recv(handle_, buffer.data(), buffer.size(), 0);
    // Returns whatever one recv yields, so 0 means the peer closed its side (or the buffer was
    // empty). A positive count may be smaller than the buffer.
    if (received >= 0) return static_cast<std::size_t>(received);
    const int error = errno;
    if (error == EINTR) continue;
    if (!WouldBlock(error)) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(error));
    }
    const int events = WaitFor(handle_, POLLIN, deadline);
    if (events == 0) {
      throw TimeoutError(Peer() + " did not answer");
    }
    if (events < 0) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(errno));
    }
  }
}

bool Socket::HasPendingData() const noexcept {
  if (!IsOpen()) return false;
  std::uint8_t byte = 0;
  // MSG_PEEK leaves the byte queued for Receive, and MSG_DONTWAIT keeps the call from waiting. A
  // closed peer or an error gives false.
  return ::recv(handle_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void Socket::Shutdown() noexcept {
  // The descriptor stays valid, so a poll waiting in another thread wakes instead of touching a
  // closed handle.
  if (IsOpen()) ::shutdown(handle_, SHUT_RDWR);
}

void Socket::Close() noexcept {
  // The handle is set to kInvalid before it is closed, so a second Close does nothing.
  if (IsOpen()) ::close(std::exchange(handle_, kInvalid));
}

}  // namespace datasnap
