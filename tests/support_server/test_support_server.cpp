/*
 * Runs a loopback-only test server. The constructor checks the config, opens the listener and
 * starts an accept thread, and each accepted socket that is not refused gets its own worker thread
 * running a ServerSession. All sessions share one ServerState, which guards the config, the
 * records and the attached sockets with one mutex, so a test can change the staff list, callbacks
 * or fault while connections run. Stop marks the state stopping, shuts down attached sockets, then
 * joins the accept thread and every worker before closing the listener; the destructor calls it,
 * and a second call returns at once.
 */
#include "support_server/test_support_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "support_server/server_session.h"

namespace support_server {
namespace {

// The accept timeout, so the loop rechecks Stopping at least this often; it is also the pause
// after a failed accept.
constexpr datasnap::Millis kAcceptSlice{100};

void RequireLoopback(const std::string& host) {
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    throw datasnap::UsageError(
        "The test support server listens on loopback only (127.0.0.1, "
        "localhost or ::1), not on \"" +
        host + "\"");
  }
}

}  // namespace

// ---- ServerState -------------------------------------------------------------------------

ServerConfig ServerState::Snapshot() const {
  // Returns a copy taken under the lock, so a session keeps the settings it started with even if
  // the config changes later.
  std::lock_guard lock(mutex_);
  return config_;
}

void ServerState::SetStaffList(std::string list) {
  std::lock_guard lock(mutex_);
  config_.staffList = std::move(list);
}

void ServerState::SetCallback(const std::string& clientId, CallbackAnswer answer) {
  std::lock_guard lock(mutex_);
  config_.callbacks[clientId] = std::move(answer);
}

void ServerState::SetFault(Fault fault) {
  std::lock_guard lock(mutex_);
  config_.fault = fault;
}

Fault ServerState::CurrentFault() const {
  std::lock_guard lock(mutex_);
  return config_.fault;
}

std::string ServerState::StaffList() const {
  std::lock_guard lock(mutex_);
  return config_.staffList;
}

void ServerState::RemoveStaffMember(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Drops every line that is exactly the name; the others keep their line ends.
  const std::string& list = config_.staffList;
  std::string kept;
  std::size_t pos = 0;
  // Example: "ann\r\nbob\ncarl" without "bob" gives "ann\r\ncarl": "ann\r\n" compares as "ann" and
  // is kept whole, "bob\n" is dropped, and the last line has no '\n' at all.
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    end = end == std::string::npos ? list.size() : end + 1;
    std::string_view line(list.data() + pos, end - pos);
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text != name) kept += line;
    pos = end;
  }
  config_.staffList = std::move(kept);
}

std::optional<CallbackAnswer> ServerState::Callback(const std::string& clientId) const {
  std::lock_guard lock(mutex_);
  auto found = config_.callbacks.find(clientId);
  if (found == config_.callbacks.end()) return std::nullopt;
  return found->second;
}

void ServerState::Record(ReceivedRequest request) {
  // onRequest is copied under the lock but called after it is released, so a callback that calls
  // back into this ServerState does not deadlock on mutex_.
  std::function<void(const ReceivedRequest&)> onRequest;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    onRequest = config_.onRequest;
  }
  if (onRequest) onRequest(request);
}

std::vector<ReceivedRequest> ServerState::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ServerState::RecordTranscript(std::string bytes) {
  std::lock_guard lock(mutex_);
  transcripts_.push_back(std::move(bytes));
}

std::vector<std::string> ServerState::Transcripts() const {
  std::lock_guard lock(mutex_);
  return transcripts_;
}

void ServerState::ClearRecords() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  transcripts_.clear();
}

bool ServerState::Attach(datasnap::Socket& socket) {
  std::lock_guard lock(mutex_);
  // Once StopAll has run, a late session gets false instead of blocking on a socket that nobody
  // will shut down.
  if (stopping_) return false;
  attached_.push_back(&socket);
  return true;
}

void ServerState::Detach(datasnap::Socket& socket) {
  std::lock_guard lock(mutex_);
  std::erase(attached_, &socket);
}

void ServerState::StopAll() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Detach waits on the same mutex, so no socket leaves the list while this loop shuts them down.
  for (datasnap::Socket* socket : attached_)
    socket->Shutdown();
}

bool ServerState::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// ---- TestSupportServer -------------------------------------------------------------------

struct TestSupportServer::Impl {
  // The worker thread sets done as its last step; JoinFinished reads it so that it joins only
  // threads that have finished.
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  explicit Impl(ServerConfig config) : state(std::move(config)) {}
  void AcceptLoop() noexcept;
  void StartSession(datasnap::Socket socket);
  void JoinFinished();

