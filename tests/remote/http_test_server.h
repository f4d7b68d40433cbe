// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients, on a thread of its own.
//
//   HttpTestServer server("module bytes", HttpReply::kSlow);
//   downloader.Download(server.Url(), path, observer);
//   EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), "...");
//
// Every request, whatever its path, gets the same answer, chosen by the reply:
//   kNormal     200 OK with Content-Length and the whole body at once
//   kSlow       200 OK with Content-Length, the body in SlowChunks pieces with a pause between
//   kNotFound   404 Not Found with a short text body (the configured body is not sent)
//   kTruncated  200 OK announcing TruncatedMissing bytes more than the body, then the body and
//               a close
//   kNoLength   200 OK without Content-Length; the body ends when the connection closes
//   kRedirect   302 Found to the location SetRedirect gave, except for targets that begin with
//               "/moved/", which get kNormal's answer
//   kStall      200 OK with Content-Length, half the body, then nothing for kStallSeconds
//   kHold       200 OK with Content-Length, half the body, then nothing until SetReply changes
//               the reply or the server is destroyed; then the connection closes
// The connection closes after every answer; connections are served one after another until
// the server is destroyed. SetReply changes the answer of later requests. Requests() lists the
// requests received so far, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "datasnap/socket.h"

namespace tendrion::test {

enum class HttpReply { kNormal, kSlow, kNotFound, kTruncated, kNoLength, kRedirect, kStall, kHold };

struct HttpRequest {
  std::string method;                                        // "GET"
  std::string target;                                        // "/software/TendrionTV90.exe"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // The value of the first header of that name (compared without regard to case).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

class HttpTestServer {
 public:
  static constexpr int kSlowChunks = 4;
  static constexpr std::size_t kTruncatedMissing = 1000;

  explicit HttpTestServer(std::string body, HttpReply reply = HttpReply::kNormal);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  [[nodiscard]] std::string Url(std::string_view path = "/software/TendrionTV90.exe") const;

  void SetReply(std::string body, HttpReply reply);
  // Answers with kRedirect to location; the body stays.
  void SetRedirect(std::string location);
  static constexpr int kStallSeconds = 5;
  [[nodiscard]] std::vector<HttpRequest> Requests() const;

 private:
  void Serve();
  void Answer(datasnap::Socket& connection);

  datasnap::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;         // guards body_, reply_ and requests_
  std::condition_variable changed_;  // notified when stopping_ or reply_ changes
  std::string body_;
  HttpReply reply_;
  std::string location_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;  // last: starts when everything else is ready
};

}  // namespace tendrion::test
