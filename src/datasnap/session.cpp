#include "session.h"

#include "errors.h"

namespace datasnap {

namespace {

// The messages that get no reply take one number.
Bytes NoReplyRequest(const char* method, std::int64_t argument) {
  return MethodRequest(method, [&](DbxStreamWriter& w) { w.Int(argument); });
}

std::string ErrorText(const DbxValue& error, std::string& name, int& code) {
  std::string message = "The server reported an error";
  if (const DbxValue* v = error.Find("name"); v && v->AsString()) name = *v->AsString();
  if (const DbxValue* v = error.Find("code"); v && v->AsInt()) {
    code = static_cast<int>(*v->AsInt());
  }
  if (const DbxValue* v = error.Find("message"); v && v->AsString()) message = *v->AsString();
  return message;
}

}  // namespace

Session::Session(FilterSocketChannel channel, std::string peer)
    : channel_(std::move(channel)), reader_(channel_), peer_(std::move(peer)) {}

Session::~Session() {
  End();
}

std::shared_ptr<Session> Session::Open(const SessionOptions& options) {
  const Deadline connectDeadline = std::chrono::steady_clock::now() + options.connectTimeout;
  Socket socket = Socket::Connect(options.host, options.port, options.connectTimeout);
  std::string peer = socket.PeerName();
  std::shared_ptr<Session> session;
  if (options.tls) {
    std::unique_ptr<ByteStream> tunnel =
        StartTls(std::make_unique<SocketStream>(std::move(socket)), *options.tls, connectDeadline);
    session.reset(
        new Session(FilterSocketChannel(std::move(tunnel), peer, options.replyTimeout), peer));
  } else {
    session.reset(
        new Session(FilterSocketChannel(std::move(socket), options.replyTimeout), std::move(peer)));
  }
  session->channel_.ClientHandshake(options.requiredFilters);
  ++session->roundTrips_;

  const Bytes connect = MethodRequest("connect", [&](DbxStreamWriter& w) {
    w.ObjectStart();
    for (const auto& [name, value] : options.connectProperties) {
      w.Key(name);
      w.String(value);
    }
    w.ObjectEnd();
  });
  DbxArray result;
  try {
    result = session->Call(connect);
  } catch (const ServerError&) {
    throw;
  } catch (const DataSnapError& e) {
    // A server keyed differently cannot read our first frame and drops us, or answers with
    // bytes we cannot read; say so, since the bare symptom does not point at the key.
    if (!session->channel_.Filtered()) throw;
    const std::string hint =
        std::string(e.what()) + ". The transport key may not match the server's.";
    if (dynamic_cast<const ConnectionError*>(&e)) throw ConnectionError(hint);
    throw ProtocolError(hint);
  }
  // [connectionHandle, productName, protocolVersion?]
  if (result.size() < 2 || !result[0].AsInt() || !result[1].AsString()) {
    session->broken_ = true;
    throw ProtocolError("The server at " + session->peer_ +
                        " answered the connect request in an unexpected form");
  }
  return session;
}

void Session::EnsureUsable() const {
  if (ended_) throw UsageError("The connection to " + peer_ + " has been closed");
  if (broken_) {
    throw ConnectionError("The connection to " + peer_ +
                          " failed earlier and cannot be used any more");
  }
}

DbxMessage Session::ReadMessage() {
  try {
    return reader_.ReadMessage();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

DbxArray Session::Call(const Bytes& request) {
  EnsureUsable();
  try {
    if (outbox_.empty()) {
      channel_.Write(request);
    } else {
      outbox_.insert(outbox_.end(), request.begin(), request.end());
      channel_.Write(outbox_);
      outbox_.clear();
    }
  } catch (...) {
    broken_ = true;
    throw;
  }
  ++roundTrips_;
  DbxMessage reply = ReadMessage();
  if (reply.key == "error") {
    std::string name;
    int code = 0;
    const DbxValue* body = reply.Find("error");
    std::string message = body ? ErrorText(*body, name, code) : "The server reported an error";
    throw ServerError(std::move(name), code, message);
  }
  const DbxValue* result = reply.Find("result");
  if (reply.key != "result" || !result || !result->AsArray()) {
    broken_ = true;
    throw ProtocolError("The server at " + peer_ + " sent an unexpected message (\"" + reply.key +
                        "\") instead of a result");
  }
  return *result->AsArray();
}

DbxMessage Session::ReadFollowUp() {
  EnsureUsable();
  return ReadMessage();
}

void Session::Post(Bytes message) {
  outbox_.insert(outbox_.end(), message.begin(), message.end());
}

void Session::CommandClosed(std::int64_t handle) {
  if (ended_ || broken_ || openHandles_.erase(handle) == 0) return;
  Post(NoReplyRequest("command_close", handle));
}

void Session::End() noexcept {
  if (ended_) return;
  ended_ = true;
  if (!broken_) {
    try {
      for (std::int64_t handle : openHandles_)
        Post(NoReplyRequest("command_close", handle));
      Post(NoReplyRequest("disconnect", 0));
      channel_.Write(outbox_);  // the goodbye needs no answer
    } catch (...) {
      // The server may be gone already; there is nothing left to tell it.
    }
  }
  openHandles_.clear();
  outbox_.clear();
  channel_.Close();
}

}  // namespace datasnap
