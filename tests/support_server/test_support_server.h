// A test support server on loopback: speaks the server side of the DataSnap protocol for the
// methods the program uses, records what it received and can misbehave on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datasnap/bytes.h"
#include "datasnap/socket.h"
#include "server/connection_settings.h"

namespace support_server {

// The 29-character transport key the demo and the tests share with the client.
inline constexpr const char* kDefaultTransportKey = tendrion::kDefaultTransportKey;

enum class Fault {
  None,
  Refuse,         // accept and close at once, before any byte
  CloseMidReply,  // send half of the first reply after connect, then close
  Silent,         // read requests but never answer
  Garbage,        // answer the filter query with bytes that are no protocol
  WrongKey,       // use another transport key than configured
  HugeFrame,      // answer connect with a frame header claiming 0xFFFFFFF0 bytes
  HugeDataBlock,  // answer the first server-method execute with a data block claiming 2^31 bytes
  Trickle,    // send every answer from a given step on in pieces (trickleBytes every trickleEvery)
  NoDataRow,  // answer every server-method execute with {"result":[{"rows":[0]}]}
  EmptyResult,    // answer every server-method execute with {"result":[]}
  StrayReply,     // send a second connect answer right behind the first, in the same write
  TinyChunks,     // answer more_blob with 3 bytes at a time, never the last piece
  EmptyFrames,    // answer connect with empty filter frames, one every 20 ms, for ever
  GarbledReply,   // answer connect with a frame that does not decrypt to a message
  UnknownFilter,  // answer the filter query with a filter the client does not know
};

// What the "Request" callback of one client id answers.
struct CallbackAnswer {
  std::optional<bool> result = true;                 // nullopt: a null result field
  std::optional<std::string> responseJson = "true";  // nullopt: no response (null field)
};

// One request as received.
struct ReceivedRequest {
  std::string method;       // "connect", "execute", "prepare", "more_blob", ...
  std::string commandText;  // for prepare / unprepared execute, else the prepared one's
  // The request's params written back as JSON-like text for asserts; raw blocks as [N,<hex>].
  std::string paramsText;
  // The fields of an execute's parameter row, by ordinal: strings as UTF-8, JSON fields as their
  // text, Booleans as "true"/"false", null fields as "<null>". Empty when no row came.
  std::vector<std::string> strings;
};

struct ServerConfig {
  std::string host = "127.0.0.1";  // loopback only: 127.0.0.1, localhost or ::1
  std::uint16_t port = 0;          // 0: any free port
  bool useBlowfish = true;
  std::string key = kDefaultTransportKey;
  std::string staffList;                            // UTF-8; lines as the server sends them
  std::map<std::string, CallbackAnswer> callbacks;  // by client id; others: false, no response
  std::size_t inlineCapacity = 30717;  // longest string sent inline; longer go out as 0x50
  std::size_t blobChunk = 32736;       // bytes per more_blob answer
  Fault fault = Fault::None;
  // Fault::Trickle: the answers to this method ("connect", "prepare", "execute", "more_blob")
  // and everything after it go out slowly; empty: from the filter handshake's answer on.
  std::string trickleFrom;
  std::size_t trickleBytes = 8;
  std::chrono::milliseconds trickleEvery{400};
  // Called on a connection's thread for every request as it is recorded (may be empty); it
  // must be thread-safe when several clients connect.
  std::function<void(const ReceivedRequest&)> onRequest;
};

class TestSupportServer {
 public:
  // Listens at once. Throws datasnap::UsageError for a host that is not loopback or a key the
  // cipher refuses, datasnap::ConnectionError when the port cannot be bound.
  explicit TestSupportServer(ServerConfig config);
  ~TestSupportServer();  // stops
  TestSupportServer(const TestSupportServer&) = delete;
  TestSupportServer& operator=(const TestSupportServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Closes the listener, ends every connection and joins every thread. Idempotent.
  void Stop();

  // A fault takes effect for connections accepted afterwards; the staff list and the callbacks
  // are looked up at every request. ClientNameDelete removes from the same list.
  void SetStaffList(std::string list);
  void SetCallback(const std::string& clientId, CallbackAnswer answer);
  void SetFault(Fault fault);

  std::vector<ReceivedRequest> Requests() const;
  // Per finished connection, the clear bytes the client sent after the filter handshake, exactly
  // as they arrived (requests back to back).
  std::vector<std::string> Transcripts() const;
  // Round trips: answers sent (the handshake answer counts as one; replies to requests that
  // came in one burst count once).
  int RoundTrips() const;
  int Connections() const;
  int OpenConnections() const;  // connections not yet closed by the client
  // Bytes received on connections that the server only holds (faults that stop answering after
  // the filter handshake): what a client still sent after refusing the server.
  int HeldBytes() const;
  // Forgets the requests and sets RoundTrips and Connections back to 0.
  void ClearRecords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace support_server
