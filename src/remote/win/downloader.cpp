/*
 * Downloads one address into a file with blocking WinHTTP calls. Download creates the file, opens
 * a session with the user's proxy settings, and sends one GET per pass until an answer that is no
 * redirect, judging each redirect answer itself. Only a 200 answer's body is read, in chunks that
 * are written at once and reported to the observer, within the byte limit and the announced
 * length. Every failure throws std::runtime_error naming the address. Abort, from another thread,
 * closes the request through the AbortState it shares with RequestSlot.
 */
#include "remote/win/downloader.h"

#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "remote/download_rules.h"
#include "win32/error.h"
#include "win32/text.h"
#include "win32/unique_handle.h"

namespace tendrion::remote {
namespace {

using win32::Narrow;
using win32::UniqueFileHandle;
using win32::Widen;

// What the module's web server has always seen from this program.
constexpr const wchar_t* kUserAgent = L"Mozilla/3.0 (compatible; Indy Library)";
// Sent with every request, redirects included; the length -1 passed with it lets WinHTTP find its
// end at the terminating null.
constexpr const wchar_t* kAcceptHeader = L"Accept: text/html, */*";

// Every wait is bounded, so a server that stops answering ends the download with an error.
constexpr int kResolveTimeoutMs = 15000;
constexpr int kConnectTimeoutMs = 15000;
constexpr int kSendTimeoutMs = 30000;
// The sixth redirect answer in a row ends the download; five are followed.
constexpr int kMaxRedirects = 5;

constexpr DWORD kChunkSize = 64 * 1024;

struct InternetTraits {
  using Type = HINTERNET;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using UniqueInternet = win32::UniqueHandle<InternetTraits>;

// Messages from FormatMessage end in a period and a line break that would otherwise sit inside the
// longer message: "The operation timed out.\r\n" becomes "The operation timed out".
std::string TrimMessage(std::wstring text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

// WinHTTP's codes are described in winhttp.dll's own message table, not the system's. Where a
// system lacks that table, the common failures still get words.
std::string WinHttpErrorText(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) {
    return win32::SystemErrorText(code);
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text and store its address in
  // buffer, hence the cast of &buffer and the LocalFree below.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 && buffer != nullptr ? TrimMessage({buffer, length}) : "";
  if (buffer != nullptr) ::LocalFree(buffer);
  if (!text.empty()) return text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred while establishing a secure connection";
    case ERROR_WINHTTP_INVALID_URL:
      return "The URL is invalid";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// Collects the address for the messages, which all say which download failed.
class Failure {
 public:
  // Every message starts with the address first asked for, not the redirect being followed, for
  // example "Download of U failed: WinHttpSetTimeouts: The operation timed out".
  explicit Failure(const std::string& url) : prefix_("Download of " + url + " failed: ") {}
  [[noreturn]] void Throw(const std::string& reason) const {
    throw std::runtime_error(prefix_ + reason);
  }
  // The last WinHTTP error's text says what went wrong; context goes before it.
  [[noreturn]] void ThrowLast(const std::string& context = {}) const {
    const std::string text = WinHttpErrorText(::GetLastError());
    Throw(context.empty() ? text : context + ": " + text);
  }

 private:
  std::string prefix_;
};

// A response header's text; nullopt when the response has none.
std::optional<std::wstring> HeaderText(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  // The first call only asks for the size in bytes, terminating null included;
  // ERROR_INSUFFICIENT_BUFFER is how an existing header answers, and any other error, such as an
  // absent header, gives nullopt.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // After the second call size excludes the null: a Content-Length of "1234" first asks for 10
  // bytes (5 characters), then reports 8, leaving 4 characters.
  text.resize(size / sizeof(wchar_t));
  return text;
}

std::optional<std::int64_t> ParseLength(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a non-negative decimal: "12 ", "-5", "+5" and values past int64 all
  // give nullopt.
  if (error != std::errc() || last != end || value < 0) return std::nullopt;
  return value;
}

void WriteChunk(HANDLE file, const std::string& path, const char* data, DWORD size) {
  DWORD written = 0;
  if (!::WriteFile(file, data, size, &written, nullptr) || written != size) {
    throw std::runtime_error("Writing " + path +
                             " failed: " + win32::SystemErrorText(::GetLastError()));
  }
}

// The download's current request, shared with Abort.
class RequestSlot {
 public:
  // The request lives both as raw_, for the download's calls, and as state_.active, for Abort;
  // whichever of Abort, Hold or the destructor finds active set closes and clears it under the
  // mutex, so no request is closed twice.
  explicit RequestSlot(WinHttpDownloader::AbortState& state) : state_(state) {}
  ~RequestSlot() {
    const std::lock_guard<std::mutex> lock(state_.mutex);
    CloseLocked();
  }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

  // Closes the former request and holds this one; false when the download has been aborted
  // (the request is then closed at once).
  bool Hold(HINTERNET request) {
    const std::lock_guard<std::mutex> lock(state_.mutex);
    CloseLocked();
    raw_ = request;
    // A request opened after an abort is closed here at once; the caller then throws as cancelled.
    if (state_.aborted) {
      ::WinHttpCloseHandle(request);
      return false;
    }
    state_.active = request;
    return true;
  }
  // The download's own copy, for its calls; after an abort those calls fail.
  [[nodiscard]] HINTERNET get() const { return raw_; }
  [[nodiscard]] bool Aborted() const {
    const std::lock_guard<std::mutex> lock(state_.mutex);
    return state_.aborted;
  }

 private:
  void CloseLocked() {
    if (state_.active != nullptr) ::WinHttpCloseHandle(state_.active);
    state_.active = nullptr;
  }
  WinHttpDownloader::AbortState& state_;
  HINTERNET raw_ = nullptr;
};

}  // namespace

namespace {

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The user's proxy configuration, as WinHTTP offers it: automatic detection and the configured
// proxy where the system has the automatic access type; otherwise the proxy configured for the
// user (Internet Options).
UniqueInternet OpenSession() {
  UniqueInternet session(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (session) return session;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  // Only a manually configured proxy is taken from this configuration; its script address is not
  // used, and with no proxy set this step is skipped.
  if (::WinHttpGetIEProxyConfigForCurrentUser(&config) && config.lpszProxy != nullptr) {
    session.reset(::WinHttpOpen(
        kUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, config.lpszProxy,
        config.lpszProxyBypass != nullptr ? config.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0));
  }
  // The call allocates each string, which the caller frees with GlobalFree, used or not.
  for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) ::GlobalFree(text);
  }
  if (session) return session;
  // Last resort: WinHTTP's default proxy setting; an empty result is reported by Download through
  // ThrowLast.
  session.reset(::WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  return session;
}

}  // namespace

// aborted is never reset, so every later Download of this object fails as cancelled once it opens
// its first request.
void WinHttpDownloader::Abort() noexcept {
  const std::lock_guard<std::mutex> lock(abort_.mutex);
  abort_.aborted = true;
  if (abort_.active != nullptr) ::WinHttpCloseHandle(abort_.active);
  abort_.active = nullptr;
}

void WinHttpDownloader::Download(const std::string& url, const std::string& path,
                                 DownloadObserver& observer) {
  // The file is created before any network work, replacing an existing one and shared with nobody,
  // so a bad path fails at once and no one else opens the file while it is written.
  const Failure failure(url);
  const auto cancelled = [&failure] { failure.Throw("the download was cancelled"); };
  const UniqueFileHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    failure.Throw("creating " + path + " failed: " + win32::SystemErrorText(::GetLastError()));
  }

  const UniqueInternet session = OpenSession();
  if (!session) failure.ThrowLast("WinHttpOpen");
  // A stalled server: no byte for stallMs ends the download.
  if (!::WinHttpSetTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                            limits_.stallMs)) {
    failure.ThrowLast("WinHttpSetTimeouts");
  }

