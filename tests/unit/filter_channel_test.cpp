// The socket and the filter channel over real loopback connections. Most tests script the peer's
// bytes in advance from the other end of a connection; where both sides must run at once, the
// server side runs on a thread.
#include "datasnap/filter_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/socket.h"
#include "datasnap/socket_text.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace datasnap {
namespace {

using namespace std::chrono_literals;

// Only a broken test ever waits this long.
constexpr Millis kPatience = 20s;

// ---------------------------------------------------------------------------------------------
// Test filters: "TestHex" doubles the size like the cipher filters and refuses bytes it cannot
// decode; "TestXor" takes a parameter from the peer. Applied in the wrong order, they garble.

class HexFilter final : public TransportFilter {
 public:
  // Returns the name the factory registers this filter under in SetUp and the name that appears in
  // the JSON filter lists the tests exchange.
  const std::string& Id() const override { return id_; }
  // Encodes each byte as two lowercase hex digits, high nibble first. For example, 0x4A becomes
  // "4a". The output is therefore exactly twice the input length, as a cipher filter's would be.
  Bytes ProcessInput(ByteView clear) override {
    static constexpr char kDigits[] = "0123456789abcdef";
    Bytes out;
    for (std::uint8_t b : clear) {
      out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
      out.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
    }
    return out;
  }
  // Reverses ProcessInput. An odd length or any pair that is not two hex digits throws
  // ProtocolError, which is how the "not hex" frame case gets its "could not be decoded" message.
  Bytes ProcessOutput(ByteView filtered) override {
    if (filtered.size() % 2 != 0) throw ProtocolError("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < filtered.size(); i += 2) {
      std::uint8_t b = 0;
      const char* first = reinterpret_cast<const char*>(&filtered[i]);
      // from_chars must consume both characters of the pair. Stopping after one, as in "4z", means
      // the pair is not hex. Two hex digits are at most 255, so the value always fits the byte.
      if (std::from_chars(first, first + 2, b, 16).ptr != first + 2) throw ProtocolError("not hex");
      out.push_back(b);
    }
    return out;
  }

 private:
  std::string id_ = "TestHex";
};

// XOR with a fixed mask is its own inverse, so both directions run the same code. With mask 7, 'h'
// (0x68) becomes 0x6F and back again.
class XorFilter final : public TransportFilter {
 public:
  // An instance made by the factory registered in SetUp starts with 0x5A and keeps it only until
  // the peer's "Mask" parameter replaces it.
  explicit XorFilter(std::uint8_t mask = 0x5A) : mask_(mask) {}
  const std::string& Id() const override { return id_; }
  Bytes ProcessInput(ByteView clear) override { return Xor(clear); }
  Bytes ProcessOutput(ByteView filtered) override { return Xor(filtered); }
  // Sends the mask as decimal text, so mask 7 appears in the client's list as {"Mask":"7"}.
  std::vector<std::pair<std::string, std::string>> Parameters() const override {
    return {{"Mask", std::to_string(mask_)}};
  }
  // Adopts the peer's mask, as a cipher filter would adopt the peer's key.
  bool SetConfederateParameter(const std::string& name, const std::string& value) override {
    // Only the name "Mask" with a value that from_chars reads to its last character and that is at
    // most 255 is taken. "300" and "7x" both make this return false, and then the mask stays
    // unchanged.
    unsigned mask = 0;
    const char* end = value.data() + value.size();
    if (name != "Mask" || std::from_chars(value.data(), end, mask).ptr != end || mask > 255) {
      return false;
    }
    mask_ = static_cast<std::uint8_t>(mask);
    return true;
  }

