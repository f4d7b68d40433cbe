/*
 * Carries data over a socket, a stream or a plain byte source, under the DataSnap transport-filter
 * protocol. The handshake exchanges 5-byte headers, a type byte plus a big-endian length, followed
 * by JSON filter lists. The client sends the query, adopts the server's list in reverse order and
 * queues its own list in pendingHandshake_, which the first Write or Read sends. The server offers
 * its list and checks the client's answer. With filters in place, Write filters and frames data in
 * chunks, and Read decodes one frame at a time into decoded_ and serves from it. Without filters,
 * bytes pass through unframed.
 */
#include "datasnap/filter_channel.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "datasnap/errors.h"
#include "datasnap/utf.h"

namespace datasnap {

namespace {

// The first byte of every 5-byte handshake header and frame header.
constexpr std::uint8_t kNoFilter = 6;
constexpr std::uint8_t kPublicKey = 7;
constexpr std::uint8_t kFilter = 13;

using Header = std::array<std::uint8_t, 5>;
// The query a client sends; ServerHandshake also compares incoming headers against it to tell a
// query from the start of clear data.
constexpr Header kQueryHeader = {5, 5, 5, 5, 5};
constexpr Header kNoFilterHeader = {kNoFilter, 0, 0, 0, 0};

// Keeps the order of the filters: it decides in which order they are applied.
using Json = nlohmann::ordered_json;
using FilterList = std::vector<std::unique_ptr<TransportFilter>>;

// Bytes 1 to 4 are read big-endian, e.g. {13, 0, 0, 1, 0} gives 256.
std::uint32_t LengthOf(const Header& header) {
  return std::uint32_t{header[1]} << 24 | std::uint32_t{header[2]} << 16 |
         std::uint32_t{header[3]} << 8 | std::uint32_t{header[4]};
}

void AppendHeader(Bytes& out, std::uint8_t type, std::size_t length) {
  // The length is cut to 32 bits; Write and the list sizes keep it within range before this is
  // reached.
  const auto n = static_cast<std::uint32_t>(length);
  out.insert(out.end(),
             {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

// Produces spaced upper-case pairs for error messages, e.g. "0D 00 00 00 10".
std::string HexText(const Header& header) {
  std::string text;
  for (std::uint8_t b : header) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", b);
    text += digits;
  }
  return text;
}

// 0D, length and {"Id":{"name":"value",...},...} in list order.
Bytes FilterListMessage(const FilterList& filters) {
  // The ordered JSON keeps list order. Assigning a repeated id replaces the earlier entry's
  // parameters at its original position. The replace handler substitutes invalid UTF-8 instead of
  // throwing.
  Json list = Json::object();
  for (const auto& filter : filters) {
    Json parameters = Json::object();
    for (const auto& [name, value] : filter->Parameters())
      parameters[name] = value;
    list[filter->Id()] = std::move(parameters);
  }
  const std::string text = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  Bytes message;
  AppendHeader(message, kFilter, text.size());
  message.insert(message.end(), text.begin(), text.end());
  return message;
}

struct FilterEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> parameters;
};

std::vector<FilterEntry> ParseFilterList(const Bytes& text, const std::string& peer) {
  // Parsing with exceptions off returns a discarded value for malformed text, which is turned into
  // a ProtocolError below.
  const Json list = Json::parse(text.begin(), text.end(), nullptr, false);
  if (list.is_discarded() || !list.is_object()) {
    throw ProtocolError(peer + " sent a transport filter list that is not a JSON object");
  }
  std::vector<FilterEntry> entries;
  for (const auto& [id, parameters] : list.items()) {
    if (!parameters.is_object()) {
      throw ProtocolError(peer + " sent the transport filter '" + ShownServerText(id) +
                          "' without a parameter object");
    }
    FilterEntry& entry = entries.emplace_back(FilterEntry{id, {}});
    for (const auto& [name, value] : parameters.items()) {
      if (!value.is_string() && !value.is_null()) {
        throw ProtocolError(peer + " sent the parameter '" + ShownServerText(name) +
                            "' of the transport filter '" + ShownServerText(id) +
                            "' as something other than text");
      }
      // A null parameter becomes an empty string; any other non-text value ends the handshake.
      entry.parameters.emplace_back(name, value.is_null() ? "" : value.get<std::string>());
    }
  }
  return entries;
}

// Hands the peer's parameters to our filter; a filter that refuses one ends the handshake.
void Confederate(TransportFilter& filter, const FilterEntry& entry, const std::string& peer) {
  // Parameters are applied in the order the peer listed them, stopping at the first one the filter
  // refuses.
  for (const auto& [name, value] : entry.parameters) {
    if (!filter.SetConfederateParameter(name, value)) {
      throw ProtocolError("The transport filter '" + entry.id + "' does not accept the value of '" +
                          ShownServerText(name) + "' sent by " + peer);
    }
  }
}

}  // namespace

FilterSocketChannel::FilterSocketChannel(Socket socket, Millis callTimeout)
    : socket_(std::move(socket)), peerName_(socket_.PeerName()), callTimeout_(callTimeout) {}

// A read-only source. With input_ set and no send hook installed, SendRaw writes nothing.
FilterSocketChannel::FilterSocketChannel(ByteSource& input, std::string peerName)
    : input_(&input), peerName_(std::move(peerName)) {}

FilterSocketChannel::FilterSocketChannel(std::unique_ptr<ByteStream> stream, std::string peerName,
                                         Millis callTimeout)
    : stream_(std::move(stream)), peerName_(std::move(peerName)), callTimeout_(callTimeout) {}

std::string FilterSocketChannel::Peer() const {
  // serverSide_ is set only by ServerHandshake, so messages before or without it describe the peer
  // as a server.
  return (serverSide_ ? "The client at " : "The server at ") + peerName_;
}

std::string FilterSocketChannel::Undecodable() const {
  return serverSide_ ? "The data from the client at " + peerName_ + " could not be decoded"
                     : "The reply of the server at " + peerName_ + " could not be decoded";
}

std::vector<std::string> FilterSocketChannel::FilterIds() const {
  std::vector<std::string> ids;
  for (const auto& filter : filters_)
    ids.push_back(filter->Id());
  return ids;
}

void FilterSocketChannel::ClientHandshake(const std::vector<std::string>& requiredFilters) {
  // This is set before any I/O, so if the handshake throws, later Writes still refuse to send
  // clear text.
  filtersRequired_ = !requiredFilters.empty();
  SendRaw(kQueryHeader);
  Header header;
  ReceiveExact(header);
  auto refuseMissing = [&](const std::string& id) {
    throw ProtocolError(Peer() + " does not use the transport filter '" + id + "'");
  };
  if (header == kNoFilterHeader) {
    // Never fall back to clear text when the connection was set up to be protected.
    if (!requiredFilters.empty()) refuseMissing(requiredFilters.front());
    return;
  }
  if (header[0] == kPublicKey) {
    throw ProtocolError(Peer() +
                        " uses a public-key transport filter (such as RSA), which this program "
                        "does not support");
  }
  if (header[0] != kFilter) {
    throw ProtocolError(Peer() + " did not answer the transport filter query (it sent " +
                        HexText(header) + "); it may not be a DataSnap server");
  }
  const std::vector<FilterEntry> entries =
      ParseFilterList(ReceiveFilterJson(LengthOf(header)), Peer());
  // An empty list would leave nothing to apply, so it is refused rather than treated as clear
  // text.
  if (entries.empty()) throw ProtocolError(Peer() + " sent an empty transport filter list");
  // Every required filter must appear in the server's list; this is checked before any filter is
  // created.
  for (const std::string& id : requiredFilters) {
    auto same = [&](const FilterEntry& e) { return e.id == id; };
    if (std::none_of(entries.begin(), entries.end(), same)) refuseMissing(id);
  }
  // The reverse order makes the pipeline symmetric: the server's last filter on sending is
  // undone first on receiving.
  FilterList adopted;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!TransportFilterFactory::IsRegistered(entry->id)) {
      throw ProtocolError(Peer() + " uses the transport filter '" + ShownServerText(entry->id) +
                          "', which this program does not support");
    }
    adopted.push_back(TransportFilterFactory::CreateFilter(entry->id));
    Confederate(*adopted.back(), *entry, peerName_);
  }
  filters_ = std::move(adopted);
  // Our list is built from the adopted, reversed filters and held for the first frame, or sent by
  // Read before it waits.
  pendingHandshake_ = FilterListMessage(filters_);
}

