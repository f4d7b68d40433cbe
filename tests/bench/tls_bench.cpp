/*
 * Measures, on Linux, the round trips and times of the support server's GetClientNameList and
 * NotifyCallback calls, both directly and through an stunnel TLS tunnel pinned to a freshly made
 * certificate. PrintTlsRows starts a test support server and puts Stunnel in front of it. For each
 * operation and each road, it times a warmed connection on loopback, then times it again through a
 * DelayRelay that holds the server's bytes for 40 ms. Any exception ends in a single "not
 * measured" line from PrintTlsFigures. Stunnel and DelayRelay release their process, folder and
 * threads in their destructors.
 */
#include "tls_bench.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/socket.h"
#include "datasnap/sql_connection.h"
#include "datasnap/tls/tls.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"

// posix_spawnp passes this to stunnel4, so the child inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using datasnap::Millis;
using datasnap::Socket;

// A relay that holds every byte from the server for a fixed time before passing it on, as a
// long network path would. Whatever waits for the server pays that time once per round trip,
// so (time with the delay - time without) / delay counts the round trips of the whole stack.
class DelayRelay {
 public:
  // Listening on port 0 lets the system choose a free port. The accept thread starts in the body,
  // after every member, connections_ included, has been constructed.
  DelayRelay(std::uint16_t target, Millis delay)
      : listener_(Socket::Listen("127.0.0.1", 0)), target_(target), delay_(delay) {
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees stop_ within one 100 ms accept timeout. thread_ is joined first because only Run adds
  // to connections_, so the vector no longer changes once it has ended.
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_)
      t.join();
  }
  std::uint16_t Port() const { return listener_.LocalPort(); }

 private:
  void Run() {
    while (!stop_) {
      // A timed-out Accept yields a socket that is not open, so the loop returns to its stop_
      // check. The shared_ptr lets the connection thread own the client for as long as it runs.
      auto client = std::make_shared<Socket>(listener_.Accept(100ms));
      if (!client->IsOpen()) continue;
      // Each connection on its own, so that one that closes slowly delays no other.
      connections_.emplace_back([this, client] {
        try {
          // A failed connect throws; the exception is swallowed, which ends only this connection's
          // thread and closes the client socket.
          Socket server = Socket::Connect("127.0.0.1", target_, 5s);
          Serve(*client, server);
        } catch (const std::exception&) {
        }
      });
    }
  }

  // Three threads share the queue. "up" forwards at once, "down" stamps each chunk with arrival
  // time plus delay, and this thread sends each chunk when it falls due. Because chunks are
  // stamped on arrival, two chunks arriving 10 ms apart leave at 40 and 50 ms, not 40 and 90.
  void Serve(Socket& client, Socket& server) {
    struct Chunk {
      Clock::time_point due;
      std::vector<std::uint8_t> bytes;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    bool serverDone = false;
    std::thread up([&] {  // client to server, at once
      std::uint8_t buffer[65536];
      try {
        while (std::size_t n = client.Receive(buffer, 60s))
          server.SendAll({buffer, n}, 60s);
      } catch (const std::exception&) {
      }
      // Passes the client's end of stream on to the server, so the server sees the end of the
      // request.
      server.Shutdown();
    });
    std::thread down([&] {  // server to client, after the delay
      std::uint8_t buffer[65536];
      try {
        while (std::size_t n = server.Receive(buffer, 60s)) {
          std::lock_guard lock(mutex);
          queue.push_back({Clock::now() + delay_, {buffer, buffer + n}});
          changed.notify_one();
        }
      } catch (const std::exception&) {
      }
      // Set under the lock after the last push, so the loop below still sends every queued chunk
      // before it stops.
      std::lock_guard lock(mutex);
      serverDone = true;
      changed.notify_one();
    });
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !queue.empty() || serverDone; });
      // An empty queue here means serverDone is set and everything has been sent.
      if (queue.empty()) break;
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      // Unlocked before sleeping, so "down" can keep queuing while this chunk waits for its due
      // time.
      lock.unlock();
      std::this_thread::sleep_until(chunk.due);
      try {
        client.SendAll(chunk.bytes, 60s);
      } catch (const std::exception&) {
        break;
      }
    }
    // Both sockets are shut down before the joins, so that each peer sees the end of its stream.
    client.Shutdown();
    server.Shutdown();
    up.join();
    down.join();
  }

  Socket listener_;
  std::uint16_t target_;
  Millis delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the relay's thread adds to it
};