 private:
  // Reserves the full size up front because XOR never changes the length.
  Bytes Xor(ByteView data) const {
    Bytes out;
    out.reserve(data.size());
    for (std::uint8_t b : data)
      out.push_back(static_cast<std::uint8_t>(b ^ mask_));
    return out;
  }
  std::string id_ = "TestXor";
  std::uint8_t mask_;
};

// ---------------------------------------------------------------------------------------------
// Helpers

Bytes B(std::string_view text) {
  // Copies the characters without any terminator, so B("pong") is exactly four bytes.
  return Bytes(text.begin(), text.end());
}

// Joins the parts in the order given; the tests use it to script a peer's whole byte stream in one
// send.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A type byte followed by the length as 32-bit big-endian. For example, a length of 40 gives
// {type, 0, 0, 0, 0x28}, the header checked in the Blowfish test. Lengths past 32 bits lose their
// high bits in the cast.
Bytes Header(std::uint8_t type, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A filter list or a frame: 0D, big-endian length, content.
Bytes Framed(const Bytes& content) {
  return Cat({Header(0x0D, content.size()), content});
}
// Builds a frame as a peer using only TestHex would send it. "ok" becomes four hex characters
// behind a header that announces 4.
Bytes HexFrame(std::string_view clear) {
  return Framed(HexFilter().ProcessInput(AsBytes(clear)));
}

// The five bytes a client sends before anything else; the no-filter test sees them ahead of
// "ping".
const Bytes kQuery = {5, 5, 5, 5, 5};
// A server's answer that it uses no filters, after which bytes flow unframed in both directions.
const Bytes kNoFilters = {6, 0, 0, 0, 0};
// A filter list that names only TestHex with no parameters, sent in the same 0D frame format as
// data.
const Bytes kHexList = Framed(B(R"({"TestHex":{}})"));

// Loops because Receive may return fewer bytes than asked for. A zero return means the peer
// closed, reported with how many bytes had arrived.
Bytes ReceiveExactly(Socket& socket, std::size_t count) {
  Bytes out(count);
  for (std::size_t have = 0; have < count;) {
    const std::size_t n = socket.Receive(std::span(out).subspan(have), kPatience);
    if (n == 0) throw ConnectionError("peer closed after " + std::to_string(have) + " bytes");
    have += n;
  }
  return out;
}

// Reads one "0D length content" block.
Bytes ReceiveFramed(Socket& socket) {
  // Checks the type byte and rebuilds the big-endian length. The length is refused above
  // kMaxFrameLength, so a garbled header never makes the test allocate gigabytes.
  const Bytes header = ReceiveExactly(socket, 5);
  if (header[0] != 0x0D) throw ProtocolError("not a frame");
  const std::size_t length = std::size_t{header[1]} << 24 | std::size_t{header[2]} << 16 |
                             std::size_t{header[3]} << 8 | header[4];
  if (length > kMaxFrameLength) throw ProtocolError("frame too long");
  return ReceiveExactly(socket, length);
}

// Keeps the server's end open until the client closes it. A server thread that finished early
// would otherwise close while the client is still reading.
void ReceiveUntilClosed(Socket& socket) {
  std::uint8_t buffer[4096];
  try {
    while (socket.Receive(buffer, kPatience) != 0) {
    }
  } catch (const ConnectionError&) {
    // a reset ends the conversation just as well
  }
}

// Reads exactly count bytes, asking for at most step at a time. For example, count 11 with step 3
// asks for 3, 3, 3 and then 2, so reads cross frame boundaries.
std::string ReadText(ByteSource& source, std::size_t count, std::size_t step = 4096) {
  std::string text;
  std::uint8_t buffer[4096];
  while (text.size() < count) {
    const std::size_t n = source.Read(std::span(buffer, std::min(step, count - text.size())));
    text.append(reinterpret_cast<const char*>(buffer), n);
  }
  return text;
}

// Both ends of one loopback connection, made without a second thread: the kernel completes the
// connection before Accept is called.
struct Connection {
  Socket client;
  Socket server;
  std::string peer;  // how the client names the server: "127.0.0.1:port"
};

// Port 0 lets the system pick a free port. The listener is dropped on return, but the accepted
// connection outlives it.
Connection Connect() {
  Socket listener = Socket::Listen("127.0.0.1", 0);
  const std::uint16_t port = listener.LocalPort();
  Connection c;
  c.client = Socket::Connect("127.0.0.1", port, kPatience);
  c.server = listener.Accept(kPatience);
  // An Accept that times out gives a closed socket rather than throwing, so this check turns that
  // into an error.
  if (!c.server.IsOpen()) throw ConnectionError("no connection to accept");
  c.peer = "127.0.0.1:" + std::to_string(port);
  return c;
}

// Runs the server's side of a connection on its own thread. Join reports its failure, if any.
class ServerThread {
 public:
  // The socket moves into the lambda, so the thread alone owns it. Any std::exception from serve
  // becomes the text that Join returns instead of escaping the thread.
  ServerThread(Socket socket, std::function<void(Socket&)> serve)
      : thread_([this, s = std::move(socket), serve = std::move(serve)]() mutable {
          try {
            serve(s);
          } catch (const std::exception& e) {
            error_ = e.what();
          }
        }) {}
  // Joins even when the test leaves early through an ASSERT. Destroying a joinable std::thread
  // would terminate the process, and serve's captured references must not outlive the test.
  ~ServerThread() { (void)Join(); }
  // Calling it more than once is harmless; an empty result means serve returned normally. error_
  // is read only after the join, so it never races the thread.
  [[nodiscard]] std::string Join() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  // Declared before thread_, so error_ is already constructed when the thread starts and may write
  // to it.
  std::string error_;
  std::thread thread_;
};

// Bytes handed out a few at a time, to split frames at every possible place.
class ChunkedSource final : public ByteSource {
 public:
  // Throws once the scripted bytes run out, so a channel that reads further than the test intended
  // fails loudly instead of waiting.
  ChunkedSource(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size()) throw ConnectionError("end of the test data");
    // Each read gives the smallest of the caller's room, the chunk size and what is left. With
    // chunk 5, 12 bytes left and a 3-byte buffer, it returns 3.
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Returns what() of an exception of type Error, or of a type derived from it. It returns "(no
// error)" when nothing is thrown; other exception types pass through.
template <typename Error, typename Action>
std::string MessageOf(Action action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

class FilterChannelTest : public ::testing::Test {
 protected:
  // Runs before every test so that both the factory names and the Blowfish key "secret" are in
  // place. The tests create their server-side Blowfish filters with that same key.
  void SetUp() override {
    TransportFilterFactory::RegisterFilter("TestHex", [] { return std::make_unique<HexFilter>(); });
    TransportFilterFactory::RegisterFilter("TestXor", [] { return std::make_unique<XorFilter>(); });
    CipherFilters::RegisterCipherFilters();
    CipherFilters::SetKey(CipherFilters::kBlowfish, "secret");
  }
};

// ---------------------------------------------------------------------------------------------
// The socket

TEST(Socket, ReportsFailuresWithPeerAndSystemText) {
#ifdef _WIN32
  // The system error codes carry different names on Windows and elsewhere.
  const int refused = WSAECONNREFUSED;
  const int inUse = WSAEADDRINUSE;
#else
  const int refused = ECONNREFUSED;
  const int inUse = EADDRINUSE;
#endif
  Socket listener = Socket::Listen("127.0.0.1", 0);
  const std::string port = std::to_string(listener.LocalPort());

  // A second listen on a port that is still held must fail and name both the address and the
  // system's text for "address in use".
  EXPECT_EQ(
      MessageOf<ConnectionError>([&] { (void)Socket::Listen("127.0.0.1", listener.LocalPort()); }),
      "Cannot listen on 127.0.0.1:" + port + ": " + SystemErrorText(inUse));

  // Once the listener is closed nothing listens on the port, so the connect is refused.
  listener.Close();
  EXPECT_EQ(MessageOf<ConnectionError>([&] {
              (void)Socket::Connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)),
                                    kPatience);
            }),
            "Cannot connect to 127.0.0.1:" + port + ": " + SystemErrorText(refused));

  // Names under .invalid never resolve, so resolution fails however the network is set up. The
  // check beyond the prefix ensures the system's reason follows it.
  const std::string unresolvable =
      MessageOf<ConnectionError>([] { (void)Socket::Connect("no-such-host.invalid", 211, 5s); });
  EXPECT_TRUE(unresolvable.starts_with("Cannot resolve host name 'no-such-host.invalid': "))
      << unresolvable;
  EXPECT_GT(unresolvable.size(),
            std::string("Cannot resolve host name 'no-such-host.invalid': ").size());
}

// Name resolution has no time-out of its own; the connect deadline bounds it from outside.
TEST(Socket, WorkThatOutlivesItsDeadlineIsLeftBehind) {
  using datasnap::socket_detail::RunBefore;
  struct Case {
    const char* name;
    std::chrono::milliseconds work;
    std::chrono::milliseconds allowed;
    bool finished;
  } cases[] = {
      {"quick", 0ms, 5000ms, true},
      {"slow", 3000ms, 300ms, false},
  };
  // RunBefore gives a null result when the deadline comes first. In the slow case it must return
  // after at least 300 ms but before the 3000 ms sleep ends, so it does not wait for the work.
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = RunBefore<int>(started + c.allowed, [&c](int& out) {
      std::this_thread::sleep_for(c.work);
      out = 42;
    });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result != nullptr, c.finished) << c.name;
    if (result) {
      EXPECT_EQ(*result, 42) << c.name;
    }
    if (!c.finished) {
      EXPECT_GE(elapsed, c.allowed) << c.name;
      EXPECT_LT(elapsed, c.work) << c.name;
    }
  }
  // An error inside the work reaches the caller.
  EXPECT_EQ(MessageOf<ConnectionError>([] {
              (void)RunBefore<int>(datasnap::DeadlineAfter(5000ms),
                                   [](int&) { throw ConnectionError("no such host"); });
            }),
            "no such host");
}

