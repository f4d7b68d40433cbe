// The socket on Windows. Each socket reports its network events to an event object (which also
// makes it non-blocking), and Shutdown sets a second event that every wait watches, so a thread
// blocked in Receive or Accept wakes up at once. Every wait is bounded by the caller's time-out.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <memory>
#include <utility>

#include "datasnap/errors.h"
#include "datasnap/socket.h"
#include "datasnap/socket_text.h"
#include "datasnap/utf.h"

namespace datasnap {

using socket_detail::Clock;
using socket_detail::DurationText;
using socket_detail::HostPort;
using socket_detail::MillisLeft;
using socket_detail::ResolveBefore;

namespace {

// Connections report connect, read, write and close events; listeners report incoming connections
// and close.
constexpr long kConnectionEvents = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE;
constexpr long kListenerEvents = FD_ACCEPT | FD_CLOSE;

// WSAStartup once per process, on first use; C++ makes the first call thread-safe.
void StartWinsock() {
  // Started once through the function-local static; its result is kept, so every call after a
  // failed start throws again, and WSACleanup runs at exit only if the start succeeded.
  struct Library {
    int error;
    Library() {
      WSADATA data;
      error = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Library() {
      if (error == 0) WSACleanup();
    }
  };
  static const Library library;
  if (library.error != 0) {
    throw ConnectionError("Cannot start the Windows network library: " +
                          SystemErrorText(library.error));
  }
}

// Owns a socket and its two events until they are handed to a Socket.
class Pending {
 public:
  explicit Pending(SOCKET s) noexcept : socket_(s) {}
  // Whatever has not been released is closed here, so each failed attempt in Connect, Listen or
  // Accept cleans up by going out of scope.
  ~Pending() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (network_ != nullptr) WSACloseEvent(network_);
    if (stop_ != nullptr) WSACloseEvent(stop_);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  SOCKET Get() const noexcept { return socket_; }
  WSAEVENT Network() const noexcept { return network_; }
  // Binds the socket's events to a fresh event object; returns 0 or the Winsock error.
  int Attach(long events, bool noDelay) {
    // Both events are created though only network_ is selected on; stop_ is the one Shutdown sets.
    // If either creation fails, the destructor closes the one that exists.
    network_ = WSACreateEvent();
    stop_ = WSACreateEvent();
    if (network_ == nullptr || stop_ == nullptr || WSAEventSelect(socket_, network_, events) != 0) {
      return WSAGetLastError();
    }
    const BOOL one = TRUE;
    // Only connections switch off Nagle's algorithm, so small requests go out without waiting;
    // Listen passes false.
    if (noDelay && setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY,
                              reinterpret_cast<const char*>(&one), sizeof one) != 0) {
      return WSAGetLastError();
    }
    return 0;
  }
  SOCKET ReleaseSocket() noexcept { return std::exchange(socket_, INVALID_SOCKET); }
  WSAEVENT ReleaseNetwork() noexcept { return std::exchange(network_, nullptr); }
  WSAEVENT ReleaseStop() noexcept { return std::exchange(stop_, nullptr); }

 private:
  SOCKET socket_;
  WSAEVENT network_ = nullptr;
  WSAEVENT stop_ = nullptr;
};

struct AddressList {
  ADDRINFOW* first = nullptr;
  AddressList() = default;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;
  ~AddressList() {
    if (first != nullptr) FreeAddrInfoW(first);
  }
};

std::wstring Wide(const std::string& utf8) {
  const std::u16string utf16 = Utf8ToUtf16(utf8);
  return {utf16.begin(), utf16.end()};
}

// An empty host passes no name, which with AI_PASSIVE resolves to the wildcard addresses Listen
// binds to; the service is always the decimal port, hence AI_NUMERICSERV.
void Resolve(const std::string& host, std::uint16_t port, int flags, AddressList& out) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  const std::wstring wideHost = Wide(host);
  const std::wstring service = std::to_wstring(port);
  const int rc =
      GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), service.c_str(), &hints, &out.first);
  if (rc != 0) {
    throw ConnectionError("Cannot resolve host name '" + host + "': " + SystemErrorText(rc));
  }
}

