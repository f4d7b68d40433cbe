// The TLS tunnel's own decisions, through the stream interface with a scripted transport: which
// certificates are accepted, what each refusal says, and how a server that is not TLS, or hangs
// up, is told apart. The same tests run against OpenSSL natively and against the system's TLS
// stack under Wine; the stunnel test (tests/e2e/tls_link.sh) covers real certificates.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/filter_channel.h"
#include "datasnap/sql_connection.h"
#include "datasnap/tls/tls.h"
#include "server/connection_settings.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"

namespace datasnap {
namespace {

using namespace std::chrono_literals;

Sha256 Filled(std::uint8_t value) {
  Sha256 digest;
  digest.fill(value);
  return digest;
}

// ---------------------------------------------------------------------------------------------
// The trust decision.

struct JudgeCase {
  const char* name;
  bool trusted, timeValid, nameMatches;
  std::vector<Sha256> pins;
  std::optional<TlsFailure> expected;
};

TEST(TlsTrust, PinsDecideAloneOtherwiseChainDatesAndNameInThisOrder) {
  const Sha256 leaf = Filled(0xAB);
  const std::vector<JudgeCase> cases = {
      {"all good, no pin", true, true, true, {}, std::nullopt},
      {"untrusted", false, true, true, {}, TlsFailure::kUntrusted},
      {"expired", true, false, true, {}, TlsFailure::kExpired},
      {"other host", true, true, false, {}, TlsFailure::kHostMismatch},
      {"untrusted and expired", false, false, false, {}, TlsFailure::kUntrusted},
      {"expired, other host", true, false, false, {}, TlsFailure::kExpired},
      // The pin is the trust: a self-made, expired certificate for another name passes.
      {"pinned, nothing else holds", false, false, false, {Filled(1), leaf}, std::nullopt},
      {"pin differs, all else good", true, true, true, {Filled(1)}, TlsFailure::kPinMismatch},
  };
  for (const JudgeCase& c : cases) {
    CertificateFacts facts;
    facts.sha256 = leaf;
    facts.chainTrusted = c.trusted;
    facts.timeValid = c.timeValid;
    facts.nameMatches = c.nameMatches;
    EXPECT_EQ(JudgeCertificate(facts, c.pins), c.expected) << c.name;
  }
}

std::string Repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i)
    text += part;
  return text;
}

TEST(TlsTrust, PinsAreReadInTheFormsAdministratorsCopyThem) {
  EXPECT_TRUE(ParsePins("").empty());
  EXPECT_TRUE(ParsePins(" , ").empty());
  EXPECT_EQ(ParsePins(Repeat("a", 64)), std::vector<Sha256>{Filled(0xAA)});
  EXPECT_EQ(ParsePins("AA" + Repeat(":AA", 31)), std::vector<Sha256>{Filled(0xAA)});
  EXPECT_EQ(ParsePins(" " + Repeat("0", 64) + " ,\t" + Repeat("F", 64)),
            (std::vector<Sha256>{Filled(0), Filled(0xFF)}));
  EXPECT_EQ(HexOf(Filled(0xAB)), Repeat("ab", 32));
}

TEST(TlsTrust, AMalformedPinIsNamedNotIgnored) {
  const std::vector<std::string> bad = {std::string(63, 'a'), std::string(66, 'a'),
                                        std::string(63, 'a') + "g"};
  for (const std::string& pin : bad) {
    try {
      (void)ParsePins(std::string(64, 'b') + "," + pin);
      ADD_FAILURE() << pin << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The certificate pin \"" + pin + "\" is not a SHA-256 value in hex (64 digits)");
    }
  }
}

