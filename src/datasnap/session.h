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

#include "dbx_stream.h"
#include "filter_channel.h"
#include "tls/tls.h"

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
};

class Session {
 public:
  // Connects, runs the handshake and the connect exchange. Throws DataSnapError.
  [[nodiscard]] static std::shared_ptr<Session> Open(const SessionOptions& options);
  ~Session();

  // Sends a request and returns the array of its {"result":[...]} reply. A {"error":...}
  // reply becomes ServerError. Any other failure leaves the session unusable.
  [[nodiscard]] DbxArray Call(const Bytes& request);
  // Reads one more message that belongs to the last reply (such as table rows).
  [[nodiscard]] DbxMessage ReadFollowUp();
  // A message the server does not answer (command_close). Queued to go with the next write.
  void Post(Bytes message);

  // Sends command_close for open handles and disconnect, then closes. Never throws.
  void End() noexcept;

  void CommandPrepared(std::int64_t handle) { openHandles_.insert(handle); }
  void CommandClosed(std::int64_t handle);

  int RoundTrips() const { return roundTrips_; }
  const std::string& Peer() const { return peer_; }

 private:
  Session(FilterSocketChannel channel, std::string peer);
  void EnsureUsable() const;
  [[nodiscard]] DbxMessage ReadMessage();

  FilterSocketChannel channel_;
  DbxStreamReader reader_;
  std::string peer_;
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
