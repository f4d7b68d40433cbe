/*
 * Runs server methods as DBX commands over a Session. ExecuteUpdate clears the last outputs,
 * prepares the command on the server when it has parameters but no handle yet, which fetches the
 * declared parameter list, and then sends an execute request. The reply's data row is split into
 * fields, and each field that is not a pure input becomes that parameter's output. A string too
 * long for one reply comes back as a partial field and is completed with more_blob requests; an
 * unprepared run that gets one prepares and runs again. TDBXValue holds an input either as encoded
 * bytes or as a JSON value that is encoded at run time.
 */
#include "dbx_command.h"

#include "errors.h"
#include "session.h"

namespace datasnap {

namespace {

// A string result larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBlobBytes = 64u << 20;
// A long string may take one request for every KiB it holds, plus a few.
constexpr std::size_t kMinBlobPiece = 1024;
// Together with kMinBlobPiece this allows two requests plus one for each KiB gathered; after 5000
// bytes, 5000 / 1024 = 4, so the sixth round fails unless it brings the last chunk.
constexpr std::size_t kBlobRoundsFree = 2;

// Returns the first element that has the key as a member, or nullptr when none has it.
const DbxValue* FindInResult(const DbxArray& result, std::string_view key) {
  for (const DbxValue& item : result) {
    if (const DbxValue* v = item.Find(key)) return v;
  }
  return nullptr;
}

// Throws ProtocolError naming what, both for an index out of range and for an element that is not
// an integer.
std::int64_t IntAt(const DbxArray& array, std::size_t index, const char* what) {
  if (index >= array.size() || !array[index].AsInt()) {
    throw ProtocolError(std::string("The server sent a malformed ") + what);
  }
  return *array[index].AsInt();
}

}  // namespace

// ---- TDBXValue ------------------------------------------------------------------------------

void TDBXValue::SetWideString(std::string_view utf8) {
  RowWriter w;
  w.String(utf8);
  input_ = w.Take();
  // The string is encoded once, now; dropping any JSON input leaves the encoded bytes as the only
  // input BuildInputRow will send.
  jsonInput_ = nullptr;
  ownedJsonInput_.reset();
  inputSet_ = true;
}

void TDBXValue::SetJSONValue(TJSONValue* value, bool instanceOwner) {
  input_.clear();
  jsonInput_ = value;
  // Without ownership, any value owned before is freed. Setting the pointer already owned is
  // skipped, because resetting a unique_ptr to the pointer it holds would free the value still in
  // use.
  if (!instanceOwner) {
    ownedJsonInput_.reset();
  } else if (ownedJsonInput_.get() != value) {
    ownedJsonInput_.reset(value);
  }
  inputSet_ = true;
}

void TDBXValue::SetBoolean(bool value) {
  RowWriter w;
  w.Boolean(value);
  input_ = w.Take();
  jsonInput_ = nullptr;
  ownedJsonInput_.reset();
  inputSet_ = true;
}

// With inputSet_ but neither bytes nor JSON, BuildInputRow sends this input as a null field.
void TDBXValue::SetNull() {
  input_.clear();
  jsonInput_ = nullptr;
  ownedJsonInput_.reset();
  inputSet_ = true;
}

bool TDBXValue::IsNull() const {
  // No field from the server counts as null, so the getters throw instead of reading nothing.
  return !output_ || output_->kind == RowField::Kind::Null;
}

void TDBXValue::ThrowNoValue() const {
  // noValueMessage_ is empty until a run has finished, so before that the generic message is used.
  throw ProtocolError(noValueMessage_.empty() ? "The command has not been run, so it has no results"
                                              : noValueMessage_);
}

std::string TDBXValue::GetWideString() const {
  // A long string finished by FetchRest is kept decoded and comes before the partial field held in
  // output_.
  if (completed_) return completedString_;
  if (IsNull()) ThrowNoValue();
  return DecodeStringField(*output_);
}

bool TDBXValue::GetBoolean() const {
  if (IsNull()) ThrowNoValue();
  return DecodeBooleanField(*output_);
}

TJSONValue* TDBXValue::GetJSONValue(bool instanceOwner) {
  if (IsNull()) return nullptr;
  // Each call parses the field again; with ownership, a result owned before is freed when this one
  // replaces it.
  std::unique_ptr<TJSONValue> value = TJSONValue::ParseJSONValue(DecodeJsonField(*output_));
  if (!instanceOwner) return value.release();
  ownedJsonOutput_ = std::move(value);
  return ownedJsonOutput_.get();
}

// ---- TDBXCommand ----------------------------------------------------------------------------

TDBXCommand::~TDBXCommand() {
  if (handle_) {
    // Only a command that got a handle notifies the session, and only while the session still
    // lives.
    if (auto session = session_.lock()) session->CommandClosed(*handle_);
  }
}

std::shared_ptr<Session> TDBXCommand::LiveSession() const {
  auto session = session_.lock();
  // The command holds its session weakly, so running it after the connection closed is a usage
  // error.
  if (!session) throw UsageError("The command's connection has been closed");
  return session;
}

TDBXParameter& TDBXCommand::Parameters(std::size_t ordinal) {
  if (ordinal >= parameters_.size()) {
    // Once prepared, the server's list is fixed, so an ordinal past it is an error rather than a
    // new slot.
    if (handle_) {
      throw UsageError("The server method " + Text + " has no parameter " +
                       std::to_string(ordinal));
    }
    const std::size_t first = parameters_.size();
    parameters_.resize(ordinal + 1);
    // Slots added after a run get the no-value message too, so reading them explains the missing
    // output instead of saying the command never ran.
    if (ran_) {
      for (std::size_t i = first; i < parameters_.size(); ++i)
        parameters_[i].Value.noValueMessage_ = NoValueMessage(i);
    }
  }
  return parameters_[ordinal];
}

std::string TDBXCommand::NoValueMessage(std::size_t ordinal) const {
  return "The answer of the server at " + peer_ + " to " + Text +
         " holds no value for its parameter " + std::to_string(ordinal) +
         ", although the method returns one";
}

void TDBXCommand::PrepareOnServer(Session& session) {
  // Asks the server to prepare the text as a new command (-1); the answer carries a handle and the
  // declared parameters.
  const Bytes prepare = MethodRequest("prepare", [&](DbxStreamWriter& w) {
    w.Int(-1);  // a new command
    w.Bool(false);
    w.String(CommandType);
    w.String(Text);
  });
  const DbxArray result = session.Call(prepare, "the request to prepare " + Text);

  const DbxValue* handle = FindInResult(result, "handle");
  if (!handle || !handle->AsArray()) {
    throw ProtocolError("The server at " + session.Peer() + " answered the request to prepare " +
                        Text + " without a command handle");
  }
  // The handle is the first element of the handle array, and it is registered with the session,
  // which the destructor later notifies through CommandClosed.
  handle_ = IntAt(*handle->AsArray(), 0, "command handle");
  session.CommandPrepared(*handle_);

  std::vector<TDBXParameter> declared;
  if (const DbxValue* params = FindInResult(result, "parameters"); params && params->AsArray()) {
    const DbxArray& list = *params->AsArray();
    // [count, [dataType, subType, direction, precision, scale, "name", ...], ...]
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Element 0 of the list is the count, so the entries start at index 1; only type (0),
      // direction (2) and name (5) are kept.
      const DbxArray* p = list[i].AsArray();
      if (!p || p->size() < 6 || !(*p)[5].AsString()) {
        throw ProtocolError("The server sent malformed parameter metadata for " + Text);
      }
      TDBXParameter parameter;
      parameter.dataType = static_cast<int>(IntAt(*p, 0, "parameter type"));
      parameter.direction = static_cast<int>(IntAt(*p, 2, "parameter direction"));
      parameter.name = *(*p)[5].AsString();
      declared.push_back(std::move(parameter));
    }
  }
  // Values set by ordinal before the prepare move into the declared slots by position. More values
  // than declared parameters is an error; fewer leave the remaining slots unset.
  if (parameters_.size() > declared.size()) {
    throw ProtocolError("The server at " + session.Peer() + " lists " +
                        std::to_string(declared.size()) + " parameters for " + Text +
                        ", but the program passes " + std::to_string(parameters_.size()));
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i)
    declared[i].Value = std::move(parameters_[i].Value);
  parameters_ = std::move(declared);
}