TEST(TlsTrust, EveryRefusalSaysWhatFailedWhereAndTheCertificatesHash) {
  const std::string sha = HexOf(Filled(0x5C));
  const std::string cert = "The certificate of the server at srv.example:8443 ";
  const std::string its = "; its SHA-256 is " + sha;
  const std::vector<std::pair<TlsFailure, std::string>> cases = {
      {TlsFailure::kPinMismatch,
       cert + "matches none of the pinned SHA-256 values (ServerCertSHA256)" + its},
      {TlsFailure::kUntrusted, cert + "was not issued by an authority this computer trusts" + its},
      {TlsFailure::kExpired, cert + "has expired or is not valid yet" + its},
      {TlsFailure::kHostMismatch, cert + "is made out to another host name" + its},
      {TlsFailure::kNotTls,
       "The server at srv.example:8443 does not speak TLS (its answer is not a TLS record)"},
      {TlsFailure::kClosedBeforeTls,
       "The server at srv.example:8443 closed the connection without answering the TLS "
       "greeting; it may be a server without TLS"},
      {TlsFailure::kClosedInHandshake,
       "The server at srv.example:8443 closed the connection during the TLS handshake"},
      {TlsFailure::kHandshakeFailed,
       "The TLS handshake with the server at srv.example:8443 failed: no shared cipher"},
  };
  for (const auto& [failure, message] : cases) {
    const TlsError e(failure, "srv.example:8443", sha, "no shared cipher");
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.Failure(), failure);
    EXPECT_EQ(e.CertSha256(), sha);
  }
}

// ---------------------------------------------------------------------------------------------
// The handshake over a scripted server.

// Plays the server's side from a script: each entry is one delivery; after the script, the
// server closes the connection (or stays silent until the deadline when silent is set).
class ScriptedServer final : public ByteStream {
 public:
  ScriptedServer(std::vector<Bytes> script, bool silent, Bytes& sent)
      : script_(script.begin(), script.end()), silent_(silent), sent_(sent) {}
  void WriteAll(ByteView data, Deadline) override {
    sent_.insert(sent_.end(), data.begin(), data.end());
  }
  std::size_t ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) override {
    if (script_.empty()) {
      if (!silent_) return 0;
      while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
      throw TimeoutError("The server at fake:1 did not answer within 50 ms");
    }
    Bytes& next = script_.front();
    const std::size_t n = std::min(buffer.size(), next.size());
    std::copy_n(next.begin(), n, buffer.begin());
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) script_.pop_front();
    return n;
  }
  bool HasPendingData() const noexcept override { return !script_.empty(); }
  void Shutdown() noexcept override {}
  void Close() noexcept override {}

 private:
  std::deque<Bytes> script_;
  bool silent_;
  Bytes& sent_;
};

struct HandshakeCase {
  const char* name;
  std::vector<Bytes> script;
  TlsFailure expected;
};

TEST(TlsHandshake, AServerThatIsNotTlsOrHangsUpIsNamedAsSuch) {
  // A DataSnap server without TLS answers a greeting it cannot read with its own header, or
  // hangs up; a TLS server may hang up after the start of its answer.
  const Bytes dataSnapHeader = {6, 0, 0, 0, 0};
  const Bytes httpAnswer = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'};
  const Bytes serverHelloStart = {22, 3, 3, 0, 90, 2, 0, 0, 86, 3, 3};
  const std::vector<HandshakeCase> cases = {
      {"hangs up at once", {}, TlsFailure::kClosedBeforeTls},
      {"DataSnap header", {dataSnapHeader}, TlsFailure::kNotTls},
      {"HTTP", {httpAnswer}, TlsFailure::kNotTls},
      {"hangs up inside the server hello", {serverHelloStart}, TlsFailure::kClosedInHandshake},
  };
  for (const HandshakeCase& c : cases) {
    Bytes sent;
    const TlsOptions options{"tls.example", 4433, {}};
    try {
      (void)StartTls(std::make_unique<ScriptedServer>(c.script, false, sent), options,
                     std::chrono::steady_clock::now() + 20s);
      ADD_FAILURE() << c.name << ": the handshake succeeded";
    } catch (const TlsError& e) {
      EXPECT_EQ(e.Failure(), c.expected) << c.name << ": " << e.what();
      EXPECT_EQ(e.HostPort(), "tls.example:4433") << c.name;
    }
    // The client spoke first, with a TLS handshake record, and only that.
    ASSERT_GE(sent.size(), 5u) << c.name;
    EXPECT_EQ(sent[0], 22) << c.name;
    EXPECT_EQ(sent[1], 3) << c.name;
  }
}