void FilterSocketChannel::ServerHandshake(std::vector<std::unique_ptr<TransportFilter>> filters) {
  serverSide_ = true;
  Header header;
  ReceiveExact(header);
  // With no filters configured, a query gets the no-filter header. Any other five bytes are the
  // start of clear data and are kept in decoded_, so Read returns them first.
  if (filters.empty()) {
    // A client that skips the query starts right away with data: keep it for the reader.
    if (header == kQueryHeader) {
      SendRaw(kNoFilterHeader);
    } else {
      decoded_.assign(header.begin(), header.end());
      decodedPos_ = 0;
    }
    return;
  }
  if (header != kQueryHeader) {
    throw ProtocolError(Peer() + " did not start with the transport filter query (it sent " +
                        HexText(header) + ")");
  }
  SendRaw(FilterListMessage(filters));
  ReceiveExact(header);
  if (header[0] != kFilter) {
    throw ProtocolError(Peer() + " did not answer with its transport filter list (it sent " +
                        HexText(header) + ")");
  }
  const std::vector<FilterEntry> entries =
      ParseFilterList(ReceiveFilterJson(LengthOf(header)), Peer());
  // Each of our filters must appear in the client's list and accept its parameters. Our own order
  // is kept, not the client's.
  for (const auto& filter : filters) {
    auto same = [&](const FilterEntry& e) { return e.id == filter->Id(); };
    const auto entry = std::find_if(entries.begin(), entries.end(), same);
    if (entry == entries.end()) {
      throw ProtocolError(Peer() + " does not use the transport filter '" + filter->Id() + "'");
    }
    Confederate(*filter, *entry, peerName_);
  }
  // Checked after every one of our filters has been found, so here it means the client listed at
  // least one filter this server lacks.
  if (entries.size() != filters.size()) {
    throw ProtocolError(Peer() + " uses transport filters that this server does not");
  }
  filters_ = std::move(filters);
}