// A numeric address asks no name service, so even a deadline that has already passed never
// reports it as unresolved; only the connect itself may run out of time.
TEST(Socket, ANumericAddressIsNeverLeftUnresolved) {
  // A deadline of now has already passed, so the connect may succeed or time out. Twenty attempts
  // give both outcomes a chance while the only check is that no resolution failure is reported.
  Socket listener = Socket::Listen("127.0.0.1", 0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string message;
    try {
      Socket client =
          Socket::Connect("127.0.0.1", listener.LocalPort(), std::chrono::steady_clock::now());
    } catch (const ConnectionError& e) {
      message = e.what();
    }
    EXPECT_EQ(message.find("could not be resolved"), std::string::npos) << message;
    // Takes and closes any connection that did get through, so pending connections do not pile up
    // on the listener.
    listener.Accept(0ms).Close();
  }
}

TEST(Socket, ShutdownWakesAThreadWaitingInReceiveOrAccept) {
  Connection c = Connect();
  std::size_t received = 99;
  std::uint8_t buffer[1];
  // Shutdown from the main thread must make the blocked Receive return 0. The 20 s patience means
  // a time-out would have taken far longer.
  std::thread reader([&] { received = c.server.Receive(buffer, kPatience); });
  c.server.Shutdown();
  reader.join();
  EXPECT_EQ(received, 0u);  // an ended stream, not a time-out

  Socket listener = Socket::Listen("127.0.0.1", 0);
  bool accepted = true;
  // Shutting the listener down must end the waiting Accept with a closed socket rather than an
  // open one.
  std::thread acceptor([&] { accepted = listener.Accept(kPatience).IsOpen(); });
  listener.Shutdown();
  acceptor.join();
  EXPECT_FALSE(accepted);
}

