/*
 * Runs one DataSnap session as a strict exchange of a request and then its reply over a filtered
 * channel. Open connects, with TLS when it is set, under one connect deadline and passes the
 * channel to Start, which runs the filter handshake and the "connect" method before returning the
 * session. Call sends through Send and reads exactly one reply through ReadReply, each step with a
 * fresh reply deadline; Post queues messages that get no reply in outbox_, and they go out ahead
 * of the next write. A failed read or write sets broken_, after which EnsureUsable refuses further
 * requests. End, which the destructor also runs, posts command_close for the handles still open
 * and a disconnect, writes them, then closes the channel.
 */
#include "session.h"

#include "errors.h"
#include "socket_text.h"
#include "utf.h"

namespace datasnap {

namespace {

// The messages that get no reply take one number.
Bytes NoReplyRequest(const char* method, std::int64_t argument) {
  // Builds {"method":method,"params":[argument]}.
  return MethodRequest(method, [&](DbxStreamWriter& w) { w.Int(argument); });
}

// Sets name and code only when the error holds them with the right type; otherwise the caller's
// values stay as they are.
std::string ErrorText(const DbxValue& error, std::string& name, int& code) {
  std::string message = "The server reported an error without a description";
  if (const DbxValue* v = error.Find("name"); v && v->AsString()) name = *v->AsString();
  if (const DbxValue* v = error.Find("code"); v && v->AsInt()) {
    code = static_cast<int>(*v->AsInt());
  }
  // An empty message keeps the default text.
  if (const DbxValue* v = error.Find("message"); v && v->AsString() && !v->AsString()->empty()) {
    message = ShownServerText(*v->AsString());
  }
  return message;
}

std::string Within(const char* which, Millis timeout) {
  // Gives text such as " within the connect time-out of " followed by the duration, appended to
  // time-out messages.
  return " within the " + std::string(which) + " time-out of " +
         socket_detail::DurationText(timeout);
}

}  // namespace

// reader_ is given the member channel_, which is declared earlier in the class and so has already
// been built from the moved channel.
Session::Session(FilterSocketChannel channel, std::string peer, const SessionOptions& options)
    : channel_(std::move(channel)),
      abort_(options.abort),
      reader_(channel_),
      peer_(std::move(peer)),
      replyTimeout_(options.replyTimeout) {}

Session::~Session() {
  // End returns at once if the session has already ended.
  End();
}

std::shared_ptr<Session> Session::Open(const SessionOptions& options) {
  // One deadline from the start of name resolution to the last byte of the connect reply, the
  // TLS handshake included.
  const Deadline deadline = DeadlineAfter(options.connectTimeout);
  const std::string within = Within("connect", options.connectTimeout);
  // A cancel that came before the call stops it before any network work starts.
  if (options.abort && options.abort->Aborted()) {
    throw ConnectionError("Cannot connect to " +
                          socket_detail::HostPort(options.host, options.port) +
                          ": the connection was cancelled");
  }
  Socket socket;
  try {
    socket = Socket::Connect(options.host, options.port, deadline);
  } catch (const TimeoutError& e) {
    // Socket::Connect's time-out text does not say how long was allowed, so it is added here.
    throw TimeoutError(e.what() + within);
  }
  if (!options.tls) {
    return Start(FilterSocketChannel(std::move(socket), options.replyTimeout), options, deadline);
  }
  std::unique_ptr<ByteStream> tunnel;
  try {
    tunnel = StartTls(std::make_unique<SocketStream>(std::move(socket)), *options.tls, deadline);
  } catch (const TimeoutError&) {
    // The handshake's own time-out text is replaced by one that names the host, the step and the
    // allowance.
    throw TimeoutError("Cannot connect to " + socket_detail::HostPort(options.host, options.port) +
                       ": the server did not complete the TLS handshake" + within);
  }
  return Start(
      FilterSocketChannel(std::move(tunnel), socket_detail::HostPort(options.host, options.port),
                          options.replyTimeout),
      options, deadline);
}

std::shared_ptr<Session> Session::OpenOver(FilterSocketChannel channel,
                                           const SessionOptions& options) {
  // The connect deadline starts here and covers the handshake and the connect exchange.
  return Start(std::move(channel), options, DeadlineAfter(options.connectTimeout));
}

std::shared_ptr<Session> Session::Start(FilterSocketChannel channel, const SessionOptions& options,
                                        Deadline deadline) {
  const std::string target =
      "Cannot connect to " + socket_detail::HostPort(options.host, options.port);
  const std::string within = Within("connect", options.connectTimeout);
  std::string peer = socket_detail::HostPort(options.host, options.port);
  // Plain new, because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<Session> session(new Session(std::move(channel), std::move(peer), options));
  // From here an abort ends whatever the session waits for; End detaches before the channel
  // closes.
  if (session->abort_) {
    session->abort_->Attach([raw = session.get()] { raw->channel_.Shutdown(); });
  }
  // One deadline for both the filter handshake and the connect reply.
  session->channel_.SetDeadline(deadline);
  // Until the handshake has succeeded nothing more may be written: no goodbye in clear text
  // after a refused filter answer.
  session->broken_ = true;
  try {
    session->channel_.ClientHandshake(options.requiredFilters);
  } catch (const TimeoutError&) {
    throw TimeoutError(target + ": the server did not complete the transport filter handshake" +
                       within);
  }
  session->broken_ = false;
  // The handshake counts as a round trip; Send counts the connect request.
  ++session->roundTrips_;

  // The connect parameters are one object mapping each property name to its string value.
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
    session->Send(connect);
    result = session->ReadReply("the connect request");
  } catch (const TimeoutError&) {
    throw TimeoutError(target + ": the server did not answer the connect request" + within);
  } catch (const UnreadableError& e) {
    // Right after the filter was agreed, a reply that does not decrypt or parse is what a
    // server keyed differently sends.
    if (!session->channel_.Filtered()) throw;
    throw UnreadableError("The answer of the server at " + session->peer_ +
                          " to the connect request cannot be read (" + e.what() +
                          "). The transport key may not match the server's.");
  }
  // [connectionHandle, productName, protocolVersion?]
  if (result.size() < 2 || !result[0].AsInt() || !result[1].AsString()) {
    // Marked broken so that End, run as the session is dropped, sends no disconnect.
    session->broken_ = true;
    throw ProtocolError("The server at " + session->peer_ +
                        " answered the connect request in an unexpected form");
  }
  return session;
}