  std::string current = url;
  UniqueInternet connection;
  // Declared after connection, so the request closes before its connection, and both close before
  // the session.
  RequestSlot request(abort_);
  DWORD status = 0;
  // Each pass sends one GET to current; a redirect replaces current and goes round again, while
  // any other status leaves the loop.
  for (int redirects = 0;; ++redirects) {
    const std::wstring wideUrl = Widen(current);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer makes WinHttpCrackUrl return pointers into wideUrl, so
    // host and object are copied out while wideUrl lives.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wideUrl.empty() ||
        !::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      failure.Throw(current == url ? "the address is not an http or https address"
                                   : "the redirect to " + current + " is no http or https address");
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The request target is path plus query: for a path /a/b and query ?x=1 it is /a/b?x=1, and an
    // address with no path gets /.
    std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    connection.reset(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) failure.ThrowLast();
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET opened =
        ::WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (opened == nullptr) failure.ThrowLast();
    if (!request.Hold(opened)) cancelled();
    // Redirects are judged here, not followed blindly by WinHTTP.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                            sizeof policy)) {
      failure.ThrowLast("WinHttpSetOption");
    }
    // After a failure Aborted() is asked first, so a request closed by Abort is reported as
    // cancelled, not as the closed handle's error.
    if (!::WinHttpSendRequest(request.get(), kAcceptHeader, static_cast<DWORD>(-1),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      if (request.Aborted()) cancelled();
      failure.ThrowLast();
    }
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) {
      if (request.Aborted()) cancelled();
      failure.ThrowLast();
    }

