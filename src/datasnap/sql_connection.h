// The client API of the DataSnap layer: a connection component with name=value parameters, the
// DBX connection it opens, and commands that run server methods on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.h"
#include "dbx_command.h"
#include "socket.h"

namespace datasnap {

// An ordered list of "name=value" lines; names compare without regard to ASCII case.
class TStrings {
 public:
  TStrings() = default;
  TStrings(std::initializer_list<std::string> lines) : lines_(lines) {}

  // The value of the first line with that name, or empty text.
  [[nodiscard]] std::string Values(std::string_view name) const;
  // Empty text removes the line; an existing line is replaced in place; a new one is appended.
  void SetValue(std::string_view name, std::string_view value);
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Our driver's defaults where the connection sets no time-out ("ConnectTimeout" and
// "CommunicationTimeout", in milliseconds): a dead or silent server never hangs the program.
inline constexpr Millis kDefaultConnectTimeout{15000};
inline constexpr Millis kDefaultCommunicationTimeout{60000};

// The TLS tunnel: "ServerTLS=1" wraps the connection in TLS; "ServerCertSHA256" holds the
// pinned certificate hashes (hex, separated by commas), otherwise the system's roots and the
// host name decide. Neither is sent to the server.
inline constexpr std::string_view kServerTlsParam = "ServerTLS";
inline constexpr std::string_view kServerCertParam = "ServerCertSHA256";

class TDBXConnection;
class AbortSignal;

class TSQLConnection {
 public:
  TSQLConnection();
  ~TSQLConnection();
  TSQLConnection(const TSQLConnection&) = delete;
  TSQLConnection& operator=(const TSQLConnection&) = delete;

  std::string DriverName;
  bool LoginPrompt = true;
  TStrings Params;

  // Connects, runs the filter handshake and the connect exchange. Does nothing when open.
  // Throws DataSnapError; the connection is then closed.
  void Open();
  // Opens over bytes that stand for the server's side (tests and fuzzing); what the client
  // would send is dropped.
  void OpenOver(ByteSource& serverBytes);
  // Ends the session (best effort, never throws) and detaches every command made on it.
  void Close() noexcept;
  bool Connected() const { return connection_ != nullptr; }
  // Connections opened from now on can be shut down from another thread through signal: its
  // Abort ends a connect or a call that waits, which then fails at once.
  void SetAbortSignal(std::shared_ptr<AbortSignal> signal) { abort_ = std::move(signal); }
  // The DBX connection while open, otherwise nullptr.
  TDBXConnection* DBXConnection() const { return connection_.get(); }

 private:
  std::shared_ptr<TDBXConnection> connection_;
  std::shared_ptr<AbortSignal> abort_;
};

}  // namespace datasnap