TEST(Socket, AcceptWithoutClientGivesAClosedSocketAndMovesKeepOneOwner) {
  Socket listener = Socket::Listen("127.0.0.1", 0);
  // With no client, Accept returns a closed socket after 10 ms instead of throwing.
  EXPECT_FALSE(listener.Accept(10ms).IsOpen());

  Connection c = Connect();
  // Moving leaves the source closed, so only one Socket owns the connection, and the moved-to
  // socket still sends and knows its peer.
  Socket moved = std::move(c.client);
  EXPECT_FALSE(c.client.IsOpen());
  moved.SendAll(AsBytes("x"), kPatience);
  EXPECT_EQ(ReceiveExactly(c.server, 1), B("x"));
  EXPECT_EQ(moved.PeerName(), c.peer);
}

// ---------------------------------------------------------------------------------------------
// The handshake and the wire format

TEST_F(FilterChannelTest, WithoutFiltersBytesTravelUnframed) {
  Connection c = Connect();
  // The whole server side is scripted in advance: the no-filter answer followed directly by
  // unframed "pong".
  c.server.SendAll(Cat({kNoFilters, B("pong")}), kPatience);
  FilterSocketChannel channel(std::move(c.client), kPatience);
  channel.ClientHandshake({});
  EXPECT_FALSE(channel.Filtered());
  channel.Write(AsBytes("ping"));
  EXPECT_EQ(ReadText(channel, 4), "pong");
  // Nine bytes reach the server: the five-byte query and then "ping" with no frame around it.
  EXPECT_EQ(ReceiveExactly(c.server, 9), Cat({kQuery, B("ping")}));
}