bool FilterSocketChannel::InputPending() const noexcept {
  if (decodedPos_ < decoded_.size()) return true;
  // Only decoded bytes or the transport's own pending data count. A plain byte source reports
  // input only from decoded_.
  if (stream_) return stream_->HasPendingData();
  return input_ == nullptr && socket_.HasPendingData();
}

void FilterSocketChannel::Write(ByteView clear) {
  if (!Filtered() && filtersRequired_) {
    throw UsageError("Nothing is sent to " + peerName_ +
                     " because the connection is not protected by its transport filter");
  }
  if (!Filtered()) {
    SendRaw(clear);
    return;
  }
  // Our filter list and the first frame leave together: the peer reads them in one go.
  Bytes out = std::exchange(pendingHandshake_, {});
  // Each chunk is filtered and framed on its own, so kMaxWriteChunk * 3 + 1 bytes become four
  // frames. The first SendRaw also carries the queued handshake list.
  for (std::size_t pos = 0; pos < clear.size(); pos += kMaxWriteChunk) {
    const ByteView chunk = clear.subspan(pos, std::min(kMaxWriteChunk, clear.size() - pos));
    Bytes data(chunk.begin(), chunk.end());
    for (const auto& filter : filters_)
      data = filter->ProcessInput(data);
    // Checked after filtering because filters can enlarge a chunk.
    if (data.size() > kMaxFrameLength) {
      throw UsageError("The transport filters made a frame of " + std::to_string(data.size()) +
                       " bytes, more than the limit of " + std::to_string(kMaxFrameLength));
    }
    AppendHeader(out, kFilter, data.size());
    out.insert(out.end(), data.begin(), data.end());
    SendRaw(out);
    out.clear();
  }
  // Reached with bytes only when clear is empty, so an empty write still sends the queued
  // handshake list.
  if (!out.empty()) SendRaw(out);
}

std::size_t FilterSocketChannel::Read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  // Our filter list must reach the server before we wait for its frames, or both sides would wait.
  FlushPendingHandshake();
  while (decodedPos_ == decoded_.size()) {
    // Clear bytes from the transport are returned only once decoded_ is drained, so bytes kept by
    // ServerHandshake come first.
    if (!Filtered()) return ReceiveSome(buffer);
    // Loops because a zero-length frame yields no bytes.
    FillFromNextFrame();
  }
  const std::size_t n = std::min(buffer.size(), decoded_.size() - decodedPos_);
  std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(decodedPos_), n, buffer.begin());
  decodedPos_ += n;
  // Once drained, the buffer is emptied so the next call fetches a new frame.
  if (decodedPos_ == decoded_.size()) {
    decoded_.clear();
    decodedPos_ = 0;
  }
  return n;
}