Bytes TDBXCommand::BuildInputRow() const {
  // Appends one encoded field per parameter, in order: input bytes as they are, a JSON input
  // encoded now, and null for everything else, including outputs and inputs that were never set.
  Bytes row;
  for (const TDBXParameter& p : parameters_) {
    const TDBXValue& v = p.Value;
    const bool isInput = v.inputSet_ && (p.direction == DbxParameterDirection::In ||
                                         p.direction == DbxParameterDirection::InOut);
    if (isInput && !v.input_.empty()) {
      row.insert(row.end(), v.input_.begin(), v.input_.end());
      continue;
    }
    RowWriter field;
    if (isInput && v.jsonInput_) {
      field.Json(v.jsonInput_->ToString());
    } else {
      field.Null();  // outputs travel as null; the server fills them in
    }
    row.insert(row.end(), field.Data().begin(), field.Data().end());
  }
  return row;
}

std::string TDBXCommand::FetchRest(Session& session, std::size_t ordinal, ByteView head) {
  // Starts from the partial field's bytes and appends a chunk per more_blob request until a
  // chunk's count is zero or negative, then decodes the whole. blobCounter_ keeps counting across
  // calls, so every request gets a new number.
  Bytes encoded(head.begin(), head.end());
  const std::string what = "the request for more of the result of " + Text;
  for (std::size_t rounds = 1;; ++rounds) {
    const Bytes moreBlob = MethodRequest("more_blob", [&](DbxStreamWriter& w) {
      w.Int(*handle_);
      w.Int(++blobCounter_);
      w.Int(0);  // row
      w.Int(static_cast<std::int64_t>(ordinal));
      w.Bool(true);
      w.Int(0);  // the parameter row
    });
    const DbxArray result = session.Call(moreBlob, what);
    const DbxValue* data = FindInResult(result, "data");
    if (!data || !data->AsRaw()) {
      throw ProtocolError("The server at " + session.Peer() + " answered " + what +
                          " without any data");
    }
    const DbxRaw& chunk = *data->AsRaw();
    // The check runs before the append, so the buffer never exceeds kMaxBlobBytes.
    if (encoded.size() + chunk.bytes.size() > kMaxBlobBytes) {
      throw ProtocolError("The result of " + Text + " from the server at " + session.Peer() +
                          " is larger than " + std::to_string(kMaxBlobBytes >> 20) + " MiB");
    }
    encoded.insert(encoded.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (chunk.count <= 0) break;
    // A real server sends full pieces; one that sends crumbs would keep us asking for ever.
    if (chunk.bytes.empty() || rounds >= kBlobRoundsFree + encoded.size() / kMinBlobPiece) {
      throw ProtocolError("The server at " + session.Peer() + " sends the result of " + Text +
                          " in pieces too small to finish (" + std::to_string(encoded.size()) +
                          " bytes after " + std::to_string(rounds) + " requests)");
    }
  }
  return DecodeDbxString(encoded);
}

// Stores the reply row. Returns false when a long string came back from an unprepared run,
// which cannot be completed: the caller then prepares and runs the command again.
bool TDBXCommand::TakeResultRow(Session& session, ByteView row) {
  std::vector<RowField> fields;
  try {
    fields = SplitRow(row);
  } catch (const ProtocolError& e) {
    throw ProtocolError("The answer of the server at " + session.Peer() + " to " + Text +
                        " cannot be read: " + e.what());
  }
  // A prepared command knows its parameter count, so the row must match it exactly.
  if (handle_ && fields.size() != parameters_.size()) {
    throw ProtocolError("The server at " + session.Peer() + " returned " +
                        std::to_string(fields.size()) + " values for " + Text + ", which has " +
                        std::to_string(parameters_.size()) + " parameters");
  }
  if (!handle_) {
    for (const RowField& f : fields) {
      // Without a handle a partial field cannot be fetched, so returning false makes RunOnServer
      // prepare and run again.
      if (f.kind == RowField::Kind::Partial) return false;
    }
    // Bounds the field count before parameters_ grows to hold one slot per field.
    if (!WithinMemoryBudget(row.size(), fields.size() * sizeof(TDBXParameter))) {
      throw ProtocolError("The server at " + session.Peer() + " returned " +
                          std::to_string(fields.size()) + " values for " + Text +
                          ", far more than a method has");
    }
    if (parameters_.size() < fields.size()) parameters_.resize(fields.size());
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TDBXParameter& p = parameters_[i];
    // The server returns inputs as null, so their output stays unset. Before a prepare every
    // direction is 0, so every field is stored.
    if (p.direction == DbxParameterDirection::In) continue;  // comes back as null
    TDBXValue& v = p.Value;
    v.output_ = std::move(fields[i]);
    if (v.output_->kind == RowField::Kind::Partial) {
      v.completedString_ = FetchRest(session, i, v.output_->payload);
      v.completed_ = true;
    }
  }
  return true;
}

void TDBXCommand::ExecuteUpdate() {
  std::shared_ptr<Session> session = LiveSession();
  if (Text.empty()) throw UsageError("The command has no text");
  // The last run's outputs are cleared first, so a failed run cannot leave stale results readable.
  for (TDBXParameter& p : parameters_) {
    p.Value.output_.reset();
    p.Value.completed_ = false;
    p.Value.completedString_.clear();
    p.Value.ownedJsonOutput_.reset();
  }
  peer_ = session->Peer();
  // ran_ stays false during the run and after a failure, so Parameters adds slots without a
  // no-value message then.
  ran_ = false;
  // A command with parameters needs the server's parameter list; one without runs at once.
  if (!handle_ && !parameters_.empty()) PrepareOnServer(*session);
  RunOnServer(*session);
  ran_ = true;
  for (std::size_t i = 0; i < parameters_.size(); ++i)
    parameters_[i].Value.noValueMessage_ = NoValueMessage(i);
}

void TDBXCommand::RunOnServer(Session& session) {
  const std::string what = "the request to run " + Text;

  // Two attempts at most: the second follows only when TakeResultRow returned false and
  // PrepareOnServer has set handle_.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Bytes execute = MethodRequest("execute", [&](DbxStreamWriter& w) {
      w.ObjectStart();
      if (handle_) {
        w.Key("handle");
        w.ArrayStart();
        w.Int(*handle_);
        w.ArrayEnd();
        if (!parameters_.empty()) {
          // With parameters, the handle object is closed and a second object carries the input
          // row, so the request holds two objects back to back.
          w.ObjectEnd();
          w.ObjectStart();
          w.Key("data");
          w.Raw(BuildInputRow());
        }
      } else {
        // Without a handle the command travels inline as a new command (-1), in the same form as
        // the prepare request.
        w.Key("fields");
        w.ArrayStart();
        w.Int(-1);
        w.Bool(false);
        w.String(CommandType);
        w.String(Text);
        w.ArrayEnd();
      }
      w.ObjectEnd();
    });
    const DbxArray result = session.Call(execute, what);
    const DbxValue* data = FindInResult(result, "data");
    if (!data) {
      // Fine for a method without results; one with results must bring them.
      for (const TDBXParameter& p : parameters_) {
        // Only parameters that are In, or of unknown direction (0), may go without a result.
        if (p.direction != DbxParameterDirection::In && p.direction != 0) {
          throw ProtocolError("The answer of the server at " + session.Peer() + " to " + Text +
                              " holds none of the method's results");
        }
      }
      return;
    }
    if (!data->AsRaw()) {
      throw ProtocolError("The server at " + session.Peer() + " answered " + what +
                          " in an unexpected form");
    }
    // After the prepare, the next attempt sends the handle form, and TakeResultRow cannot return
    // false again because it now has a handle.
    if (TakeResultRow(session, data->AsRaw()->bytes)) return;
    PrepareOnServer(session);
  }
}

}  // namespace datasnap