void Session::EnsureUsable() const {
  // A closed session gives UsageError, which is tested before the ConnectionError for a broken
  // one.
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
    // After any read failure the position in the stream is unknown, so the session cannot be used
    // again.
    broken_ = true;
    throw;
  }
}

void Session::Send(const Bytes& request) {
  EnsureUsable();
  try {
    // The strictly alternating protocol leaves nothing to read before a request: whatever
    // waits is an answer nobody asked for.
    if (reader_.Buffered() > 0 || channel_.InputPending()) {
      throw ProtocolError("The server at " + peer_ + " sent an answer that no request asked for");
    }
    if (outbox_.empty()) {
      channel_.Write(request);
    } else {
      // Queued messages go ahead of the request in the same write.
      outbox_.insert(outbox_.end(), request.begin(), request.end());
      channel_.Write(outbox_);
      outbox_.clear();
    }
  } catch (...) {
    broken_ = true;
    throw;
  }
  // Counted only after the write has succeeded.
  ++roundTrips_;
}

DbxArray Session::ReadReply(std::string_view what) {
  DbxMessage reply = ReadMessage();
  // A server error leaves broken_ unset, so the session stays usable after the ServerError.
  if (reply.key == "error") {
    std::string name;
    int code = 0;
    const DbxValue* body = reply.Find("error");
    std::string message =
        body ? ErrorText(*body, name, code) : "The server reported an error without a description";
    throw ServerError(std::move(name), code, message);
  }
  const DbxValue* result = reply.Find("result");
  if (reply.key != "result" || !result || !result->AsArray()) {
    broken_ = true;
    throw ProtocolError("The server at " + peer_ + " sent something other than an answer to " +
                        std::string(what) + " (a \"" + ShownServerText(reply.key) + "\" message)");
  }
  // A second answer in the same piece of data cannot belong to any request.
  if (reader_.Buffered() > 0 || channel_.InputPending()) {
    broken_ = true;
    throw ProtocolError("The server at " + peer_ + " sent more than one answer to " +
                        std::string(what));
  }
  return *result->AsArray();
}

DbxArray Session::Call(const Bytes& request, std::string_view what) {
  const std::string within = Within("reply", replyTimeout_);
  // The first deadline covers only the sending of the request.
  channel_.SetDeadline(DeadlineAfter(replyTimeout_));
  try {
    Send(request);
  } catch (const TimeoutError&) {
    throw TimeoutError("The server at " + peer_ + " did not take " + std::string(what) + within);
  }
  // Reset after the last byte is sent, so the reply's time-out starts from there.
  channel_.SetDeadline(DeadlineAfter(replyTimeout_));
  try {
    return ReadReply(what);
  } catch (const TimeoutError&) {
    throw TimeoutError("The server at " + peer_ + " did not send its whole answer to " +
                       std::string(what) + within);
  }
}

void Session::Post(Bytes message) {
  // Nothing is written here; Send or End writes it later.
  outbox_.insert(outbox_.end(), message.begin(), message.end());
}

void Session::CommandClosed(std::int64_t handle) {
  // A handle that was never prepared or is already closed erases nothing, so command_close is
  // never sent for it, nor sent twice.
  if (ended_ || broken_ || openHandles_.erase(handle) == 0) return;
  Post(NoReplyRequest("command_close", handle));
}

void Session::End() noexcept {
  // Runs once; later calls, including the destructor's, do nothing.
  if (ended_) return;
  ended_ = true;
  if (!broken_) {
    try {
      // Every command_close and then the disconnect go out in a single write.
      for (std::int64_t handle : openHandles_)
        Post(NoReplyRequest("command_close", handle));
      Post(NoReplyRequest("disconnect", 0));
      // Its own deadline, so a server that stops reading holds up End for no longer than the reply
      // time-out.
      channel_.SetDeadline(DeadlineAfter(replyTimeout_));
      channel_.Write(outbox_);  // the goodbye needs no answer
    } catch (...) {
      // The server may be gone already; there is nothing left to tell it.
    }
  }
  openHandles_.clear();
  outbox_.clear();
  // Detached before Close, so the abort callback cannot shut down a channel that is being closed.
  if (abort_) abort_->Detach();
  channel_.Close();
}

}  // namespace datasnap