void FilterSocketChannel::FillFromNextFrame() {
  Header header;
  ReceiveExact(header);
  if (header[0] != kFilter) {
    throw ProtocolError(Undecodable() + " (it sent " + HexText(header) +
                        " where a frame should start)");
  }
  const std::uint32_t length = LengthOf(header);
  // Checked before any payload is read, so a false length is rejected without receiving it.
  if (length > kMaxFrameLength) {
    throw ProtocolError(Undecodable() + " (it announced a frame of " + std::to_string(length) +
                        " bytes, more than the limit of " + std::to_string(kMaxFrameLength) + ")");
  }
  // An empty frame leaves decoded_ empty and Read loops for the next one.
  if (length == 0) return;
  Bytes data = ReceivePayload(length);
  try {
    // Frames are decoded in filters_ order. A ProtocolError from a filter becomes UnreadableError
    // with a hint; any other exception passes through unchanged.
    for (const auto& filter : filters_)
      data = filter->ProcessOutput(data);
  } catch (const ProtocolError&) {
    throw UnreadableError(Undecodable() +
                          (serverSide_ ? " (wrong transport key or not a DataSnap client)"
                                       : " (wrong transport key or not a DataSnap server)"));
  }
  decoded_ = std::move(data);
  decodedPos_ = 0;
}

Bytes FilterSocketChannel::ReceiveFilterJson(std::uint32_t length) {
  // The limit is checked before any payload is received.
  if (length > kMaxHandshakeJsonLength) {
    throw ProtocolError(Peer() + " sent a transport filter list of " + std::to_string(length) +
                        " bytes, more than the limit of " +
                        std::to_string(kMaxHandshakeJsonLength));
  }
  return ReceivePayload(length);
}

// Grows the buffer with what actually arrives, so a length that lies costs no memory.
Bytes FilterSocketChannel::ReceivePayload(std::uint32_t length) {
  // Steps start at 64 KiB and then grow by at most the current size. A 300 KiB payload read in
  // full steps takes 64, 64, 128 and 44 KiB. A short read simply recomputes the next step.
  // ReceiveSome throws on zero bytes, so each pass makes progress.
  constexpr std::size_t kFirstStep = 64u << 10;
  Bytes payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    const std::size_t step = std::min<std::size_t>(length - have, std::max(have, kFirstStep));
    payload.resize(have + step);
    const std::size_t got = ReceiveSome(std::span(payload).subspan(have));
    payload.resize(have + got);
  }
  return payload;
}

void FilterSocketChannel::SendRaw(ByteView data) {
  // A send hook takes priority over the stream and the socket. A fixed deadline_, when set,
  // replaces the per-call timeout.
  if (sendHook_) {
    sendHook_(data);
  } else if (stream_) {
    stream_->WriteAll(data, deadline_ ? *deadline_ : DeadlineAfter(callTimeout_));
  } else if (input_ == nullptr) {
    if (deadline_) {
      socket_.SendAll(data, *deadline_);
    } else {
      socket_.SendAll(data, callTimeout_);
    }
  }
}

void FilterSocketChannel::FlushPendingHandshake() {
  if (!pendingHandshake_.empty()) SendRaw(std::exchange(pendingHandshake_, {}));
}

std::size_t FilterSocketChannel::ReceiveSome(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  if (input_ != nullptr) {
    n = input_->Read(buffer);
  } else if (stream_) {
    n = stream_->ReadSome(buffer, deadline_ ? *deadline_ : DeadlineAfter(callTimeout_));
  } else if (deadline_) {
    n = socket_.Receive(buffer, *deadline_);
  } else {
    n = socket_.Receive(buffer, callTimeout_);
  }
  // Any source returning zero bytes means the peer closed, so callers always get at least one
  // byte.
  if (n == 0) throw ConnectionError(Peer() + " closed the connection");
  return n;
}

void FilterSocketChannel::ReceiveExact(std::span<std::uint8_t> buffer) {
  // Loops over short reads until the whole span is filled, or ReceiveSome throws.
  while (!buffer.empty())
    buffer = buffer.subspan(ReceiveSome(buffer));
}

}  // namespace datasnap