TEST_F(FilterChannelTest, BlowfishHandshakeAndFramesMatchTheWire) {
  Connection c = Connect();
  // The server lists Blowfish and then sends a reply enciphered under the same key the client
  // uses.
  const Bytes list = Framed(B(R"({"Blowfish":{}})"));
  auto serverFilter = CipherFilters::CreateCipherFilter(CipherFilters::kBlowfish, "secret");
  const std::string reply = R"({"result":[0,"DataSnap",2]})";
  c.server.SendAll(Cat({list, Framed(serverFilter->ProcessInput(AsBytes(reply)))}), kPatience);

  FilterSocketChannel channel(std::move(c.client), kPatience);
  channel.ClientHandshake({"Blowfish"});
  EXPECT_EQ(channel.FilterIds(), std::vector<std::string>{"Blowfish"});
  // The message is 20 characters, so its frame carries 40 bytes, which matches the 0x28 length in
  // the header checked below.
  channel.Write(AsBytes(R"({"method":"connect"})"));
  EXPECT_EQ(ReadText(channel, reply.size()), reply);

  // Query, our list, then the first frame: 0D 00 00 00 28 and the known cipher text.
  EXPECT_EQ(ReceiveExactly(c.server, 5), kQuery);
  EXPECT_EQ(ReceiveFramed(c.server), B(R"({"Blowfish":{}})"));
  EXPECT_EQ(ReceiveExactly(c.server, 5), Bytes({0x0D, 0, 0, 0, 0x28}));
  EXPECT_EQ(ReceiveExactly(c.server, 40), B("7e65920dbb63bfae35944147f6d40db88a4c3195"));
}

// The server lists Xor then Hex. The client answers with the same filters in reverse order,
// carries over Mask 7, and needs only TestHex itself.
TEST_F(FilterChannelTest, ClientAdoptsServerFiltersInReverseOrderWithTheirParameters) {
  Connection c = Connect();
  // Server order Xor then Hex: it sends hex(xor(x)) and so expects xor(hex(x)) back.
  const Bytes toClient = HexFilter().ProcessInput(XorFilter(7).ProcessInput(AsBytes("world")));
  c.server.SendAll(Cat({Framed(B(R"({"TestXor":{"Mask":"7"},"TestHex":{}})")), Framed(toClient)}),
                   kPatience);
  FilterSocketChannel channel(std::move(c.client), kPatience);
  channel.ClientHandshake({"TestHex"});
  EXPECT_EQ(channel.FilterIds(), (std::vector<std::string>{"TestHex", "TestXor"}));
  channel.Write(AsBytes("hello"));
  EXPECT_EQ(ReadText(channel, 5), "world");

  EXPECT_EQ(ReceiveExactly(c.server, 5), kQuery);
  EXPECT_EQ(ToString(ReceiveFramed(c.server)), R"({"TestHex":{},"TestXor":{"Mask":"7"}})");
  EXPECT_EQ(ReceiveFramed(c.server),
            XorFilter(7).ProcessInput(HexFilter().ProcessInput(AsBytes("hello"))));
}