TEST(TlsHandshake, TheHandshakeEndsAtTheDeadlineAsATimeOut) {
  Bytes sent;
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)StartTls(std::make_unique<ScriptedServer>(std::vector<Bytes>{}, true, sent),
                   TlsOptions{"tls.example", 4433, {}}, start + 50ms);
    ADD_FAILURE() << "the handshake succeeded";
  } catch (const TlsError& e) {
    ADD_FAILURE() << "a time-out became a TLS failure: " << e.what();
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "The server at fake:1 did not answer within 50 ms");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// The connection's own deadline bounds the handshake: a server that takes the connection and
// never answers the greeting is given up on when the connect time-out is over, not the (much
// longer) reply time-out, and the message says which step was left unfinished.
TEST(TlsHandshake, TheConnectTimeOutCoversTheHandshake) {
  Socket silent = Socket::Listen("127.0.0.1", 0);  // never accepts: the system completes TCP
  const std::string port = std::to_string(silent.LocalPort());
  TSQLConnection connection;
  connection.DriverName = "Datasnap";
  connection.Params = {"HostName=127.0.0.1", "Port=" + port,
                       "ServerTLS=1",        "ServerCertSHA256=" + std::string(64, 'c'),
                       "ConnectTimeout=700", "CommunicationTimeout=60000"};
  const auto start = std::chrono::steady_clock::now();
  try {
    connection.Open();
    ADD_FAILURE() << "the connection opened";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot connect to 127.0.0.1:" + port +
                                         ": the server did not complete the TLS handshake within "
                                         "the connect time-out of 700 ms");
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 700ms);
  EXPECT_LT(elapsed, 30s);
}

// A cancel from another thread reaches through the channel to the stream under it: a read that
// waits for a silent server ends at once instead of at its deadline.
TEST(TlsStream, ShutdownFromAnotherThreadEndsAWaitingReadThroughTheChannel) {
  Socket listener = Socket::Listen("127.0.0.1", 0);
  Socket client = Socket::Connect("127.0.0.1", listener.LocalPort(), 5000ms);
  Socket server = listener.Accept(5000ms);  // stays silent
  FilterSocketChannel channel(std::make_unique<SocketStream>(std::move(client)), "silent:1",
                              60000ms);
  const auto start = std::chrono::steady_clock::now();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    channel.Shutdown();
  });
  std::array<std::uint8_t, 4> buffer{};
  try {
    (void)channel.Read(buffer);
    ADD_FAILURE() << "the read returned";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "The server at silent:1 closed the connection");
  }
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// ---------------------------------------------------------------------------------------------
// The connection parameters.

TEST(TlsParameters, AnUnknownServerTlsValueOrABadPinStopsTheConnectionBeforeAnyByte) {
  struct Case {
    std::string tls, pins, message;
  };
  const std::vector<Case> cases = {
      {"ServerTLS=yes",
       "ServerCertSHA256=", "The connection parameter ServerTLS=yes is neither 0 nor 1"},
      {"ServerTLS=1", "ServerCertSHA256=12ab",
       "The certificate pin \"12ab\" is not a SHA-256 value in hex (64 digits)"},
  };
  for (const Case& c : cases) {
    TSQLConnection connection;
    connection.DriverName = "Datasnap";
    // Port 1 on loopback: nothing listens there, so any attempt to connect would say so.
    connection.Params = {"HostName=127.0.0.1", "Port=1", c.tls, c.pins};
    try {
      connection.Open();
      ADD_FAILURE() << c.tls << " " << c.pins << " was accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TlsParameters, WithTlsOffTheWireIsUnchangedAndTheSettingsStayOurs) {
  CipherFilters::RegisterCipherFilters();
  CipherFilters::SetKey(CipherFilters::kBlowfish, tendrion::kDefaultTransportKey);
  support_server::ServerConfig config;
  config.staffList = "[SD]Alfa\r\n";
  support_server::TestSupportServer server(config);
  TSQLConnection connection;
  tendrion::InitSupportServerConnection(connection);
  tendrion::SetSupportServer(connection, "127.0.0.1", server.Port());
  // A pin without the tunnel changes nothing: the pin belongs to the tunnel alone.
  connection.Params.SetValue(kServerTlsParam, "0");
  connection.Params.SetValue(kServerCertParam, std::string(64, 'c'));
  EXPECT_EQ(tendrion::FetchClientNameList(connection), "[SD]Alfa\r\n");
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "connect");
  EXPECT_NE(requests[0].paramsText.find("\"HostName\":\"127.0.0.1\""), std::string::npos)
      << requests[0].paramsText;
  EXPECT_EQ(requests[0].paramsText.find("ServerTLS"), std::string::npos) << requests[0].paramsText;
  EXPECT_EQ(requests[0].paramsText.find("ServerCertSHA256"), std::string::npos)
      << requests[0].paramsText;
}

}  // namespace
}  // namespace datasnap
