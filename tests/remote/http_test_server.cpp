/*
 * Answers HTTP test requests on one background thread, one connection at a time. Serve accepts
 * with a one-second timeout until stopping_ is set. Answer reads the head, records the parsed
 * request and copies the reply settings under mutex_, then writes the chosen answer and closes.
 * SetReply and SetRedirect change only what later requests get. The kHold and kStall answers block
 * the thread on changed_, which SetReply or the destructor signal. The destructor sets stopping_,
 * notifies, shuts the listener to wake Accept, and joins the thread.
 */
#include "http_test_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>

namespace tendrion::test {
namespace {

using namespace std::chrono_literals;

constexpr datasnap::Millis kIoTimeout = 10s;
// The size is checked before each read, so a head can end up as much as one 4096-byte buffer past
// this limit before ReadHead gives up.
constexpr std::size_t kMaxHeadSize = 64 * 1024;
constexpr auto kSlowPause = 100ms;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Passing both ranges to std::equal makes strings of different lengths compare unequal. The
  // unsigned char casts keep tolower defined for bytes above 127.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The request line and headers, up to the blank line; nullopt when the client closed first.
std::optional<std::string> ReadHead(datasnap::Socket& connection) {
  std::string head;
  std::array<std::uint8_t, 4096> buffer{};
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxHeadSize) return std::nullopt;
    const std::size_t count = connection.Receive(buffer, kIoTimeout);
    if (count == 0) return std::nullopt;
    head.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  // Anything after the blank line, such as a request body, is discarded.
  head.resize(head.find("\r\n\r\n"));
  return head;
}

// Splits the request line at its first two blanks: "GET /a HTTP/1.1" gives method "GET" and target
// "/a". Without a blank, the whole line becomes the method and the target stays empty.
HttpRequest ParseHead(std::string_view head) {
  HttpRequest request;
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t firstBlank = requestLine.find(' ');
  const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  request.method = std::string(requestLine.substr(0, firstBlank));
  if (firstBlank != std::string_view::npos) {
    request.target = std::string(requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1));
  }
  // Each pass takes the text from after the previous CRLF up to the next one, or to the end for
  // the last line. Lines without a colon are skipped, and repeated headers are all kept in order.
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                 std::string(Trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

// Port 0 lets the system pick a free port, which port_ reads back from the bound listener.
HttpTestServer::HttpTestServer(std::string body, HttpReply reply)
    : listener_(datasnap::Socket::Listen("127.0.0.1", 0)),
      port_(listener_.LocalPort()),
      body_(std::move(body)),
      reply_(reply),
      thread_([this] { Serve(); }) {}

HttpTestServer::~HttpTestServer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();  // ends a stall or a hold at once
  listener_.Shutdown();   // wakes the Accept
  thread_.join();
}

std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpTestServer::SetReply(std::string body, HttpReply reply) {
  {
    const std::lock_guard lock(mutex_);
    body_ = std::move(body);
    reply_ = reply;
  }
  changed_.notify_all();  // ends a hold
}

void HttpTestServer::SetRedirect(std::string location) {
  const std::lock_guard lock(mutex_);
  location_ = std::move(location);
  reply_ = HttpReply::kRedirect;
}

std::vector<HttpRequest> HttpTestServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::Serve() {
  // stopping_ is checked again each time Accept returns, whether it returned with a connection,
  // after its one-second timeout, or on the listener's shutdown.
  while (!stopping_) {
    try {
      // Any exception, including one from an Accept woken by the destructor's Shutdown, is
      // swallowed, so the loop ends only through stopping_.
      datasnap::Socket connection = listener_.Accept(1s);
      if (connection.IsOpen()) Answer(connection);
    } catch (const std::exception&) {
      // A client that went away mid-answer is the client's failure to report, not ours.
    }
  }
}

void HttpTestServer::Answer(datasnap::Socket& connection) {
  const auto head = ReadHead(connection);
  // A client that closes before the blank line gets no answer and is not recorded.
  if (!head) return;
  std::string body;
  HttpReply reply;
  std::string location;
  {
    // The settings are copied under the lock, so a SetReply that arrives mid-answer affects only
    // the next request.
    const std::lock_guard lock(mutex_);
    requests_.push_back(ParseHead(*head));
    body = body_;
    reply = reply_;
    location = location_;
    // A target starting with "/moved/" gets the body, so a redirect can point back at this server
    // without looping.
    if (reply == HttpReply::kRedirect && requests_.back().target.rfind("/moved/", 0) == 0) {
      reply = HttpReply::kNormal;
    }
  }
  const auto send = [&connection](std::string_view bytes) {
    connection.SendAll(datasnap::AsBytes(bytes), kIoTimeout);
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  switch (reply) {
    case HttpReply::kNormal:
      send(ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      break;
    case HttpReply::kSlow: {
      send(ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      // Rounds up, so the whole body is sent: 10 bytes in 4 chunks gives pieces of 3, 3, 3 and 1.
      // An empty body sends nothing after the head.
      const std::size_t chunk = (body.size() + kSlowChunks - 1) / kSlowChunks;
      for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        std::this_thread::sleep_for(kSlowPause);
        send(std::string_view(body).substr(offset, chunk));
      }
      break;
    }
    case HttpReply::kNotFound: {
      const std::string text = "no such file";
      send("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text);
      break;
    }
    case HttpReply::kTruncated:
      send(ok + "Content-Length: " + std::to_string(body.size() + kTruncatedMissing) + "\r\n\r\n" +
           body);
      break;
    case HttpReply::kNoLength:
      send(ok + "Connection: close\r\n\r\n" + body);
      break;
    case HttpReply::kRedirect:
      send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
      break;
    case HttpReply::kHold: {
      send(ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.substr(0, body.size() / 2));
      // The wait releases mutex_ while blocked, so SetReply can take the lock and change reply_.
      // No other connection is served until it ends.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_.load() || reply_ != HttpReply::kHold; });
      break;
    }
    case HttpReply::kStall:
      send(ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body.substr(0, body.size() / 2));
      {
        std::unique_lock lock(mutex_);
        // Only stopping_ ends the wait early. SetReply wakes the thread, but the predicate stays
        // false, so the stall lasts the full kStallSeconds.
        changed_.wait_for(lock, std::chrono::seconds(kStallSeconds),
                          [this] { return stopping_.load(); });
      }
      break;
  }
  // Shutdown before Close lets the client see an orderly end of the stream, which kNoLength and
  // kTruncated answers depend on.
  connection.Shutdown();
  connection.Close();
}

}  // namespace tendrion::test