TEST_F(FilterChannelTest, OwnServerAndClientTalkThroughTheirFilters) {
  struct Case {
    const char* name;
    std::function<std::vector<std::unique_ptr<TransportFilter>>()> serverFilters;
    std::vector<std::string> required;
  };
  // Each case supplies a function rather than a list because ServerHandshake takes ownership of
  // the filters it is given.
  const Case cases[] = {
      {"none", [] { return std::vector<std::unique_ptr<TransportFilter>>{}; }, {}},
      {"Blowfish",
       [] {
         std::vector<std::unique_ptr<TransportFilter>> f;
         f.push_back(CipherFilters::CreateCipherFilter(CipherFilters::kBlowfish, "secret"));
         return f;
       },
       {"Blowfish"}},
      {"two filters with a parameter",
       [] {
         std::vector<std::unique_ptr<TransportFilter>> f;
         f.push_back(std::make_unique<XorFilter>(7));
         f.push_back(std::make_unique<HexFilter>());
         return f;
       },
       {"TestXor", "TestHex"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c = Connect();
    // The server side fails, and so makes Join return text, if the handshake or the first read
    // goes wrong.
    ServerThread server(std::move(c.server), [&](Socket& socket) {
      FilterSocketChannel channel(std::move(socket), kPatience);
      channel.ServerHandshake(test.serverFilters());
      const std::string request = ReadText(channel, 5);
      if (request != "hello") throw ProtocolError("server read '" + request + "'");
      channel.Write(AsBytes("world"));
      ReceiveUntilClosed(channel.RawSocket());
    });
    FilterSocketChannel channel(std::move(c.client), kPatience);
    channel.ClientHandshake(test.required);
    channel.Write(AsBytes("hello"));
    EXPECT_EQ(ReadText(channel, 5), "world");
    // Closing lets the server's ReceiveUntilClosed return, so the Join below does not wait out its
    // 20 s patience.
    channel.Close();
    EXPECT_EQ(server.Join(), "");
  }
}

TEST_F(FilterChannelTest, LargeWritesAreSplitIntoFramesThePeerAccepts) {
  Connection c = Connect();
  // Two full chunks plus 12345 bytes must arrive as exactly three frames. The byte pattern varies,
  // so a chunk lost, repeated or reordered would not compare equal.
  Bytes data(2 * kMaxWriteChunk + 12345);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes received;
  int frames = 0;
  ServerThread server(std::move(c.server), [&](Socket& socket) {
    // The server offers only TestHex and skips the client's query and list before decoding the
    // data frames. The client requires nothing but adopts TestHex.
    socket.SendAll(kHexList, kPatience);
    (void)ReceiveExactly(socket, 5);
    (void)ReceiveFramed(socket);
    while (received.size() < data.size()) {
      const Bytes clear = HexFilter().ProcessOutput(ReceiveFramed(socket));
      received.insert(received.end(), clear.begin(), clear.end());
      ++frames;
    }
  });
  FilterSocketChannel channel(std::move(c.client), kPatience);
  channel.ClientHandshake({});
  channel.Write(data);
  // received and frames are written by the thread, so they are read only after the join.
  ASSERT_EQ(server.Join(), "");
  EXPECT_EQ(frames, 3);
  EXPECT_TRUE(received == data);
}

TEST_F(FilterChannelTest, ClientRefusesServersItCannotTrust) {
  struct Case {
    const char* name;
    Bytes serverSends;
    std::vector<std::string> required;
    std::string message;  // after "The server at host:port"
  };
  // The expected messages follow "The server at host:port". The "not DataSnap" and "odd no-filter
  // answer" cases show the first five bytes received, in hex.
  const Case cases[] = {
      {"no filters, Blowfish required",
       kNoFilters,
       {"Blowfish"},
       " does not use the transport filter 'Blowfish'"},
      {"other filter, Blowfish required",
       kHexList,
       {"Blowfish"},
       " does not use the transport filter 'Blowfish'"},
      {"unknown filter",
       Framed(B(R"({"TestHex":{},"Zip9":{}})")),
       {},
       " uses the transport filter 'Zip9', which this program does not support"},
      {"public-key filter",
       Cat({Header(7, 9), B(R"({"RSA":{}})")}),
       {},
       " uses a public-key transport filter (such as RSA), which this program does not support"},
      {"not DataSnap",
       B("HTTP/1.1 400 Bad Request\r\n\r\n"),
       {},
       " did not answer the transport filter query (it sent 48 54 54 50 2F); it may not be a "
       "DataSnap server"},
      {"odd no-filter answer",
       {6, 0, 0, 0, 1},
       {},
       " did not answer the transport filter query (it sent 06 00 00 00 01); it may not be a "
       "DataSnap server"},
      {"huge filter list",
       Header(0x0D, kMaxHandshakeJsonLength + 1),
       {},
       " sent a transport filter list of 65537 bytes, more than the limit of 65536"},
      {"list is not JSON",
       Framed(B(R"({"TestHex":)")),
       {},
       " sent a transport filter list that is not a JSON object"},
      {"list is an array",
       Framed(B(R"(["TestHex"])")),
       {},
       " sent a transport filter list that is not a JSON object"},
      {"empty list", Framed(B("{}")), {}, " sent an empty transport filter list"},
      {"parameters not an object",
       Framed(B(R"({"TestHex":[]})")),
       {},
       " sent the transport filter 'TestHex' without a parameter object"},
      {"parameter not text",
       Framed(B(R"({"TestXor":{"Mask":7}})")),
       {},
       " sent the parameter 'Mask' of the transport filter 'TestXor' as something other than "
       "text"},
      {"silent", {}, {}, " did not answer within 200 ms"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c = Connect();
    c.server.SendAll(test.serverSends, kPatience);
    // Patience of 200 ms makes the silent case fail quickly and gives it the time shown in its
    // message.
    FilterSocketChannel channel(std::move(c.client), 200ms);
    EXPECT_EQ(MessageOf<DataSnapError>([&] { channel.ClientHandshake(test.required); }),
              "The server at " + c.peer + test.message);
  }

  // A filter that refuses the server's parameter ends the handshake.
  Connection c = Connect();
  // 300 does not fit in a byte, so XorFilter refuses it and the handshake stops with the filter's,
  // the parameter's and the peer's names.
  c.server.SendAll(Framed(B(R"({"TestXor":{"Mask":"300"}})")), kPatience);
  FilterSocketChannel channel(std::move(c.client), kPatience);
  EXPECT_EQ(MessageOf<ProtocolError>([&] { channel.ClientHandshake({}); }),
            "The transport filter 'TestXor' does not accept the value of 'Mask' sent by " + c.peer);
}

// ---------------------------------------------------------------------------------------------
// Frames after the handshake

TEST_F(FilterChannelTest, FramesFormOneStreamHoweverTheyAreSplit) {
  // The empty frame in the middle must be skipped without ending the stream. The chunk sizes split
  // headers and contents at many different places.
  const Bytes frames = Cat({HexFrame("hello "), Framed({}), HexFrame("wor"), HexFrame("ld")});
  for (std::size_t chunk : {1u, 2u, 5u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    ChunkedSource source(Cat({kHexList, frames}), chunk);
    // Runs the channel over a ByteSource with a fixed peer name instead of a socket, so the split
    // points are fully scripted.
    FilterSocketChannel channel(source, "test:1");
    channel.ClientHandshake({"TestHex"});
    EXPECT_EQ(ReadText(channel, 11, 3), "hello world");
  }

  // The same over a socket, sent one byte at a time while the client reads.
  Connection c = Connect();
  ServerThread server(std::move(c.server), [&](Socket& socket) {
    // Every byte goes in its own send, so the client's reads can see a frame arrive piece by
    // piece.
    for (const Bytes* part : {&kHexList, &frames}) {
      for (std::uint8_t b : *part)
        socket.SendAll(ByteView(&b, 1), kPatience);
    }
    ReceiveUntilClosed(socket);
  });
  FilterSocketChannel channel(std::move(c.client), kPatience);
  channel.ClientHandshake({"TestHex"});
  EXPECT_EQ(ReadText(channel, 11, 3), "hello world");
  channel.Close();
  EXPECT_EQ(server.Join(), "");
}

TEST_F(FilterChannelTest, BadFramesEndTheStreamWithAClearError) {
  // {peer} is filled in per case once the connection's address is known.
  const std::string undecodable = "The reply of the server at {peer} could not be decoded";
  struct Case {
    const char* name;
    Bytes after;  // what follows a good frame holding "ok"
    std::string message;
  };
  const Case cases[] = {
      {"huge length",
       {0x0D, 0xFF, 0xFF, 0xFF, 0xFF},
       undecodable +
           " (it announced a frame of 4294967295 bytes, more than the limit of 16777216)"},
      {"other frame type",
       {0x0C, 0, 0, 0, 1, 'x'},
       undecodable + " (it sent 0C 00 00 00 01 where a frame should start)"},
      {"not hex", Framed(B("zz")), undecodable + " (wrong transport key or not a DataSnap server)"},
      {"cut off", Cat({Header(0x0D, 16), B("abcd")}), "The server at {peer} closed the connection"},
      {"silent", {}, "The server at {peer} did not answer within 200 ms"},
  };
  // A good frame holding "ok" comes first, so every failure shown here happens after a successful
  // handshake and read.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c = Connect();
    c.server.SendAll(Cat({kHexList, HexFrame("ok"), test.after}), kPatience);
    FilterSocketChannel channel(std::move(c.client), 200ms);
    channel.ClientHandshake({});
    EXPECT_EQ(ReadText(channel, 2), "ok");
    if (std::string(test.name) == "cut off") {
      // Take everything the client sent, so that closing ends the stream in order.
      (void)ReceiveExactly(c.server, kQuery.size() + kHexList.size());
      // The client had 16 bytes announced but only 4 arrive, so the next read must report a closed
      // connection rather than a decoding error.
      c.server.Close();
    }
    std::string expected = test.message;
    // 6 is the length of "{peer}".
    expected.replace(expected.find("{peer}"), 6, c.peer);
    EXPECT_EQ(MessageOf<DataSnapError>([&] { (void)ReadText(channel, 1); }), expected);
  }
}

TEST_F(FilterChannelTest, ServerChecksTheClientsQueryAndFilterList) {
  // The server in these cases offers only TestHex, except in the legacy case.
  auto hexOnly = [] {
    std::vector<std::unique_ptr<TransportFilter>> f;
    f.push_back(std::make_unique<HexFilter>());
    return f;
  };
  struct Case {
    const char* name;
    Bytes clientSends;
    bool filtered;
    std::string message;  // after "The client at host:port"; empty: the handshake succeeds
  };
  const Case cases[] = {
      {"no query", B("HELLO"), true,
       " did not start with the transport filter query (it sent 48 45 4C 4C 4F)"},
      {"no list", Cat({kQuery, kNoFilters}), true,
       " did not answer with its transport filter list (it sent 06 00 00 00 00)"},
      {"other filter", Cat({kQuery, Framed(B(R"({"TestXor":{"Mask":"1"}})"))}), true,
       " does not use the transport filter 'TestHex'"},
      {"extra filter", Cat({kQuery, Framed(B(R"({"TestHex":{},"TestXor":{}})"))}), true,
       " uses transport filters that this server does not"},
      {"good", Cat({kQuery, kHexList, HexFrame("hi")}), true, ""},
      {"legacy client without query", B(R"({"method":"connect"})"), false, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Connection c = Connect();
    c.client.SendAll(test.clientSends, kPatience);
    FilterSocketChannel channel(std::move(c.server), kPatience);
    // The client's name is taken from the server's socket, so it includes the client's own port.
    const std::string clientName = channel.RawSocket().PeerName();
    // The legacy case offers no filters, and a client that skips the query is then read as a plain
    // byte stream.
    auto filters = test.filtered ? hexOnly() : std::vector<std::unique_ptr<TransportFilter>>{};
    const std::string message =
        MessageOf<DataSnapError>([&] { channel.ServerHandshake(std::move(filters)); });
    if (!test.message.empty()) {
      EXPECT_EQ(message, "The client at " + clientName + test.message);
      continue;
    }
    ASSERT_EQ(message, "(no error)");
    if (test.filtered) {
      EXPECT_EQ(ReadText(channel, 2), "hi");
      // On success the client receives the server's own filter list, identical to the one it sent.
      EXPECT_EQ(ReceiveExactly(c.client, kHexList.size()), kHexList);
    } else {
      // Reading in steps of 3 checks that the bytes the server handshake looked at are still
      // delivered in order.
      EXPECT_EQ(ReadText(channel, test.clientSends.size(), 3), ToString(test.clientSends));
    }
  }
}

}  // namespace
}  // namespace datasnap