enum class Woken { kNetwork, kStopped, kTimedOut, kFailed };

// Waits until the socket reports an event, the stop event is set (if given) or deadline.
Woken WaitFor(WSAEVENT network, WSAEVENT stop, Clock::time_point deadline) {
  // The stop event comes first so that it wins when both are set.
  const WSAEVENT events[2] = {stop != nullptr ? stop : network, network};
  // Without a stop event the array's first entry is the network event and only that one entry is
  // waited on.
  const DWORD count = stop != nullptr ? 2 : 1;
  for (;;) {
    const DWORD rc = WSAWaitForMultipleEvents(count, events, FALSE,
                                              static_cast<DWORD>(MillisLeft(deadline)), FALSE);
    // The network event is always the last entry waited on: index 0 when count is 1, index 1 when
    // count is 2. It is reset here so the next wait blocks until new events arrive.
    if (rc == WSA_WAIT_EVENT_0 + count - 1) {
      WSAResetEvent(network);
      return Woken::kNetwork;
    }
    // The stop event is never reset, so once Shutdown sets it every later wait returns kStopped at
    // once.
    if (rc == WSA_WAIT_EVENT_0) return Woken::kStopped;
    if (rc != WSA_WAIT_TIMEOUT) return Woken::kFailed;
    // A time-out before the deadline is reached waits again with the milliseconds now left.
    if (Clock::now() >= deadline) return Woken::kTimedOut;
  }
}

// Renders an address as numeric host and port, or as "unknown address" when that fails.
std::string NumericName(const sockaddr_storage& address, int length) {
  wchar_t host[NI_MAXHOST] = {};
  wchar_t service[NI_MAXSERV] = {};
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&address), length, host, NI_MAXHOST, service,
                   NI_MAXSERV, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "unknown address";
  }
  const std::wstring h = host;
  return HostPort(Utf16ToUtf8(std::u16string(h.begin(), h.end())),
                  static_cast<std::uint16_t>(std::wcstol(service, nullptr, 10)));
}

}  // namespace

// The buffer FormatMessageW allocates is freed with LocalFree, and the trailing line breaks and
// blanks of the system text are trimmed. With no text, "error" and the decimal code are returned.
std::string SystemErrorText(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  std::u16string text(buffer, buffer + length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) {
    text.pop_back();
  }
  return Utf16ToUtf8(text);
}

// Exchanges the handle, peer, role and both events, so each socket keeps a consistent set.
void Socket::Swap(Socket& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(peer_, other.peer_);
  std::swap(peerRole_, other.peerRole_);
  std::swap(netEvent_, other.netEvent_);
  std::swap(stopEvent_, other.stopEvent_);
}

