// The server side of one DataSnap connection, and the state that the connections of one test
// support server share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasnap/dbx_stream.h"
#include "datasnap/filter_channel.h"
#include "datasnap/socket.h"
#include "support_server/test_support_server.h"

namespace support_server {

// A JSON string literal; UTF-8 stays as it is, quotes, backslashes and control characters are
// escaped. Used for the records, which people and tests read.
[[nodiscard]] std::string JsonQuote(std::string_view utf8);

// A message value written back as JSON-like text for asserts; a raw block becomes
// [N,<hex of its bytes>].
[[nodiscard]] std::string DbxValueText(const datasnap::DbxValue& value);

// What the server and its connections share. Thread-safe.
class ServerState {
 public:
  explicit ServerState(ServerConfig config) : config_(std::move(config)) {}

  // The settings a new connection runs with.
  [[nodiscard]] ServerConfig Snapshot() const;
  void SetStaffList(std::string list);
  void SetCallback(const std::string& clientId, CallbackAnswer answer);
  void SetFault(Fault fault);
  [[nodiscard]] Fault CurrentFault() const;

  // The staff list and the callbacks are looked up at every request, so that a deletion on
  // one connection shows on the next.
  [[nodiscard]] std::string StaffList() const;
  void RemoveStaffMember(const std::string& name);
  [[nodiscard]] std::optional<CallbackAnswer> Callback(const std::string& clientId) const;

  void Record(ReceivedRequest request);
  // The clear bytes one connection received after the filter handshake, in order.
  void RecordTranscript(std::string bytes);
  [[nodiscard]] std::vector<std::string> Transcripts() const;
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  void ClearRecords();

  // A connection attaches its socket while it may block on it, so that StopAll can wake it.
  // Returns false once the server is stopping.
  [[nodiscard]] bool Attach(datasnap::Socket& socket);
  void Detach(datasnap::Socket& socket);
  void StopAll();
  [[nodiscard]] bool Stopping() const;

  std::atomic<int> roundTrips{0};
  std::atomic<int> connections{0};
  std::atomic<int> openConnections{0};
  std::atomic<int> heldBytes{0};

 private:
  mutable std::mutex mutex_;
  ServerConfig config_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::string> transcripts_;
  std::vector<datasnap::Socket*> attached_;  // not owned
  bool stopping_ = false;
};

// One accepted connection. Run serves it on the calling thread until the client leaves, the
// protocol breaks or the server stops; it never throws.
class ServerSession {
 public:
  ServerSession(datasnap::Socket socket, ServerState& state);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  void Run() noexcept;

 private:
  struct MethodDef;
  // A string that did not fit into the reply row: the client fetches the rest with more_blob.
  struct PendingBlob {
    std::int64_t ordinal = 0;
    datasnap::Bytes encoded;
    std::size_t sent = 0;
  };
  struct Command {
    const MethodDef* method = nullptr;
    std::optional<PendingBlob> blob;
  };
  // Marks that the reader received new bytes, which makes the next reply a round trip.
  class CountingSource final : public datasnap::ByteSource {
   public:
    CountingSource(datasnap::FilterSocketChannel& channel, bool& fresh, std::string& transcript)
        : channel_(channel), fresh_(fresh), transcript_(transcript) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override;

   private:
    datasnap::FilterSocketChannel& channel_;
    bool& fresh_;
    std::string& transcript_;
  };

  // The bytes of one answer: each element is one write (one frame when filtered).
  struct Reply {
    std::vector<datasnap::Bytes> writes;
    bool raw = false;        // past the filters, straight to the socket
    bool holdAfter = false;  // then keep the connection without answering anything
    static Reply Of(datasnap::Bytes bytes);
  };

  [[nodiscard]] static const MethodDef* FindMethod(std::string_view text);
  // Throws the error the stock server answers for an unknown type or method.
  [[nodiscard]] static const MethodDef* LookUpServerMethod(const std::string& type,
                                                           const std::string& text);

  void Serve();
  // Handles one request; false ends the session.
  [[nodiscard]] bool Handle(const datasnap::DbxMessage& message);
  // Sends an answer; false ends the session.
  [[nodiscard]] bool Deliver(const Reply& reply);
  [[nodiscard]] Reply Connect();
  [[nodiscard]] Reply Prepare(const datasnap::DbxArray& params, ReceivedRequest& record);
  [[nodiscard]] Reply Execute(const datasnap::DbxArray& params, ReceivedRequest& record);
  [[nodiscard]] Reply ExecuteMethod(const MethodDef& method, const datasnap::DbxRaw* row,
                                    Command* command, ReceivedRequest& record);
  // The reply row of a server method (nullopt: no out or return parameters). command is null
  // for an unprepared execute.
  [[nodiscard]] std::optional<datasnap::Bytes> RunMethod(
      const MethodDef& method, const std::vector<std::optional<std::string>>& inputs,
      Command* command);
  [[nodiscard]] Reply MoreBlob(const datasnap::DbxArray& params, ReceivedRequest& record);
  [[nodiscard]] Reply GetDatabase();
  // Reads and drops whatever comes until the client leaves, the server stops or idleLimit
  // passes without a byte.
  void Hold(datasnap::Millis idleLimit);
  [[nodiscard]] int AllocateHandle() const;
  // Sends what the channel writes, slowly once trickling_ is set.
  void SendMaybeSlowly(datasnap::ByteView data);
  // Fault::EmptyFrames: empty frames until the client leaves or the server stops.
  void SendEmptyFrames();

  ServerState& state_;
  ServerConfig settings_;
  datasnap::FilterSocketChannel channel_;
  std::map<int, Command> commands_;
  bool fresh_ = false;           // bytes arrived since the last answer
  bool executedMethod_ = false;  // HugeDataBlock spoils only the first
  bool halfNext_ = false;        // CloseMidReply: the next answer goes out half
  bool metadataHandle_ = false;  // the metadata query holds command slot 0
  bool trickling_ = false;       // Fault::Trickle has reached its step
  std::string transcript_;       // what the client sent after the handshake
};

}  // namespace support_server
