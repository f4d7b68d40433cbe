/*
 * Plays the server side of one DataSnap connection for the test server. Run attaches the socket to
 * the shared ServerState and calls Serve, which either plays out a connection-level fault or does
 * the filter handshake and reads messages until Handle returns false. Every path then records the
 * transcript, lowers openConnections and closes the socket. Handle sends each request by method
 * name to Connect, Prepare, Execute or MoreBlob, turns a RequestError or a refused value into an
 * error object, records the request and passes the Reply to Deliver. Prepared commands live in
 * commands_ under lowest-free handles, and a list too long to send inline leaves a PendingBlob
 * that MoreBlob hands out in chunks. roundTrips and openConnections change before the matching
 * answer or close reaches the client, so a client that already has the answer also sees the new
 * count.
 */
#include "support_server/server_session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/row_codec.h"

namespace support_server {
namespace {

using datasnap::Bytes;
using datasnap::ByteView;
using datasnap::DbxArray;
using datasnap::DbxStreamWriter;
using datasnap::DbxValue;
using datasnap::RowField;
using datasnap::RowWriter;
using std::chrono::steady_clock;
namespace Type = datasnap::DbxDataType;
namespace Dir = datasnap::DbxParameterDirection;

// Generous: a request never takes long to arrive, and Stop wakes a blocked read at once.
constexpr datasnap::Millis kReadTimeout = std::chrono::seconds(30);
constexpr datasnap::Millis kSendTimeout = std::chrono::seconds(30);
// How long a misbehaving connection keeps the client waiting without a byte in either direction.
constexpr auto kHoldLimit = std::chrono::minutes(10);
// Idle limit for the Garbage and UnknownFilter faults: once their one answer is out, the
// connection is read and discarded until five seconds pass without a byte.
constexpr auto kGarbageHold = std::chrono::seconds(5);

// The platform's error codes (TDBXErrorCodes) for the failures this server reports.
constexpr int kInvalidHandle = 4;
// Sent for malformed requests, unsupported command types, rows of the wrong size and values the
// decoders refuse.
constexpr int kServiceError = 5;
// Sent when prepare or execute names a method that FindMethod does not know.
constexpr int kServerMethodMissing = 0x69;

// LookUpServerMethod refuses every command type except this one.
constexpr std::string_view kServerMethodType = "DataSnap.ServerMethod";
// These texts are both the keys of FindMethod's table and what RunMethod compares against to
// choose a method's behaviour.
constexpr std::string_view kGetClientNameList = "TServerMethods.GetClientNameList";
constexpr std::string_view kClientNameExists = "TServerMethods.ClientNameExists";
constexpr std::string_view kClientNameDelete = "TServerMethods.ClientNameDelete";
constexpr std::string_view kNotifyCallback = "DSAdmin.NotifyCallback";

// A request the server answers with an error object instead of a result.
struct RequestError {
  // Thrown by value from the request handlers and caught only in Handle, which answers with
  // ErrorBytes(code, text) and keeps the connection open.
  int code;
  std::string text;
};

// Copies the text's bytes unchanged, so escape sequences in a literal go out exactly as written.
Bytes ToBytes(std::string_view text) {
  ByteView view = datasnap::AsBytes(text);
  return {view.begin(), view.end()};
}

// Returns the string at index, or throws RequestError when the index is past the end or the value
// is not a string. what completes the message: StringAt(params, 2, "a command type as the third
// prepare value") on a two-value array reports "Expected a command type as the third prepare
// value".
const std::string& StringAt(const DbxArray& values, std::size_t index, const char* what) {
  const std::string* text = index < values.size() ? values[index].AsString() : nullptr;
  if (text == nullptr) throw RequestError{kServiceError, std::string("Expected ") + what};
  return *text;
}

// Same rule as StringAt for integers: an index past the end or a value that is not an integer
// becomes a kServiceError reply.
std::int64_t IntAt(const DbxArray& values, std::size_t index, const char* what) {
  const std::int64_t* value = index < values.size() ? values[index].AsInt() : nullptr;
  if (value == nullptr) throw RequestError{kServiceError, std::string("Expected ") + what};
  return *value;
}

// Null both when the key is absent and when its value is not an array, so callers can test for
// either case with one check.
const DbxArray* ArrayMember(const DbxValue& value, std::string_view key) {
  const DbxValue* member = value.Find(key);
  return member != nullptr ? member->AsArray() : nullptr;
}

// The staff list's lines without their CR LF or LF.
std::vector<std::string_view> Lines(std::string_view list) {
  // The views point into list, so the caller must keep that string alive while they are used.
  // Example: "a\r\nb\n" gives {"a","b"}, with no empty last line because the loop stops on an
  // empty rest; "a\n\nb" gives {"a","","b"}.
  std::vector<std::string_view> lines;
  while (!list.empty()) {
    std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline gives npos, so substr took the whole rest and the loop ends
    // here.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return lines;
}

// A parameter's value as text for the records; nullopt for a null field.
std::optional<std::string> FieldText(const RowField& field, int type) {
  // A Partial field is refused because this server never gathers the rest of an input string.
  // Null, Json and Callback fields are converted without looking at the declared type.
  switch (field.kind) {
    case RowField::Kind::Null:
      return std::nullopt;
    case RowField::Kind::Json:
      return datasnap::DecodeJsonField(field);
    case RowField::Kind::Callback:
      return "<callback>";
    case RowField::Kind::Partial:
      throw RequestError{kServiceError,
                         "This server takes no input strings longer than 65535 bytes"};
    case RowField::Kind::Small:
    case RowField::Kind::Big:
      break;
  }
  // Only Small and Big fields reach here, and the declared parameter type chooses the decoder:
  // Boolean gives "true" or "false", the three integer types give decimal text, and every other
  // type is read as a string.
  if (type == Type::Boolean) return datasnap::DecodeBooleanField(field) ? "true" : "false";
  if (type == Type::Int16 || type == Type::Int32 || type == Type::Int64) {
    return std::to_string(datasnap::DecodeIntField(field));
  }
  return datasnap::DecodeStringField(field);
}

// Example: code 4 with "Invalid command handle 7" gives
// {"error":{"name":"TDBXError","code":4,"message":"Remote error: Invalid command handle 7"}, with
// the outer object left open.
Bytes ErrorBytes(int code, const std::string& text) {
  // The stock server opens two objects and closes one; clients rely on that.
  DbxStreamWriter writer;
  writer.ObjectStart();
  writer.Key("error");
  writer.ObjectStart();
  writer.Key("name");
  writer.String("TDBXError");
  writer.Key("code");
  writer.Int(code);
  writer.Key("message");
  writer.String("Remote error: " + text);
  writer.ObjectEnd();
  return writer.Take();
}

}  // namespace

// Wraps one message as a reply of a single write; callers set raw or holdAfter on the result when
// they need to.
ServerSession::Reply ServerSession::Reply::Of(Bytes bytes) {
  Reply reply;
  reply.writes.push_back(std::move(bytes));
  return reply;
}

// A server method's signature. params is in row order and includes the return parameter; type
// picks the decoder in FieldText and is echoed, with direction and name, in prepare's parameter
// list.
struct ServerSession::MethodDef {
  struct Param {
    int type;
    int direction;
    std::string_view name;
  };
  std::string_view text;
  std::vector<Param> params;
};

// Exact, case-sensitive match on the method text; null when none matches, which LookUpServerMethod
// turns into kServerMethodMissing.
const ServerSession::MethodDef* ServerSession::FindMethod(std::string_view text) {
  // The order of each params list matters: ExecuteMethod matches row fields to it by position, so
  // ClientNameExists expects a row of two fields and NotifyCallback a row of five.
  static const std::vector<MethodDef> methods = {
      {kGetClientNameList, {{Type::WideString, Dir::Return, "ReturnParameter"}}},
      {kClientNameExists,
       {{Type::WideString, Dir::In, "ClientName"},
        {Type::Boolean, Dir::Return, "ReturnParameter"}}},
      {kClientNameDelete, {{Type::WideString, Dir::In, "ClientName"}}},
      {kNotifyCallback,
       {{Type::WideString, Dir::In, "ClientId"},
        {Type::WideString, Dir::In, "CallbackId"},
        {Type::JsonValue, Dir::In, "Msg"},
        {Type::JsonValue, Dir::Out, "Response"},
        {Type::Boolean, Dir::Return, "ReturnParameter"}}},
  };
  for (const MethodDef& method : methods) {
    if (method.text == text) return &method;
  }
  return nullptr;
}

// Each read sets fresh_ so that the next reply Deliver sends counts as a round trip. The bytes
// appended to the transcript are the ones received from the channel.
std::size_t ServerSession::CountingSource::Read(std::span<std::uint8_t> buffer) {
  std::size_t count = channel_.Read(buffer);
  fresh_ = true;
  transcript_.append(reinterpret_cast<const char*>(buffer.data()), count);
  return count;
}

// The settings are taken from state.Snapshot() once, here; the rest of the session reads
// settings_.
ServerSession::ServerSession(datasnap::Socket socket, ServerState& state)
    : state_(state), settings_(state.Snapshot()), channel_(std::move(socket), kReadTimeout) {}

void ServerSession::Run() noexcept {
  // When Attach refuses the socket, Serve is skipped, but the transcript is still recorded, the
  // count lowered and the socket closed below.
  if (state_.Attach(channel_.RawSocket())) {
    try {
      Serve();
    } catch (...) {
      // The client left, timed out or broke the protocol: the connection ends either way, as it
      // does on the stock server.
    }
    state_.Detach(channel_.RawSocket());
  }
  state_.RecordTranscript(std::move(transcript_));
  // Counted down before the socket closes, so a client that sees the close sees the count.
  --state_.openConnections;
  channel_.Close();
}

void ServerSession::Serve() {
  // No handshake and no answer: Hold reads and discards whatever the client sends until it closes,
  // the server stops, or ten minutes pass without a byte.
  if (settings_.fault == Fault::Silent) {
    Hold(kHoldLimit);
    return;
  }
  // Waits for the first five bytes the client sends and answers them with an HTTP error line
  // instead of a handshake. A close before five bytes arrive (count 0) ends the session without
  // any answer.
  if (settings_.fault == Fault::Garbage) {
    std::array<std::uint8_t, 5> query{};
    std::size_t received = 0;
    while (received < query.size()) {
      std::size_t count =
          channel_.RawSocket().Receive(std::span(query).subspan(received), kReadTimeout);
      if (count == 0) return;
      received += count;
    }
    ++state_.roundTrips;
    channel_.RawSocket().SendAll(datasnap::AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"),
                                 kSendTimeout);
    Hold(kGarbageHold);
    return;
  }

  // Answers the first five bytes with a hand-built frame whose filter list names only "Zip". The
  // length sits in the single last header byte, which holds the 10 bytes of this list.
  if (settings_.fault == Fault::UnknownFilter) {
    std::array<std::uint8_t, 5> query{};
    std::size_t received = 0;
    while (received < query.size()) {
      std::size_t count =
          channel_.RawSocket().Receive(std::span(query).subspan(received), kReadTimeout);
      if (count == 0) return;
      received += count;
    }
    ++state_.roundTrips;
    const std::string list = R"({"Zip":{}})";
    Bytes answer = {0x0D, 0, 0, 0, static_cast<std::uint8_t>(list.size())};
    answer.insert(answer.end(), list.begin(), list.end());
    channel_.RawSocket().SendAll(answer, kSendTimeout);
    Hold(kGarbageHold);
    return;
  }
  if (settings_.fault == Fault::Trickle) {
    // Without a STEP, trickling starts at once, so even the handshake's answer is slowed. With a
    // STEP, Handle turns it on when a request of that name arrives.
    trickling_ = settings_.trickleFrom.empty();
    channel_.SetSendHook([this](ByteView data) { SendMaybeSlowly(data); });
  }

  std::vector<std::unique_ptr<datasnap::TransportFilter>> filters;
  if (settings_.useBlowfish) {
    std::string key = settings_.key;
    // The key is always different from the configured one: a configured "Not-the-transport-key" is
    // swapped for "Another-wrong-key" instead of being kept.
    if (settings_.fault == Fault::WrongKey) {
      key = key == "Not-the-transport-key" ? "Another-wrong-key" : "Not-the-transport-key";
    }
    filters.push_back(
        datasnap::CipherFilters::CreateCipherFilter(datasnap::CipherFilters::kBlowfish, key));
  }
  // Counted as the handshake starts: a client holding the answer must see the count, and the
  // answer goes out from inside the handshake, which also waits for the client's filter list.
  ++state_.roundTrips;
  channel_.ServerHandshake(std::move(filters));

  // ReadMessage and Handle throw on a closed connection, a timeout or a malformed request, which
  // ends this loop through the catch in Run; otherwise the loop ends when Handle returns false.
  CountingSource source(channel_, fresh_, transcript_);
  datasnap::DbxStreamReader reader(source);
  while (Handle(reader.ReadMessage())) {
  }
}

bool ServerSession::Handle(const datasnap::DbxMessage& message) {
  const DbxValue* nameValue = message.Find("method");
  const std::string* name = nameValue != nullptr ? nameValue->AsString() : nullptr;
  // Thrown before the try below, so it is not answered with an error object; it ends the
  // connection instead.
  if (message.key != "method" || name == nullptr) {
    throw datasnap::ProtocolError("The client sent a \"" + message.key +
                                  "\" object where a request belongs");
  }
  // Missing or non-array params are treated as an empty list, so each handler reports the missing
  // values through its own RequestError.
  static const DbxArray kNoParams;
  const DbxValue* paramsValue = message.Find("params");
  const DbxArray& params = paramsValue != nullptr && paramsValue->AsArray() != nullptr
                               ? *paramsValue->AsArray()
                               : kNoParams;
  ReceivedRequest record;
  record.method = *name;
  // The parameters as received, rendered by DbxValueText, whether or not the handler later accepts
  // them.
  record.paramsText = paramsValue != nullptr ? DbxValueText(*paramsValue) : "";

  Reply reply;
  bool keepOpen = true;
  try {
    if (*name == "connect") {
      reply = Connect();
    } else if (*name == "prepare") {
      reply = Prepare(params, record);
    } else if (*name == "execute") {
      reply = Execute(params, record);
    } else if (*name == "more_blob") {
      reply = MoreBlob(params, record);
    } else if (*name == "command_close") {
      // An unknown or missing handle is ignored, and command_close gets no reply either way.
      if (!params.empty() && params[0].AsInt() != nullptr) {
        commands_.erase(static_cast<int>(*params[0].AsInt()));
      }
    } else if (*name == "disconnect") {
      // The reply stays empty, so Deliver sends nothing, and keepOpen makes Handle return false,
      // which ends the read loop.
      keepOpen = false;
    }
    // reader_close and every other method: no reply, as on the stock server.
  } catch (const RequestError& error) {
    reply = Reply::Of(ErrorBytes(error.code, error.text));
  } catch (const datasnap::DataSnapError& error) {
    // A row or a value the decoders refused.
    reply = Reply::Of(ErrorBytes(kServiceError, error.what()));
  }
  // Recorded before the answer leaves, so that a client holding the answer finds the record.
  state_.Record(std::move(record));
  // Set after the reply was built but before it is delivered, so the answer to the request named
  // by trickleFrom is the first one trickled; for example --trickle 1:50:prepare slows prepare's
  // answer and everything after it.
  if (settings_.fault == Fault::Trickle && *name == settings_.trickleFrom) trickling_ = true;
  // The built connect reply is dropped: empty frames go out instead until the server stops, ten
  // minutes pass or a send fails, and the session then ends.
  if (*name == "connect" && settings_.fault == Fault::EmptyFrames) {
    SendEmptyFrames();
    return false;
  }
  if (!Deliver(reply)) return false;
  // Only the reply after connect is cut short; connect's own answer went out in full just above.
  if (*name == "connect" && settings_.fault == Fault::CloseMidReply) halfNext_ = true;
  return keepOpen;
}

bool ServerSession::Deliver(const Reply& reply) {
  // An empty reply does not clear fresh_, so the bytes read for it count toward the next reply:
  // command_close followed by execute counts one round trip.
  if (reply.writes.empty()) return true;
  // Counted before sending, so a client holding the answer sees the count.
  if (fresh_) ++state_.roundTrips;
  fresh_ = false;
  if (halfNext_) {
    const Bytes& first = reply.writes.front();
    // Only the first half of the first write is sent, rounded down (a 41-byte message sends 20),
    // any further writes are dropped, and returning false ends the session.
    channel_.Write(ByteView(first).first(first.size() / 2));
    return false;
  }
  for (const Bytes& bytes : reply.writes) {
    // Raw writes go straight to the socket, past channel_.Write, for frames built by hand.
    if (reply.raw) {
      channel_.RawSocket().SendAll(bytes, kSendTimeout);
    } else {
      channel_.Write(bytes);
    }
  }
  // After a hand-built answer the connection is kept open and read until it goes idle, then the
  // session ends.
  if (reply.holdAfter) {
    Hold(kHoldLimit);
    return false;
  }
  return true;
}

ServerSession::Reply ServerSession::Connect() {
  // A hand-built frame header followed by four text bytes, sent raw and then held open.
  if (settings_.fault == Fault::HugeFrame) {
    Reply reply = Reply::Of({0x0D, 0xFF, 0xFF, 0xFF, 0xF0, '7', 'b', '2', '2'});
    reply.raw = true;
    reply.holdAfter = true;
    return reply;
  }
  if (settings_.fault == Fault::GarbledReply) {
    // Lower-case hex, so it passes the filter, of bytes that are no message.
    Bytes frame = {0x0D, 0, 0, 0, 16};
    const Bytes hex = ToBytes("00ff00ff00ff00ff");
    frame.insert(frame.end(), hex.begin(), hex.end());
    Reply reply = Reply::Of(std::move(frame));
    reply.raw = true;
    reply.holdAfter = true;
    return reply;
  }
  DbxStreamWriter writer;
  writer.ObjectStart();
  writer.Key("result");
  writer.ArrayStart();
  writer.Int(0);
  writer.String("DataSnap");
  writer.Int(2);
  writer.ArrayEnd();
  writer.ObjectEnd();
  Bytes bytes = writer.Take();
  // The same answer twice in one write, so the client receives a second reply it never asked for.
  if (settings_.fault == Fault::StrayReply) {
    const Bytes again = bytes;
    bytes.insert(bytes.end(), again.begin(), again.end());
  }
  return Reply::Of(std::move(bytes));
}

// The requested handle is kept only if it already names a command; otherwise the lowest free slot
// is taken. With commands {0,1}, prepare with -1 gets 2, while prepare with 1 reuses 1, replacing
// its method and dropping any pending blob.
ServerSession::Reply ServerSession::Prepare(const DbxArray& params, ReceivedRequest& record) {
  std::int64_t requested = IntAt(params, 0, "a command handle as the first prepare value");
  const std::string& type = StringAt(params, 2, "a command type as the third prepare value");
  const std::string& text = StringAt(params, 3, "a command text as the fourth prepare value");
  record.commandText = text;
  // Throws before any handle is allocated, so a failed prepare leaves commands_ unchanged.
  const MethodDef* method = LookUpServerMethod(type, text);

  int handle = static_cast<int>(requested);
  if (handle < 0 || !commands_.contains(handle)) handle = AllocateHandle();
  commands_[handle] = Command{method, std::nullopt};

  DbxStreamWriter writer;
  writer.ObjectStart();
  writer.Key("result");
  writer.ArrayStart();
  writer.ObjectStart();
  writer.Key("handle");
  writer.ArrayStart();
  writer.Int(handle);
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ObjectStart();
  writer.Key("fields");
  writer.ArrayStart();
  writer.Int(0);
  writer.Bool(false);
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ObjectStart();
  writer.Key("parameters");
  writer.ArrayStart();
  // The parameter count comes first, then one array per parameter: type, 0, direction, 0, 0, name,
  // 0, 0, 0. ClientNameExists gives a count of 2.
  writer.Int(static_cast<std::int64_t>(method->params.size()));
  for (const MethodDef::Param& param : method->params) {
    writer.ArrayStart();
    for (int value : {param.type, 0, param.direction, 0, 0})
      writer.Int(value);
    writer.String(param.name);
    for (int value : {0, 0, 0})
      writer.Int(value);
    writer.ArrayEnd();
  }
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ArrayEnd();
  writer.ObjectEnd();
  return Reply::Of(writer.Take());
}

ServerSession::Reply ServerSession::Execute(const DbxArray& params, ReceivedRequest& record) {
  if (params.empty()) throw RequestError{kServiceError, "Expected a command in execute"};
  const datasnap::DbxRaw* row = nullptr;
  // If several parameters carry a raw "data" member, the last one wins.
  for (const DbxValue& param : params) {
    const DbxValue* data = param.Find("data");
    if (data != nullptr && data->AsRaw() != nullptr) row = data->AsRaw();
  }

  // The "fields" form runs a command without a handle, so its method has no Command to keep a blob
  // in.
  if (const DbxArray* fields = ArrayMember(params[0], "fields")) {
    const std::string& type = StringAt(*fields, 2, "a command type in \"fields\"");
    const std::string& text = StringAt(*fields, 3, "a command text in \"fields\"");
    record.commandText = text;
    // Marking the metadata command makes AllocateHandle skip slot 0 from now on, which the
    // GetDatabase reply claims.
    if (type == "Dbx.MetaData" && text == "GetDatabase") {
      metadataHandle_ = true;
      return GetDatabase();
    }
    // LookUpServerMethod never returns null; it throws instead, so the dereference holds.
    return ExecuteMethod(*LookUpServerMethod(type, text), row, nullptr, record);
  }
  if (const DbxArray* handleValue = ArrayMember(params[0], "handle")) {
    std::int64_t handle = IntAt(*handleValue, 0, "a command handle in \"handle\"");
    auto command = commands_.find(static_cast<int>(handle));
    if (command == commands_.end()) {
      throw RequestError{kInvalidHandle, "Invalid command handle " + std::to_string(handle)};
    }
    record.commandText = command->second.method->text;
    // Re-executing a command drops any unfinished blob, so a more_blob request for the earlier run
    // fails with "has no more data".
    command->second.blob.reset();
    return ExecuteMethod(*command->second.method, row, &command->second, record);
  }
  throw RequestError{kServiceError, "Expected \"fields\" or \"handle\" in execute"};
}

const ServerSession::MethodDef* ServerSession::LookUpServerMethod(const std::string& type,
                                                                  const std::string& text) {
  if (type != kServerMethodType) {
    throw RequestError{kServiceError, "Command type " + type + " is not supported"};
  }
  const MethodDef* method = FindMethod(text);
  if (method == nullptr) {
    throw RequestError{kServerMethodMissing, text + " method not found in the server method list"};
  }
  return method;
}

ServerSession::Reply ServerSession::ExecuteMethod(const MethodDef& method,
                                                  const datasnap::DbxRaw* row, Command* command,
                                                  ReceivedRequest& record) {
  // Without a row every input stays nullopt: ClientNameExists then answers false, and
  // ClientNameDelete and NotifyCallback skip their lookups.
  std::vector<std::optional<std::string>> inputs(method.params.size());
  if (row != nullptr) {
    std::vector<RowField> fields = datasnap::SplitRow(row->bytes);
    // The row must hold one field per parameter, the return parameter included, so
    // ClientNameExists needs exactly two fields.
    if (fields.size() != method.params.size()) {
      throw RequestError{kServiceError, std::string(method.text) + " takes " +
                                            std::to_string(method.params.size()) +
                                            " parameters, the row holds " +
                                            std::to_string(fields.size())};
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      inputs[i] = FieldText(fields[i], method.params[i].type);
      // A null field is recorded as "<null>" so that record.strings keeps one entry per field.
      record.strings.push_back(inputs[i].value_or("<null>"));
    }
  }

  // Only the session's first method execution gets this hand-built block, after which the
  // connection is held; later executes are answered normally because executedMethod_ is set.
  if (settings_.fault == Fault::HugeDataBlock && !executedMethod_) {
    executedMethod_ = true;
    Reply reply = Reply::Of(ToBytes("{\"result\":[{\"rows\":[0]},{\"data\":[2147483647,\x60\xC0"));
    reply.holdAfter = true;
    return reply;
  }
  executedMethod_ = true;
  if (settings_.fault == Fault::NoDataRow)
    return Reply::Of(ToBytes(R"({"result":[{"rows":[0]}]})"));
  if (settings_.fault == Fault::EmptyResult) return Reply::Of(ToBytes(R"({"result":[]})"));

  // nullopt (ClientNameDelete) leaves out the data object, so the result holds only the rows
  // entry.
  std::optional<Bytes> out = RunMethod(method, inputs, command);
  DbxStreamWriter writer;
  writer.ObjectStart();
  writer.Key("result");
  writer.ArrayStart();
  writer.ObjectStart();
  writer.Key("rows");
  writer.ArrayStart();
  writer.Int(0);
  writer.ArrayEnd();
  writer.ObjectEnd();
  if (out.has_value()) {
    writer.ObjectStart();
    writer.Key("data");
    writer.Raw(*out);
    writer.ObjectEnd();
  }
  writer.ArrayEnd();
  writer.ObjectEnd();
  return Reply::Of(writer.Take());
}

std::optional<Bytes> ServerSession::RunMethod(const MethodDef& method,
                                              const std::vector<std::optional<std::string>>& inputs,
                                              Command* command) {
  RowWriter row;
  // The size check uses the encoded length, capped at 65535. Example: inlineCapacity 100 and a
  // list that encodes to 250 bytes send the first 100 bytes as a partial string and leave a blob
  // with sent = 100 for ordinal 0.
  if (method.text == kGetClientNameList) {
    std::string list = state_.StaffList();
    Bytes encoded = datasnap::EncodeDbxString(list);
    std::size_t capacity = std::min<std::size_t>(settings_.inlineCapacity, 65535);
    if (encoded.size() <= capacity) {
      row.String(list);
    } else {
      row.PartialString(ByteView(encoded).first(capacity));
      // Only a prepared command can be asked for the rest; the client knows no handle otherwise.
      if (command != nullptr) command->blob = PendingBlob{0, std::move(encoded), capacity};
    }
  } else if (method.text == kClientNameExists) {
    std::string list = state_.StaffList();
    std::vector<std::string_view> lines = Lines(list);
    // Exact, case-sensitive comparison with whole lines, after CR LF or LF has been stripped. The
    // row answers the input slot with null and the return slot with the result.
    bool exists =
        inputs[0].has_value() && std::find(lines.begin(), lines.end(), *inputs[0]) != lines.end();
    row.Null();
    row.Boolean(exists);
  } else if (method.text == kClientNameDelete) {
    // Removing the name changes the shared staff list, so later list and exists calls on any
    // connection see the change.
    if (inputs[0].has_value()) state_.RemoveStaffMember(*inputs[0]);
    return std::nullopt;
  } else if (method.text == kNotifyCallback) {
    // Five fields: null for each of the three inputs, the configured response JSON or null, then
    // the result. An unknown client id gives a null response and false; a configured null result
    // gives a null last field.
    std::optional<CallbackAnswer> answer;
    if (inputs[0].has_value()) answer = state_.Callback(*inputs[0]);
    row.Null();
    row.Null();
    row.Null();
    if (answer.has_value() && answer->responseJson.has_value()) {
      row.Json(*answer->responseJson);
    } else {
      row.Null();
    }
    if (answer.has_value() && !answer->result.has_value()) {
      row.Null();
    } else {
      row.Boolean(answer.has_value() && *answer->result);
    }
  }
  return row.Take();
}

ServerSession::Reply ServerSession::MoreBlob(const DbxArray& params, ReceivedRequest& record) {
  // The stock server needs all six values; asking with fewer is a client fault worth seeing.
  if (params.size() < 6) {
    throw RequestError{kServiceError,
                       "more_blob takes six values, got " + std::to_string(params.size())};
  }
  std::int64_t handle = IntAt(params, 0, "a command handle as the first more_blob value");
  std::int64_t ordinal = IntAt(params, 3, "a parameter ordinal as the fourth more_blob value");
  auto command = commands_.find(static_cast<int>(handle));
  if (command == commands_.end()) {
    throw RequestError{kInvalidHandle, "Invalid command handle " + std::to_string(handle)};
  }
  record.commandText = command->second.method->text;
  std::optional<PendingBlob>& blob = command->second.blob;
  if (!blob.has_value() || blob->ordinal != ordinal) {
    throw RequestError{kServiceError, "Parameter " + std::to_string(ordinal) + " of command " +
                                          std::to_string(handle) + " has no more data"};
  }
  // The count turns negative on the last chunk. Example: 250 encoded bytes, 100 sent, blobChunk
  // 100: this call sends 100 with count 100, the next sends 50 with count -50, and a call after
  // that sends nothing with count 0.
  std::size_t count = std::min(settings_.blobChunk, blob->encoded.size() - blob->sent);
  ByteView chunk = ByteView(blob->encoded).subspan(blob->sent, count);
  auto signedCount = static_cast<std::int64_t>(count);
  static constexpr std::uint8_t kCrumb[] = {'a', 'b', 'c'};
  if (settings_.fault == Fault::TinyChunks) {
    // Three bytes at a time, and past the end more of the same: it never says "last".
    chunk =
        blob->sent < blob->encoded.size()
            ? ByteView(blob->encoded)
                  .subspan(blob->sent, std::min<std::size_t>(3, blob->encoded.size() - blob->sent))
            : ByteView(kCrumb);
    signedCount = static_cast<std::int64_t>(chunk.size());
    // sent never passes the end: past it the same three "abc" bytes are sent each time with a
    // positive count of 3, so the blob never finishes.
    blob->sent += std::min(chunk.size(), blob->encoded.size() - blob->sent);
  } else {
    blob->sent += count;
    if (blob->sent == blob->encoded.size()) signedCount = -signedCount;
  }

  // The count is padded to nine characters and the closing brackets go out in a second write,
  // exactly as the stock server does it.
  std::array<char, 16> number{};
  // Left-justified and padded with spaces to nine characters, so -50 becomes "-50" followed by six
  // spaces; a longer number is written in full.
  std::snprintf(number.data(), number.size(), "%-9lld", static_cast<long long>(signedCount));
  Bytes first = ToBytes("{\"result\":[{\"data\":[");
  first.insert(first.end(), number.data(),
               number.data() + std::char_traits<char>::length(number.data()));
  first.push_back(',');
  first.insert(first.end(), chunk.begin(), chunk.end());
  first.insert(first.end(), {']', '}'});
  Reply reply;
  reply.writes.push_back(std::move(first));
  reply.writes.push_back(ToBytes("]}"));
  return reply;
}

ServerSession::Reply ServerSession::GetDatabase() {
  struct Column {
    std::string_view name;
    int type;
    int size;
  };
  // Each column goes out as its name followed by type, 0, 0, 0, size, 0, 0; the single data row
  // below gives values in the same order.
  static constexpr std::array<Column, 6> kColumns = {{
      {"QuoteChar", Type::WideString, 16},
      {"ProcedureQuoteChar", Type::WideString, 16},
      {"MaxCommands", Type::Int32, 0},
      {"SupportsTransactions", Type::Boolean, 0},
      {"SupportsNestedTransactions", Type::Boolean, 0},
      {"SupportsRowSetSize", Type::Boolean, 0},
  }};
  DbxStreamWriter writer;
  writer.ObjectStart();
  writer.Key("result");
  writer.ArrayStart();
  writer.ObjectStart();
  writer.Key("rows");
  writer.ArrayStart();
  writer.Int(0);
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ObjectStart();
  writer.Key("table");
  writer.ArrayStart();
  writer.ObjectStart();
  writer.Key("fields");
  writer.ArrayStart();
  writer.Int(0);  // command handle: the metadata command holds slot 0
  writer.Bool(false);
  writer.Int(1);  // row handle
  writer.Int(0);
  writer.Bool(true);
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ObjectStart();
  writer.Key("columns");
  writer.ArrayStart();
  writer.Int(static_cast<std::int64_t>(kColumns.size()));
  for (const Column& column : kColumns) {
    writer.ArrayStart();
    writer.String(column.name);
    for (int value : {column.type, 0, 0, 0, column.size, 0, 0})
      writer.Int(value);
    writer.ArrayEnd();
  }
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ArrayEnd();
  writer.ObjectEnd();
  writer.ArrayEnd();
  writer.ObjectEnd();
  Bytes bytes = writer.Take();

  RowWriter row;
  // The row: a double-quote character for both quote columns, 2147483647 for MaxCommands, and
  // false for the three Supports columns.
  row.String("\"");
  row.String("\"");
  row.Int(2147483647);
  for (int i = 0; i < 3; ++i)
    row.Boolean(false);
  Bytes rowBytes = row.Take();
  DbxStreamWriter data;
  data.ObjectStart();
  data.Key("data");
  data.Raw(-static_cast<std::int64_t>(rowBytes.size()), rowBytes);  // negative: no more rows
  data.ObjectEnd();
  Bytes dataBytes = data.Take();
  bytes.insert(bytes.end(), dataBytes.begin(), dataBytes.end());
  return Reply::Of(std::move(bytes));
}

// Returns when the client closes, when a read fails quickly, when the server stops, or when
// idleLimit passes since the last byte received. Bytes read are discarded and only counted in
// heldBytes; with kGarbageHold and a silent client, about five one-second reads time out and the
// hold ends.
void ServerSession::Hold(datasnap::Millis idleLimit) {
  using namespace std::chrono_literals;
  std::array<std::uint8_t, 4096> buffer{};
  auto lastByte = steady_clock::now();
  // Short reads so that a stopping server ends the hold even where a shutdown does not wake a
  // blocked read.
  while (!state_.Stopping() && steady_clock::now() - lastByte < idleLimit) {
    auto started = steady_clock::now();
    try {
      const std::size_t count = channel_.RawSocket().Receive(buffer, 1000ms);
      if (count == 0) return;
      state_.heldBytes += static_cast<int>(count);
      lastByte = steady_clock::now();
    } catch (const datasnap::ConnectionError&) {
      // A time-out uses up the whole second; a reset or a shut-down socket fails at once.
      if (steady_clock::now() - started < 500ms) return;
    }
  }
}

// Example: trickleBytes 4, trickleEvery 100 ms and 10 bytes send 4, wait, 4, wait, then 2 with no
// wait after the last piece. A stop during a wait throws ConnectionError, which ends the session
// through Run.
void ServerSession::SendMaybeSlowly(ByteView data) {
  if (!trickling_) {
    channel_.RawSocket().SendAll(data, kSendTimeout);
    return;
  }
  while (!data.empty()) {
    const std::size_t count = std::min(settings_.trickleBytes, data.size());
    channel_.RawSocket().SendAll(data.first(count), kSendTimeout);
    data = data.subspan(count);
    // In short naps, so that a stopping server is not held up.
    const auto until = steady_clock::now() + settings_.trickleEvery;
    while (!data.empty() && steady_clock::now() < until) {
      if (state_.Stopping()) throw datasnap::ConnectionError("The server is stopping");
      std::this_thread::sleep_for(std::min<steady_clock::duration>(std::chrono::milliseconds(20),
                                                                   until - steady_clock::now()));
    }
  }
}

// Each frame is a header with a zero length and no body; frames repeat every 20 ms.
void ServerSession::SendEmptyFrames() {
  static constexpr std::uint8_t kEmptyFrame[] = {0x0D, 0, 0, 0, 0};
  const auto until = steady_clock::now() + kHoldLimit;
  while (!state_.Stopping() && steady_clock::now() < until) {
    channel_.RawSocket().SendAll(kEmptyFrame, kSendTimeout);  // throws once the client is gone
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Example: with the metadata slot taken and commands {2}, the result is 1; with commands {1,2}, it
// is 3.
int ServerSession::AllocateHandle() const {
  // The lowest free slot, as on the stock server; the metadata query's command holds slot 0.
  int handle = metadataHandle_ ? 1 : 0;
  while (commands_.contains(handle))
    ++handle;
  return handle;
}

std::string JsonQuote(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          std::array<char, 8> escape{};
          std::snprintf(escape.data(), escape.size(), "\\u%04X", static_cast<unsigned char>(c));
          out += escape.data();
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Renders a decoded value as JSON-like text for the request records. Object keys keep their stored
// order and duplicates are not merged; doubles use %.17g.
std::string DbxValueText(const DbxValue& value) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      std::array<char, 32> text{};
      std::snprintf(text.data(), text.size(), "%.17g", d);
      return text.data();
    }
    std::string operator()(const std::string& s) const { return JsonQuote(s); }
    std::string operator()(const DbxArray& array) const {
      std::string out = "[";
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        out += DbxValueText(array[i]);
      }
      return out + "]";
    }
    std::string operator()(const datasnap::DbxObject& object) const {
      std::string out = "{";
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (i > 0) out += ',';
        out += JsonQuote(object[i].first) + ":" + DbxValueText(object[i].second);
      }
      return out + "}";
    }
    // Raw data is shown as its count and the bytes in lower-case hex: count -3 with bytes 0a ff
    // gives "[-3,<0aff>]".
    std::string operator()(const datasnap::DbxRaw& raw) const {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "[" + std::to_string(raw.count) + ",<";
      for (std::uint8_t byte : raw.bytes) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
      return out + ">]";
    }
  };
  return std::visit(Visitor{}, value.value);
}

}  // namespace support_server
