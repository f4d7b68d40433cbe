// The filter socket channel: the 5-byte filter handshake, then either raw bytes or frames of
// filtered data (0x0D, big-endian 32-bit length, payload). Decoded frames form one continuous
// byte stream for the reader above.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_source.h"
#include "bytes.h"
#include "socket.h"
#include "tls/byte_stream.h"
#include "transport_filter.h"

namespace datasnap {

// Limits that keep a hostile peer from making us allocate without bound.
inline constexpr std::uint32_t kMaxFrameLength = 16u << 20;
inline constexpr std::uint32_t kMaxHandshakeJsonLength = 64u << 10;
// Clear bytes per frame we send, so that a filter that doubles the size (hex) stays far below
// kMaxFrameLength on the peer's side.
inline constexpr std::size_t kMaxWriteChunk = 1u << 20;

class FilterSocketChannel final : public ByteSource {
 public:
  // Every socket call waits at most callTimeout, unless a deadline is set.
  FilterSocketChannel(Socket socket, Millis callTimeout);
  // Takes what the peer sends from input instead of a socket and drops what it would send; for
  // tests and fuzzing of the handshake and the frame decoder. input must outlive the channel.
  FilterSocketChannel(ByteSource& input, std::string peerName);
  // Over another byte stream (the TLS tunnel); peerName ("host:port") is used in messages. The
  // time-out and the deadline bound the stream's calls as they bound the socket's.
  FilterSocketChannel(std::unique_ptr<ByteStream> stream, std::string peerName, Millis callTimeout);

  // Client side. Sends the filter query and reads the answer. With filters on the server, the
  // client adopts them (in reverse order, creating each through TransportFilterFactory) and its
  // own filter list is queued to go out with the next Write, which saves a round trip.
  // requiredFilters are the ids the connection was configured with: a server that does not
  // use all of them is refused (ProtocolError), so nothing ever travels unprotected by mistake.
  // Once filters were asked for, Write refuses to send anything unfiltered, also after a
  // refused handshake.
  void ClientHandshake(const std::vector<std::string>& requiredFilters);

  // Server side. Reads the query and answers with the given filters (none: raw bytes).
  // Throws ProtocolError when the first five bytes are not the query and filters are used.
  void ServerHandshake(std::vector<std::unique_ptr<TransportFilter>> filters);

  // From now on every socket call must be done by deadline (nullopt: each call waits up to the
  // call time-out again). One deadline spans the reads of a whole reply however it trickles in.
  void SetDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }
  // Replaces the socket's send for a test peer that sends slowly or in pieces.
  void SetSendHook(std::function<void(ByteView)> hook) { sendHook_ = std::move(hook); }
  // True when bytes from the peer are waiting that nobody has read yet: decoded or still
  // on the socket. Never waits.
  [[nodiscard]] bool InputPending() const noexcept;

  // Sends clear data: one frame when filtered (several for more than kMaxWriteChunk bytes), raw
  // otherwise.
  void Write(ByteView clear);
  // Returns decoded bytes (at least one); throws ConnectionError on close or time-out and
  // ProtocolError on frames that cannot be decoded.
  std::size_t Read(std::span<std::uint8_t> buffer) override;

  bool Filtered() const noexcept { return !filters_.empty(); }
  std::vector<std::string> FilterIds() const;
  Socket& RawSocket() noexcept { return socket_; }
  // Ends both directions of the stream or socket, waking a read or write that waits in another
  // thread (a cancel); that call then fails as on a closed connection. Never throws.
  void Shutdown() noexcept {
    if (stream_) {
      stream_->Shutdown();
    } else {
      socket_.Shutdown();
    }
  }
  void Close() noexcept {
    if (stream_) stream_->Close();
    socket_.Close();
  }

 private:
  // "The server at host:port" or, after ServerHandshake, "The client at host:port".
  std::string Peer() const;
  // The start of every message about a frame that cannot be decoded.
  std::string Undecodable() const;
  void SendRaw(ByteView data);
  void FlushPendingHandshake();
  std::size_t ReceiveSome(std::span<std::uint8_t> buffer);
  void ReceiveExact(std::span<std::uint8_t> buffer);
  Bytes ReceivePayload(std::uint32_t length);
  Bytes ReceiveFilterJson(std::uint32_t length);
  void FillFromNextFrame();

  Socket socket_;
  ByteSource* input_ = nullptr;         // replaces the socket when set
  std::unique_ptr<ByteStream> stream_;  // replaces the socket when set
  std::string peerName_;
  bool serverSide_ = false;
  Millis callTimeout_{0};
  std::optional<Deadline> deadline_;
  std::function<void(ByteView)> sendHook_;
  bool filtersRequired_ = false;  // the client asked for filters: never send in clear
  std::vector<std::unique_ptr<TransportFilter>> filters_;
  Bytes pendingHandshake_;  // client's filter list, sent with the first Write
  Bytes decoded_;           // decoded bytes not yet handed to the reader
  std::size_t decodedPos_ = 0;
};

}  // namespace datasnap