// True only for exit status 0; all output of the command is discarded.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// stunnel with a self-made certificate for localhost in front of a port; stopped on destruction.
class Stunnel {
 public:
  // The folder name carries the process id. If openssl fails, ready_ stays false and pid_ stays 0,
  // and the destructor still removes the folder.
  explicit Stunnel(std::uint16_t target) : dir_(std::filesystem::temp_directory_path()) {
    dir_ /= "tendrion-tls-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
             "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
             d + "/key.pem -out " + d + "/cert.pem") ||
        !Run("openssl x509 -in " + d + "/cert.pem -outform DER -out " + d + "/cert.der")) {
      return;
    }
    pin_ = Sha256Hex(d + "/cert.der");
    {
      // Only the port number is kept; the socket closes at the end of the block, so stunnel can
      // bind the port.
      Socket probe = Socket::Listen("127.0.0.1", 0);  // a free port, given back at once
      port_ = probe.LocalPort();
    }
    // foreground keeps pid_ pointing at the stunnel process that SIGTERM stops. An empty pid
    // writes no pid file. TCP_NODELAY on both sides keeps small messages from waiting.
    std::ofstream(d + "/stunnel.conf")
        << "foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = "
           "r:TCP_NODELAY=1\n[bench]\nlibwrap = no\naccept = 127.0.0.1:"
        << port_ << "\nconnect = 127.0.0.1:" << target << "\ncert = " << d
        << "/cert.pem\nkey = " << d << "/key.pem\n";
    const std::string conf = d + "/stunnel.conf";
    const std::string log = d + "/stunnel.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout goes to the log and stderr is duplicated onto it, so the readiness message below can
    // be read from the file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>("stunnel4"), const_cast<char*>(conf.c_str()), nullptr};
    if (posix_spawnp(&pid_, "stunnel4", &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // Polls for up to 200 × 25 ms = 5 s; if the message never appears, ready_ stays false.
    for (int i = 0; pid_ != 0 && i < 200; ++i) {
      if (ReadFile(log).find("Configuration successful") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  // waitpid reaps the stopped child before the folder holding its log and keys is removed.
  ~Stunnel() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  const std::string& Pin() const { return pin_; }

 private:
  static std::string Sha256Hex(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const datasnap::Bytes der((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // An unreadable or empty file gives an empty pin, which PrintTlsRows treats as not measurable.
    return der.empty() ? std::string() : datasnap::HexOf(datasnap::Sha256Of(der));
  }

  std::filesystem::path dir_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::string pin_;
  bool ready_ = false;
};

const char* const kStaff = "[SD]Munkatárs Árvíztűrő 0";

// runs must be at least 1. The result is the element at index runs/2: for 21 runs that is the 11th
// fastest, for 5 runs the 3rd.
double MedianMs(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Road {
  const char* name;
  std::uint16_t port;
  std::string pin;  // empty: no TLS
};

// port is given separately from road.port, so the same road can be reached through the relay while
// keeping its pin; TLS is on only when the pin is non-empty.
void Configure(datasnap::TSQLConnection& connection, const Road& road, std::uint16_t port) {
  tendrion::InitSupportServerConnection(connection);
  tendrion::SetSupportServer(connection, "localhost", port);
  tendrion::SetServerTls(connection, !road.pin.empty(), road.pin);
}

void List(datasnap::TSQLConnection& c) {
  (void)tendrion::FetchClientNameList(c);
}
void Notify(datasnap::TSQLConnection& c) {
  tendrion::SendSupportRequest(c, {kStaff, "123 456 789", "pw", ""});
}

void PrintTlsRows();

}  // namespace

void PrintTlsFigures() {
  try {
    PrintTlsRows();
  } catch (const std::exception& e) {
    std::printf("\nTLS tunnel: not measured: %s\n", e.what());
  }
}

namespace {

void PrintTlsRows() {
  support_server::ServerConfig config;
  config.staffList = std::string(kStaff) + "\r\n[HM]Béta\r\n";
  // Registers an entry for kStaff, the name that Notify sends its request for.
  config.callbacks[kStaff] = {};
  support_server::TestSupportServer server(config);
  Stunnel stunnel(server.Port());
  // An empty pin would turn TLS off, so that case is reported as well.
  if (!stunnel.Ready() || stunnel.Pin().empty()) {
    std::printf("\nTLS tunnel: not measured (needs stunnel4 and openssl)\n");
    return;
  }
  const std::vector<Road> roads = {{"without TLS", server.Port(), {}},
                                   {"with TLS (pinned)", stunnel.Port(), stunnel.Pin()}};
  constexpr Millis kDelay = 40ms;
  std::printf("\nTLS tunnel (stunnel in front of the test server, localhost)\n");
  std::printf("  %-36s %10s %10s %14s\n", "", "round trips", "loopback", "40 ms per trip");
  for (auto [opName, op] : {std::pair{"GetClientNameList", &List}, {"NotifyCallback", &Notify}}) {
    for (const Road& road : roads) {
      datasnap::TSQLConnection direct;
      Configure(direct, road, road.port);
      op(direct);  // warm up: the first connection pays for name resolution
      const double fast = MedianMs(21, [&] { op(direct); });
      // A fresh relay for each road; it is destroyed, and its threads joined, at the end of the
      // iteration.
      DelayRelay relay(road.port, kDelay);
      datasnap::TSQLConnection slow;
      Configure(slow, road, relay.Port());
      const double delayed = MedianMs(5, [&] { op(slow); });
      // Example: fast 1.2 ms and delayed 161.2 ms give (161.2 − 1.2) / 40 = 4 round trips. The
      // printout rounds this to a whole number.
      const double trips = (delayed - fast) / static_cast<double>(kDelay.count());
      std::printf("  %-17s %-18s %10.0f %8.2f ms %11.0f ms\n", opName, road.name, trips, fast,
                  delayed);
    }
  }
  std::printf(
      "  (round trips: the whole open-call-close, counted from the time the 40 ms\n"
      "   delay adds; the DataSnap exchange alone needs the same number either way)\n");
}

}  // namespace
