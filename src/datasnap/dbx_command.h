// DBX commands: one server method call each, with parameters addressed by ordinal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "json_value.h"
#include "row_codec.h"

namespace datasnap {

class TDBXConnection;
class Session;

// One parameter's value. Inputs are kept encoded; outputs as the field that came back.
class TDBXValue {
 public:
  void SetWideString(std::string_view utf8);
  // With instanceOwner the parameter takes ownership of value (freed with the command);
  // without, the caller keeps it and it must live until the command has been executed.
  void SetJSONValue(TJSONValue* value, bool instanceOwner);
  void SetBoolean(bool value);
  void SetNull();

  // Throw ProtocolError when the value is not of that type, and when the server's answer
  // brought no value for it (a null field, or none at all): never an empty string instead.
  [[nodiscard]] std::string GetWideString() const;
  [[nodiscard]] bool GetBoolean() const;
  [[nodiscard]] bool IsNull() const;
  // nullptr for a null value or text that is no JSON. With instanceOwner the parameter keeps
  // ownership (valid until the command is executed again or freed); without, the caller owns
  // the returned value.
  [[nodiscard]] TJSONValue* GetJSONValue(bool instanceOwner);

 private:
  friend class TDBXCommand;
  bool inputSet_ = false;
  Bytes input_;                            // encoded field, when set
  const TJSONValue* jsonInput_ = nullptr;  // encoded at execution
  std::unique_ptr<TJSONValue> ownedJsonInput_;
  std::optional<RowField> output_;  // what the server sent back
  std::string completedString_;     // a 0x50 string after more_blob
  bool completed_ = false;
  std::unique_ptr<TJSONValue> ownedJsonOutput_;
  std::string noValueMessage_;  // why there is no output, once the command has run
  [[noreturn]] void ThrowNoValue() const;
};

struct TDBXParameter {
  int dataType = 0;
  int direction = 0;  // DbxParameterDirection, 0 while unknown
  std::string name;
  TDBXValue Value;
};

class TDBXCommand {
 public:
  ~TDBXCommand();
  TDBXCommand(const TDBXCommand&) = delete;
  TDBXCommand& operator=(const TDBXCommand&) = delete;

  std::string CommandType;
  std::string Text;

  // Readies the command for running. The server-side prepare waits for the first run, where a
  // parameterless command skips it (one round trip instead of two); a command with parameters
  // is prepared on the server once and reused.
  void Prepare() {}
  // The parameter with that ordinal (created on demand before the command knows its list).
  TDBXParameter& Parameters(std::size_t ordinal);
  std::size_t ParameterCount() const { return parameters_.size(); }
  // Runs the command and returns when the server has answered; throws DataSnapError.
  void ExecuteUpdate();

 private:
  friend class TDBXConnection;
  explicit TDBXCommand(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  std::shared_ptr<Session> LiveSession() const;
  void PrepareOnServer(Session& session);
  void RunOnServer(Session& session);
  Bytes BuildInputRow() const;
  bool TakeResultRow(Session& session, ByteView row);
  std::string FetchRest(Session& session, std::size_t ordinal, ByteView head);
  std::string NoValueMessage(std::size_t ordinal) const;

  std::weak_ptr<Session> session_;
  std::optional<std::int64_t> handle_;  // server-side handle once prepared there
  int blobCounter_ = 0;
  std::string peer_;  // the server of the last run, for messages
  bool ran_ = false;
  std::vector<TDBXParameter> parameters_;
};

class TDBXConnection : public std::enable_shared_from_this<TDBXConnection> {
 public:
  ~TDBXConnection();
  [[nodiscard]] std::unique_ptr<TDBXCommand> CreateCommand();
  // Requests that waited for a reply since the connection opened (the handshake counts).
  int RoundTrips() const;

 private:
  friend class TSQLConnection;
  explicit TDBXConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
};

}  // namespace datasnap
