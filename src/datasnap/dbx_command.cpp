#include "dbx_command.h"

#include "errors.h"
#include "session.h"

namespace datasnap {

namespace {

// A string result larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBlobBytes = 64u << 20;

const DbxValue* FindInResult(const DbxArray& result, std::string_view key) {
  for (const DbxValue& item : result) {
    if (const DbxValue* v = item.Find(key)) return v;
  }
  return nullptr;
}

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
  jsonInput_ = nullptr;
  ownedJsonInput_.reset();
  inputSet_ = true;
}

void TDBXValue::SetJSONValue(TJSONValue* value, bool instanceOwner) {
  input_.clear();
  jsonInput_ = value;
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

void TDBXValue::SetNull() {
  input_.clear();
  jsonInput_ = nullptr;
  ownedJsonInput_.reset();
  inputSet_ = true;
}

bool TDBXValue::IsNull() const {
  return !output_ || output_->kind == RowField::Kind::Null;
}

std::string TDBXValue::GetWideString() const {
  if (completed_) return completedString_;
  if (IsNull()) return {};
  return DecodeStringField(*output_);
}

bool TDBXValue::GetBoolean() const {
  if (IsNull()) throw ProtocolError("The server sent no value where a Boolean was expected");
  return DecodeBooleanField(*output_);
}

TJSONValue* TDBXValue::GetJSONValue(bool instanceOwner) {
  if (IsNull()) return nullptr;
  std::unique_ptr<TJSONValue> value = TJSONValue::ParseJSONValue(DecodeJsonField(*output_));
  if (!instanceOwner) return value.release();
  ownedJsonOutput_ = std::move(value);
  return ownedJsonOutput_.get();
}

// ---- TDBXCommand ----------------------------------------------------------------------------

TDBXCommand::~TDBXCommand() {
  if (handle_) {
    if (auto session = session_.lock()) session->CommandClosed(*handle_);
  }
}

std::shared_ptr<Session> TDBXCommand::LiveSession() const {
  auto session = session_.lock();
  if (!session) throw UsageError("The command's connection has been closed");
  return session;
}

TDBXParameter& TDBXCommand::Parameters(std::size_t ordinal) {
  if (ordinal >= parameters_.size()) {
    if (handle_) {
      throw UsageError("The server method " + Text + " has no parameter " +
                       std::to_string(ordinal));
    }
    parameters_.resize(ordinal + 1);
  }
  return parameters_[ordinal];
}

void TDBXCommand::PrepareOnServer(Session& session) {
  const Bytes prepare = MethodRequest("prepare", [&](DbxStreamWriter& w) {
    w.Int(-1);  // a new command
    w.Bool(false);
    w.String(CommandType);
    w.String(Text);
  });
  const DbxArray result = session.Call(prepare);

  const DbxValue* handle = FindInResult(result, "handle");
  if (!handle || !handle->AsArray())
    throw ProtocolError("The server's prepare reply has no handle");
  handle_ = IntAt(*handle->AsArray(), 0, "command handle");
  session.CommandPrepared(*handle_);

  std::vector<TDBXParameter> declared;
  if (const DbxValue* params = FindInResult(result, "parameters"); params && params->AsArray()) {
    const DbxArray& list = *params->AsArray();
    // [count, [dataType, subType, direction, precision, scale, "name", ...], ...]
    for (std::size_t i = 1; i < list.size(); ++i) {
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
  if (parameters_.size() > declared.size()) {
    throw UsageError("The server method " + Text + " takes " + std::to_string(declared.size()) +
                     " parameters, but a value was set for parameter " +
                     std::to_string(parameters_.size() - 1));
  }
  for (std::size_t i = 0; i < parameters_.size(); ++i)
    declared[i].Value = std::move(parameters_[i].Value);
  parameters_ = std::move(declared);
}

Bytes TDBXCommand::BuildInputRow() const {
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
  Bytes encoded(head.begin(), head.end());
  for (;;) {
    const Bytes moreBlob = MethodRequest("more_blob", [&](DbxStreamWriter& w) {
      w.Int(*handle_);
      w.Int(++blobCounter_);
      w.Int(0);  // row
      w.Int(static_cast<std::int64_t>(ordinal));
      w.Bool(true);
      w.Int(0);  // the parameter row
    });
    const DbxArray result = session.Call(moreBlob);
    const DbxValue* data = FindInResult(result, "data");
    if (!data || !data->AsRaw()) {
      throw ProtocolError("The server's reply to more_blob holds no data");
    }
    const DbxRaw& chunk = *data->AsRaw();
    if (encoded.size() + chunk.bytes.size() > kMaxBlobBytes) {
      throw ProtocolError("The server's reply for " + Text + " is larger than " +
                          std::to_string(kMaxBlobBytes >> 20) + " MiB");
    }
    encoded.insert(encoded.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (chunk.count <= 0) break;
    if (chunk.bytes.empty()) throw ProtocolError("The server's more_blob reply made no progress");
  }
  return DecodeDbxString(encoded);
}

// Stores the reply row. Returns false when a long string came back from an unprepared run,
// which cannot be completed: the caller then prepares and runs the command again.
bool TDBXCommand::TakeResultRow(Session& session, ByteView row) {
  std::vector<RowField> fields = SplitRow(row);
  if (handle_ && fields.size() != parameters_.size()) {
    throw ProtocolError("The server returned " + std::to_string(fields.size()) + " values for " +
                        Text + ", which has " + std::to_string(parameters_.size()) + " parameters");
  }
  if (!handle_) {
    for (const RowField& f : fields) {
      if (f.kind == RowField::Kind::Partial) return false;
    }
    if (parameters_.size() < fields.size()) parameters_.resize(fields.size());
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TDBXParameter& p = parameters_[i];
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
  for (TDBXParameter& p : parameters_) {
    p.Value.output_.reset();
    p.Value.completed_ = false;
    p.Value.completedString_.clear();
    p.Value.ownedJsonOutput_.reset();
  }
  // A command with parameters needs the server's parameter list; one without runs at once.
  if (!handle_ && !parameters_.empty()) PrepareOnServer(*session);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const Bytes execute = MethodRequest("execute", [&](DbxStreamWriter& w) {
      w.ObjectStart();
      if (handle_) {
        w.Key("handle");
        w.ArrayStart();
        w.Int(*handle_);
        w.ArrayEnd();
        w.ObjectEnd();
        if (!parameters_.empty()) {
          w.ObjectStart();
          w.Key("data");
          w.Raw(BuildInputRow());
        }
      } else {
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
    const DbxArray result = session->Call(execute);
    const DbxValue* data = FindInResult(result, "data");
    if (!data) return;  // no out or return parameters
    if (!data->AsRaw()) throw ProtocolError("The server's reply for " + Text + " is malformed");
    if (TakeResultRow(*session, data->AsRaw()->bytes)) return;
    PrepareOnServer(*session);
  }
}

}  // namespace datasnap