// Tries each resolved address in turn with a non-blocking connect, waiting for completion under
// the one deadline. A failed address moves on to the next; reaching the deadline stops the whole
// attempt and throws TimeoutError, while other failures throw ConnectionError with the last error
// seen.
Socket Socket::Connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  StartWinsock();
  const std::string peer = HostPort(host, port);
  const auto addresses = ResolveBefore<AddressList>(
      deadline, AI_NUMERICHOST,
      [host, port](int flags, AddressList& out) { Resolve(host, port, flags, out); });
  // No result before the deadline counts as a time-out.
  if (!addresses) {
    throw TimeoutError("Cannot connect to " + peer + ": the host name could not be resolved");
  }
  int lastError = 0;
  bool timedOut = false;
  for (const ADDRINFOW* a = addresses->first; a != nullptr && !timedOut; a = a->ai_next) {
    Pending s(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (s.Get() == INVALID_SOCKET) {
      lastError = WSAGetLastError();
      continue;
    }
    if (const int error = s.Attach(kConnectionEvents, true); error != 0) {
      lastError = error;
      continue;
    }
    int error = 0;
    if (::connect(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      // Woken by any event, not only FD_CONNECT: if the connect has not completed, error stays
      // WSAEWOULDBLOCK and the wait starts again.
      while (error == WSAEWOULDBLOCK) {
        const Woken woken = WaitFor(s.Network(), nullptr, deadline);
        if (woken == Woken::kTimedOut) {
          timedOut = true;
          break;
        }
        if (woken == Woken::kFailed) {
          error = WSAGetLastError();
          break;
        }
        WSANETWORKEVENTS happened{};
        if (WSAEnumNetworkEvents(s.Get(), nullptr, &happened) != 0) {
          error = WSAGetLastError();
        } else if ((happened.lNetworkEvents & FD_CONNECT) != 0) {
          error = happened.iErrorCode[FD_CONNECT_BIT];
        }
      }
    }
    // Leaving the iteration closes the socket through Pending; the loop condition then stops at
    // timedOut.
    if (timedOut) continue;
    if (error != 0) {
      lastError = error;
      continue;
    }
    // The connected socket is tagged with the server role for its peer.
    return Socket(s.ReleaseSocket(), peer, Role::kServer, s.ReleaseNetwork(), s.ReleaseStop());
  }
  // lastError also stays 0 when no address could be tried at all, which is reported as a time-out
  // too.
  if (timedOut || lastError == 0) {
    throw TimeoutError("Cannot connect to " + peer + ": the server did not accept the connection");
  }
  throw ConnectionError("Cannot connect to " + peer + ": " + SystemErrorText(lastError));
}

// Binds and listens on the first resolved address that allows it, with no deadline; only when
// every address fails does it throw, with the last error.
Socket Socket::Listen(const std::string& host, std::uint16_t port) {
  StartWinsock();
  const std::string name = HostPort(host, port);
  AddressList addresses;
  Resolve(host, port, AI_PASSIVE, addresses);
  int lastError = 0;
  // No SO_REUSEADDR: on Windows it would let another process take over a port in use.
  for (const ADDRINFOW* a = addresses.first; a != nullptr; a = a->ai_next) {
    Pending s(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    // The three calls short-circuit, so lastError belongs to whichever failed first.
    if (s.Get() == INVALID_SOCKET ||
        ::bind(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 ||
        ::listen(s.Get(), SOMAXCONN) != 0) {
      lastError = WSAGetLastError();
      continue;
    }
    if (const int error = s.Attach(kListenerEvents, false); error != 0) {
      lastError = error;
      continue;
    }
    return Socket(s.ReleaseSocket(), name, Role::kListener, s.ReleaseNetwork(), s.ReleaseStop());
  }
  throw ConnectionError("Cannot listen on " + name + ": " + SystemErrorText(lastError));
}

// Polls the non-blocking listener and waits for FD_ACCEPT between attempts. An empty Socket is
// returned when Shutdown stopped the wait or the time-out ran out, so callers must check the
// result rather than expect an exception.
Socket Socket::Accept(Millis timeout) {
  const auto deadline = DeadlineAfter(timeout);
  for (;;) {
    sockaddr_storage address{};
    int length = sizeof address;
    Pending s(
        ::accept(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&address), &length));
    if (s.Get() != INVALID_SOCKET) {
      const std::string peer = NumericName(address, length);
      // The new socket inherits the listener's event object; it gets one of its own.
      if (const int error = s.Attach(kConnectionEvents, true); error != 0) {
        throw ConnectionError("Cannot set up the connection from " + peer + ": " +
                              SystemErrorText(error));
      }
      return Socket(s.ReleaseSocket(), peer, Role::kClient, s.ReleaseNetwork(), s.ReleaseStop());
    }
    const int error = WSAGetLastError();
    if (error == WSAECONNRESET || error == WSAEINTR) continue;  // the client gave up already
    if (error != WSAEWOULDBLOCK) {
      throw ConnectionError("Cannot accept a connection on " + peer_ + ": " +
                            SystemErrorText(error));
    }
    switch (WaitFor(netEvent_, stopEvent_, deadline)) {
      case Woken::kNetwork:
        break;
      case Woken::kStopped:
      case Woken::kTimedOut:
        return Socket();
      case Woken::kFailed:
        throw ConnectionError("Cannot accept a connection on " + peer_ + ": " +
                              SystemErrorText(WSAGetLastError()));
    }
  }
}

// Returns 0 when the address cannot be read; the port comes from the IPv6 or IPv4 layout according
// to the family.
std::uint16_t Socket::LocalPort() const {
  sockaddr_storage address{};
  int length = sizeof address;
  if (getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return 0;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// send may take only part of the data; the rest is offered again, and while the socket's buffer is
// full the call waits for a network event under the deadline.
void Socket::SendAll(ByteView data, Deadline deadline) {
  if (!IsOpen()) throw ConnectionError("The connection to " + peer_ + " is closed");
  while (!data.empty()) {
    // send takes an int length, so very large data goes in pieces of at most INT_MAX bytes.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const int sent =
        ::send(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (sent >= 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = WSAGetLastError();
    if (error == WSAESHUTDOWN) throw ConnectionError("The connection to " + peer_ + " is closed");
    if (error != WSAEWOULDBLOCK) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(error));
    }
    switch (WaitFor(netEvent_, stopEvent_, deadline)) {
      case Woken::kNetwork:
        break;
      case Woken::kStopped:
        throw ConnectionError("The connection to " + peer_ + " is closed");
      case Woken::kTimedOut:
        throw TimeoutError(Peer() + " did not take the data");
      case Woken::kFailed:
        throw ConnectionError("The connection to " + peer_ +
                              " was lost: " + SystemErrorText(WSAGetLastError()));
    }
  }
}

// A return of 0 means the end of the stream: the peer closed, or this side's Shutdown ended the
// socket or woke the wait. A time-out throws instead of returning 0.
std::size_t Socket::Receive(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (!IsOpen()) throw ConnectionError("The connection to " + peer_ + " is closed");
  // recv takes an int length, so at most INT_MAX bytes are read per call.
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    const int received =
        ::recv(static_cast<SOCKET>(handle_), reinterpret_cast<char*>(buffer.data()), size, 0);
    if (received >= 0) return static_cast<std::size_t>(received);
    const int error = WSAGetLastError();
    if (error == WSAESHUTDOWN) return 0;  // our own Shutdown ended the stream
    if (error != WSAEWOULDBLOCK) {
      throw ConnectionError("The connection to " + peer_ + " was lost: " + SystemErrorText(error));
    }
    switch (WaitFor(netEvent_, stopEvent_, deadline)) {
      case Woken::kNetwork:
        break;
      case Woken::kStopped:
        return 0;
      case Woken::kTimedOut:
        throw TimeoutError(Peer() + " did not answer");
      case Woken::kFailed:
        throw ConnectionError("The connection to " + peer_ +
                              " was lost: " + SystemErrorText(WSAGetLastError()));
    }
  }
}

bool Socket::HasPendingData() const noexcept {
  if (!IsOpen()) return false;
  char byte = 0;
  // The socket is non-blocking: with nothing waiting this fails with WSAEWOULDBLOCK at once.
  return ::recv(static_cast<SOCKET>(handle_), &byte, 1, MSG_PEEK) > 0;
}

// The handle stays open until Close; setting the stop event wakes any thread waiting in Receive,
// SendAll or Accept.
void Socket::Shutdown() noexcept {
  if (!IsOpen()) return;
  ::shutdown(static_cast<SOCKET>(handle_), SD_BOTH);
  if (stopEvent_ != nullptr) WSASetEvent(stopEvent_);
}

// Each resource is exchanged for its empty value before release, so calling Close again does
// nothing.
void Socket::Close() noexcept {
  if (IsOpen()) closesocket(static_cast<SOCKET>(std::exchange(handle_, kInvalid)));
  if (netEvent_ != nullptr) WSACloseEvent(std::exchange(netEvent_, nullptr));
  if (stopEvent_ != nullptr) WSACloseEvent(std::exchange(stopEvent_, nullptr));
}

}  // namespace datasnap