  ServerState state;
  datasnap::Socket listener;
  std::thread acceptThread;
  std::list<Worker> workers;  // the accept thread's alone until Stop has joined it
  std::mutex stopMutex;
  bool stopped = false;
};

void TestSupportServer::Impl::AcceptLoop() noexcept {
  // Stopping is rechecked after each accept slice, so the loop ends within about kAcceptSlice of
  // StopAll.
  while (!state.Stopping()) {
    datasnap::Socket socket;
    try {
      socket = listener.Accept(kAcceptSlice);
    } catch (const std::exception&) {
      // Out of handles, say: wait and try again rather than stop serving.
      std::this_thread::sleep_for(kAcceptSlice);
      continue;
    }
    // Joining on every pass, including passes where no client arrived, keeps finished threads from
    // piling up in workers.
    JoinFinished();
    if (!socket.IsOpen()) continue;
    // connections goes up before the Refuse check, so refused connections are counted too.
    ++state.connections;
    if (state.CurrentFault() == Fault::Refuse) {
      socket.Close();
      continue;
    }
    StartSession(std::move(socket));
  }
}

void TestSupportServer::Impl::StartSession(datasnap::Socket socket) {
  ++state.openConnections;
  // A std::list keeps each Worker at a fixed address while others are added and erased, which the
  // &worker capture below needs.
  Worker& worker = workers.emplace_back();
  try {
    // this and worker are held by reference; that holds because Stop joins every worker before
    // Impl is destroyed.
    worker.thread = std::thread([this, &worker, socket = std::move(socket)]() mutable {
      ServerSession(std::move(socket), state).Run();
      worker.done = true;
    });
  } catch (const std::exception&) {
    // No thread for it: the socket went with the failed lambda and is closed.
    workers.pop_back();
    --state.openConnections;
  }
}

void TestSupportServer::Impl::JoinFinished() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

TestSupportServer::TestSupportServer(ServerConfig config) {
  RequireLoopback(config.host);
  if (config.blobChunk == 0) {
    throw datasnap::UsageError("The test support server needs a more_blob chunk of 1 byte or more");
  }
  // The filter is created only to make CreateCipherFilter check the key, and is then discarded.
  if (config.useBlowfish) {
    // A key the cipher refuses fails here rather than on every connection.
    (void)datasnap::CipherFilters::CreateCipherFilter(datasnap::CipherFilters::kBlowfish,
                                                      config.key);
  }
  // host and port are copied out before config is moved into Impl.
  std::string host = config.host;
  std::uint16_t port = config.port;
  impl_ = std::make_unique<Impl>(std::move(config));
  impl_->listener = datasnap::Socket::Listen(host, port);
  port_ = impl_->listener.LocalPort();
  // The thread holds a raw Impl pointer; Stop, which the destructor calls, joins it before impl_
  // is freed.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

TestSupportServer::~TestSupportServer() {
  Stop();
}

void TestSupportServer::Stop() {
  // Concurrent Stop calls wait here for the first one to finish; later calls see stopped and
  // return.
  std::lock_guard lock(impl_->stopMutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // StopAll comes first so that sessions blocked on their sockets wake up and the joins below can
  // finish.
  impl_->state.StopAll();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  // Once the accept thread is joined, no other thread touches workers, so it can be walked without
  // a lock.
  for (Impl::Worker& worker : impl_->workers)
    worker.thread.join();
  impl_->workers.clear();
  impl_->listener.Close();
}

void TestSupportServer::SetStaffList(std::string list) {
  impl_->state.SetStaffList(std::move(list));
}

void TestSupportServer::SetCallback(const std::string& clientId, CallbackAnswer answer) {
  impl_->state.SetCallback(clientId, std::move(answer));
}

void TestSupportServer::SetFault(Fault fault) {
  impl_->state.SetFault(fault);
}

std::vector<std::string> TestSupportServer::Transcripts() const {
  return impl_->state.Transcripts();
}

std::vector<ReceivedRequest> TestSupportServer::Requests() const {
  return impl_->state.Requests();
}

int TestSupportServer::RoundTrips() const {
  return impl_->state.roundTrips;
}

int TestSupportServer::Connections() const {
  return impl_->state.connections;
}

int TestSupportServer::HeldBytes() const {
  return impl_->state.heldBytes;
}

int TestSupportServer::OpenConnections() const {
  return impl_->state.openConnections;
}

void TestSupportServer::ClearRecords() {
  impl_->state.ClearRecords();
  // openConnections is left alone here; only these three counters are reset.
  impl_->state.roundTrips = 0;
  impl_->state.heldBytes = 0;
  impl_->state.connections = 0;
}

}  // namespace support_server
