// One open DataSnap session: the channel, the message reader and the request/reply exchange.
// Internal to the client layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "abort_signal.h"
#include "dbx_stream.h"
#include "filter_channel.h"
#include "tls/tls.h"
#include "utf.h"

namespace datasnap {

struct SessionOptions {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> requiredFilters;
  std::vector<std::pair<std::string, std::string>> connectProperties;  // sent with "connect"
  Millis connectTimeout{15000};
  Millis replyTimeout{60000};
  // Set: the connection runs through a TLS tunnel, set up within connectTimeout.
  std::optional<TlsOptions> tls;
  // Set: another thread may shut the session's connection down (see AbortSignal).
  std::shared_ptr<AbortSignal> abort;
};

class Session {
 public:
  // Connects, runs the handshake and the connect exchange. Throws DataSnapError.
  [[nodiscard]] static std::shared_ptr<Session> Open(const SessionOptions& options);
  // The same over a channel that is already there (for tests and fuzzing: scripted bytes).
  [[nodiscard]] static std::shared_ptr<Session> OpenOver(FilterSocketChannel channel,
                                                         const SessionOptions& options);
  ~Session();

  // Sends a request and returns the array of its {"result":[...]} reply. A {"error":...}
  // reply becomes ServerError. Any other failure leaves the session unusable. The reply
  // time-out runs from the request's last byte to the reply's last byte; what names the request
  // in messages ("the request to run TServerMethods.GetClientNameList").
  [[nodiscard]] DbxArray Call(const Bytes& request, std::string_view what);
  // A message the server does not answer (command_close). Queued to go with the next write.
  void Post(Bytes message);

  // Sends command_close for open handles and disconnect, then closes. Never throws.
  void End() noexcept;

  void CommandPrepared(std::int64_t handle) { openHandles_.insert(handle); }
  void CommandClosed(std::int64_t handle);

  int RoundTrips() const { return roundTrips_; }
  const std::string& Peer() const { return peer_; }

 private:
  Session(FilterSocketChannel channel, std::string peer, const SessionOptions& options);
  [[nodiscard]] static std::shared_ptr<Session> Start(FilterSocketChannel channel,
                                                      const SessionOptions& options,
                                                      Deadline deadline);
  void EnsureUsable() const;
  void Send(const Bytes& request);
  // Reads the answer to the request just sent; throws on anything else.
  [[nodiscard]] DbxArray ReadReply(std::string_view what);
  [[nodiscard]] DbxMessage ReadMessage();

  FilterSocketChannel channel_;
  std::shared_ptr<AbortSignal> abort_;  // attached from the handshake until End
  DbxStreamReader reader_;
  std::string peer_;
  Millis replyTimeout_;
  Bytes outbox_;  // unanswered messages waiting for the next write
  std::set<std::int64_t> openHandles_;
  int roundTrips_ = 0;
  bool broken_ = false;
  bool ended_ = false;
};

// {"method":"<method>","params":[...]}, the parameters written by writeParams.
template <typename WriteParams>
[[nodiscard]] Bytes MethodRequest(std::string_view method, WriteParams&& writeParams) {
  DbxStreamWriter w;
  w.ObjectStart();
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.ArrayStart();
  writeParams(w);
  w.ArrayEnd();
  w.ObjectEnd();
  return w.Take();
}

}  // namespace datasnap