    DWORD statusSize = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                               WINHTTP_NO_HEADER_INDEX)) {
      failure.ThrowLast("the answer has no status");
    }
    if (!IsRedirect(status)) break;
    // A redirect without a Location header, or with one that ResolveRedirect cannot resolve, ends
    // the download.
    const auto location = HeaderText(request.get(), WINHTTP_QUERY_LOCATION);
    const std::optional<std::string> target =
        location ? ResolveRedirect(current, Narrow(*location)) : std::nullopt;
    if (!target) {
      failure.Throw("the server at " + current + " redirected to an address it did not name");
    }
    if (!IsAllowedRedirect(current, *target)) {
      failure.Throw("the server at " + current + " redirected to " + *target +
                    ", which is not the same host over the same or a safer scheme");
    }
    if (redirects == kMaxRedirects) failure.Throw("too many redirects, the last to " + *target);
    current = *target;
  }
  // Any final status but 200 fails, with the reason phrase when the server sent one: "the server
  // answered 404 Not Found".
  if (status != HTTP_STATUS_OK) {
    std::string answer = "the server answered " + std::to_string(status);
    if (const auto reason = HeaderText(request.get(), WINHTTP_QUERY_STATUS_TEXT);
        reason && !reason->empty()) {
      answer += ' ';
      answer += Narrow(*reason);
    }
    failure.Throw(answer);
  }

  std::optional<std::int64_t> total;
  // Without a Content-Length, total stays empty: the observer gets 0 and only the running limit
  // below bounds the body.
  if (const auto length = HeaderText(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
    total = ParseLength(Narrow(*length));
    if (!total) failure.Throw("the server announced an invalid length: " + Narrow(*length));
    // Refused before any body is read: with the default limit of 268435456 bytes, an announced
    // 300000000 ends here.
    if (*total > limits_.maxBytes) {
      failure.Throw("the server announced " + std::to_string(*total) +
                    " bytes, more than the limit of " + std::to_string(limits_.maxBytes));
    }
  }
  observer.WorkBegin(total.value_or(0));

  // Appends " of N" when the length is known, so messages read "after 500 of 1000 bytes" or "after
  // 500 bytes".
  const auto announced = [&total] {
    return total ? " of " + std::to_string(*total) : std::string();
  };
  std::vector<char> buffer(kChunkSize);
  std::int64_t received = 0;
  for (;;) {
    // Waiting for what is there, rather than for a full buffer, reports progress as it comes.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request.get(), &available)) {
      if (request.Aborted()) cancelled();
      failure.ThrowLast("the connection broke after " + std::to_string(received) + announced() +
                        " bytes");
    }
    // Nothing available marks the end of the body.
    if (available == 0) break;
    DWORD read = 0;
    if (!::WinHttpReadData(request.get(), buffer.data(), std::min(available, kChunkSize), &read)) {
      if (request.Aborted()) cancelled();
      failure.ThrowLast("the connection broke after " + std::to_string(received) + announced() +
                        " bytes");
    }
    if (read == 0) break;
    // Checked before writing, so the file never passes the limit: with maxBytes 100, 96 bytes
    // received and 8 read, 104 exceeds it and the file keeps 96 bytes.
    if (received + read > limits_.maxBytes) {
      failure.Throw("the body grew past the limit of " + std::to_string(limits_.maxBytes) +
                    " bytes");
    }
    WriteChunk(file.get(), path, buffer.data(), read);
    received += read;
    observer.Work(received);
  }
  // A body shorter or longer than its Content-Length fails, for example "the server sent 500 of
  // 1000 bytes".
  if (total && received != *total) {
    failure.Throw("the server sent " + std::to_string(received) + announced() + " bytes");
  }
}

}  // namespace tendrion::remote
