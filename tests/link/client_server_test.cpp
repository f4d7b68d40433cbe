// The client API against the test support server over loopback.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "datasnap/abort_signal.h"
#include "datasnap/cipher_filters.h"
#include "datasnap/ds_admin_client.h"
#include "datasnap/errors.h"
#include "datasnap/socket.h"
#include "datasnap/sql_connection.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"

namespace {

using namespace std::string_literals;
using datasnap::DataSnapError;
using datasnap::TSQLConnection;
using support_server::CallbackAnswer;
using support_server::Fault;
using support_server::ServerConfig;
using support_server::TestSupportServer;
using tendrion::TServerMethodsClient;

#ifdef _WIN32
// Platform code for a connection reset; the "refuse" case uses its system error text to build the
// other message it will accept.
constexpr int kReset = 10054;  // WSAECONNRESET
#else
constexpr int kReset = ECONNRESET;
#endif

// Four entries, each ending in CRLF and holding non-ASCII letters, so the byte-exact comparisons
// also check that UTF-8 text survives the trip. This is the default list from Sample() and the
// expected result of a plain fetch.
const std::string kStaffList =
    "[SD]Kovács Anna\r\n[SM]Szabó Éva\r\n[HD]Tóth Gábor\r\n[OM]Kiss Erzsébet\r\n";

// Each test gets a new fixture, so connection_ starts unopened and server_ stays null until
// Start() is called.
class ClientServerTest : public ::testing::Test {
 protected:
  // Registers the cipher filters and sets the Blowfish key to the program's default transport key
  // before any connection is made. The client's filter then matches the support server's, unless a
  // case configures a fault such as a wrong key.
  void SetUp() override {
    datasnap::CipherFilters::RegisterCipherFilters();
    datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish,
                                    tendrion::kDefaultTransportKey);
  }

  // A server with the sample staff list unless the config brings its own.
  static ServerConfig Sample() {
    ServerConfig config;
    config.staffList = kStaffList;
    return config;
  }

  // The default argument is evaluated on every call, so each Start() gets a fresh copy of the
  // sample config. Assigning server_ destroys any server from an earlier Start() in the same test.
  void Start(ServerConfig config = Sample()) {
    server_ = std::make_unique<TestSupportServer>(std::move(config));
    // The connect transcript in ClientSendsExactlyTheProtocolsMessages shows which parameters end
    // up on the connection after these two calls.
    tendrion::InitSupportServerConnection(connection_);
    tendrion::SetSupportServer(connection_, "127.0.0.1", server_->Port());
    // This value appears as "CommunicationTimeout":"5000" in the expected connect message. Cases
    // that need another value must set it after Start(), because this line would overwrite an
    // earlier setting.
    connection_.Params.SetValue("CommunicationTimeout", "5000");
  }

  // The refresh's pattern: open, proxy, call, close, free.
  std::string FetchList() { return tendrion::FetchClientNameList(connection_); }

  // The server notices a closed connection a moment after the client has gone.
  void ExpectAllConnectionsClosed() {
    // Polls every 10 ms, for at most 200 × 10 ms = 2 s, and stops as soon as the server reports no
    // open connection.
    for (int i = 0; i < 200 && server_->OpenConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_->OpenConnections(), 0);
    EXPECT_FALSE(connection_.Connected());
  }

  // Counts the requests the server recorded with this method name; each comparison adds 0 or 1.
  int CountRequests(const std::string& method) const {
    int n = 0;
    for (const auto& r : server_->Requests())
      n += r.method == method;
    return n;
  }

  std::unique_ptr<TestSupportServer> server_;
  TSQLConnection connection_;
};

// Three round trips are the upper bound for an inline list. The first request must be connect,
// carrying the configured host and port as JSON string values.
TEST_F(ClientServerTest, ListArrivesWholeInThreeRoundTripsAtTheConfiguredServer) {
  Start();
  EXPECT_EQ(FetchList(), kStaffList);
  EXPECT_LE(server_->RoundTrips(), 3);
  const auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "connect");
  // Streams the whole parameter text on failure, so a mismatch shows what was actually sent.
  EXPECT_NE(requests[0].paramsText.find("\"HostName\":\"127.0.0.1\""), std::string::npos)
      << requests[0].paramsText;
  EXPECT_NE(requests[0].paramsText.find("\"Port\":\"" + std::to_string(server_->Port()) + "\""),
            std::string::npos);
  ExpectAllConnectionsClosed();
}

// The case names state that cap is the largest list sent inline. The euro sign is three UTF-8
// bytes placed at index cap − 1, so it straddles the cap; that list is cap − 1 + 3 + 70000 bytes
// long.
TEST_F(ClientServerTest, ListOfAnySizeAndAlphabetArrivesWhole) {
  const std::size_t cap = 30717;
  struct Case {
    const char* name;
    std::string list;
  } cases[] = {
      {"empty", ""},
      {"exactly inline", std::string(cap, 'a')},
      {"one byte over", std::string(cap + 1, 'a')},
      {"euro at the boundary", std::string(cap - 1, 'a') + "€" + std::string(70000, 'b')},
      {"10,000 entries",
       [] {
         // Builds 10,000 distinct numbered lines with non-ASCII text, testing a long list made of
         // many short entries.
         std::string s;
         for (int i = 0; i < 10000; ++i)
           s += "[SD]Munkatárs " + std::to_string(i) + "\r\n";
         return s;
       }()},
  };
  // Each case replaces the server through Start(), so every list travels over its own connection.
  // Each case must end with all connections closed.
  for (const auto& c : cases) {
    ServerConfig config;
    config.staffList = c.list;
    Start(config);
    EXPECT_EQ(FetchList(), c.list) << c.name;
    ExpectAllConnectionsClosed();
  }
}

// Everything the client writes after the filter handshake, byte for byte, in the message forms
// of the wire protocol: the connect properties as strings, an unprepared execute for the list,
// prepare / execute with a null row for outputs / more_blob with six values when the list is long,
// and command_close for every prepared command before disconnect.
TEST_F(ClientServerTest, ClientSendsExactlyTheProtocolsMessages) {
  // An unprepared execute that carries the command type and text in its fields. The inline list
  // case sends only this and then disconnects.
  const std::string execList =
      R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod",)"
      R"("TServerMethods.GetClientNameList"]}]})";
  // The long list is fetched again through a prepared command: after this prepare, execute refers
  // to handle 0.
  const std::string prepareList =
      R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",)"
      R"("TServerMethods.GetClientNameList"]})";
  // Every prepared command on handle 0 is closed before the disconnect.
  const std::string goodbye0 =
      R"({"method":"command_close","params":[0]}{"method":"disconnect","params":[0]})";
  // The row of ClientId "abc", CallbackId "cb1", Msg {"a":1}, Response and result null.
  const std::string notifyRow =
      "\x23"
      "abc\x23"
      "cb1\x40\x00\x00\x00\x07{\"a\":1}\xC0\xC0"s;
  // afterConnect holds everything the client writes after the connect message; the loop below
  // prepends that message.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string afterConnect;
  } cases[] = {
      {"list inline", [&] { (void)FetchList(); },
       execList + R"({"method":"disconnect","params":[0]})"},
      {"list through more_blob",
       [&] {
         // Changes the list on the running server after Start(), making it longer than the inline
         // lists above. This forces the prepared execute and two more_blob requests, whose second
         // value goes 1, then 2.
         server_->SetStaffList(std::string(70000, 'x'));
         (void)FetchList();
       },
       execList + prepareList + R"({"method":"execute","params":[{"handle":[0]},{"data":[1,)" +
           "\xC0" + R"(]}]})" + R"({"method":"more_blob","params":[0,1,0,0,true,0]})" +
           R"({"method":"more_blob","params":[0,2,0,0,true,0]})" + goodbye0},
      {"NotifyCallback",
       [&] {
         // NotifyCallback runs on a connection opened and closed explicitly, not through the
         // refresh helper.
         connection_.Open();
         datasnap::TDSAdminClient admin(connection_.DBXConnection(), false);
         datasnap::TJSONObject msg;
         msg.AddPair("a", std::make_unique<datasnap::TJSONNumber>(1));
         datasnap::TJSONValue* response = nullptr;
         (void)admin.NotifyCallback("abc", "cb1", &msg, response);
         // The caller owns whatever the call stores in response and deletes it here, even when it
         // is null.
         delete response;
         connection_.Close();
       },
       R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",)"
       R"("DSAdmin.NotifyCallback"]})"
       R"({"method":"execute","params":[{"handle":[0]},{"data":[22,)" +
           notifyRow + "]}]}" + goodbye0},
  };
  // Each case gets a fresh server, so its transcript holds only that case's single connection.
  for (const auto& c : cases) {
    Start();
    c.call();
    ExpectAllConnectionsClosed();
    // The expected connect message lists every property as a string, with the port spliced in and
    // the Filters value as escaped JSON text.
    const std::string connect =
        R"({"method":"connect","params":[{"DriverName":"Datasnap","DriverUnit":"DbxDataSnap",)"
        R"("HostName":"127.0.0.1","Port":")" +
        std::to_string(server_->Port()) +
        R"(","CommunicationProtocol":"tcp/ip","DatasnapContext":"datasnap/",)"
        R"("Filters":"{\"Blowfish\":{}}","CommunicationTimeout":"5000"}]})";
    const auto transcripts = server_->Transcripts();
    // Exactly one transcript means the call used a single connection.
    ASSERT_EQ(transcripts.size(), 1u) << c.name;
    EXPECT_EQ(transcripts[0], connect + c.afterConnect) << c.name;
  }
}

// ClientNameExists is called three times and ClientNameDelete once, yet only two prepares are
// expected. Each method is prepared at most once per proxy, and GetClientNameList runs without
// one.
TEST_F(ClientServerTest, ProxyPreparesEachMethodOnce) {
  Start();
  connection_.Open();
  {
    TServerMethodsClient proxy(connection_.DBXConnection());
    EXPECT_TRUE(proxy.ClientNameExists("[SD]Kovács Anna"));
    EXPECT_FALSE(proxy.ClientNameExists("[SD]Senki"));
    proxy.ClientNameDelete("[SD]Kovács Anna");
    EXPECT_FALSE(proxy.ClientNameExists("[SD]Kovács Anna"));
    // After the delete, the server returns the remaining three entries in their original order.
    EXPECT_EQ(proxy.GetClientNameList(),
              "[SM]Szabó Éva\r\n[HD]Tóth Gábor\r\n[OM]Kiss Erzsébet\r\n");
    connection_.Close();
  }                                        // the proxy frees its detached commands after the close
  EXPECT_EQ(CountRequests("prepare"), 2);  // ClientNameExists and ClientNameDelete
  ExpectAllConnectionsClosed();
}

// No Start() runs here, so connection_ was never opened, and constructing the proxy must throw
// this exact text.
TEST_F(ClientServerTest, ProxyNeedsAnOpenConnection) {
  try {
    TServerMethodsClient proxy(connection_.DBXConnection());
    FAIL() << "no exception";
  } catch (const datasnap::UsageError& e) {
    EXPECT_STREQ(e.what(), "Connection cannot be nil.  Make sure the connection has been opened.");
  }
}

// An unknown method must come back as a ServerError carrying the server's text after a "Remote
// error: " prefix. The same open connection must then still serve a proxy call.
TEST_F(ClientServerTest, ServerErrorCarriesTheServersMessageAndTheSessionGoesOn) {
  Start();
  connection_.Open();
  auto command = connection_.DBXConnection()->CreateCommand();
  command->CommandType = datasnap::kServerMethodCommandType;
  command->Text = "TServerMethods.Missing";
  // Parameter 0 is given a value before the execute.
  command->Parameters(0).Value.SetWideString("x");
  try {
    command->ExecuteUpdate();
    FAIL() << "no exception";
  } catch (const datasnap::ServerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Remote error: TServerMethods.Missing method not found in the server method list");
  }
  TServerMethodsClient proxy(connection_.DBXConnection());
  EXPECT_EQ(proxy.GetClientNameList(), kStaffList);
  connection_.Close();
  ExpectAllConnectionsClosed();
}

// The callback for this client answers with result true and the JSON response true, the
// combination OnlyTheLiteralTrueAccepts accepts. The call must take at most four round trips.
TEST_F(ClientServerTest, SupportRequestCarriesEveryMemberInOrder) {
  ServerConfig config = Sample();
  config.callbacks["[SM]Szabó Éva"] = CallbackAnswer{true, "true"};
  Start(config);
  tendrion::SendSupportRequest(connection_, {"[SM]Szabó Éva", "123456789", "ab12", ""});
  EXPECT_LE(server_->RoundTrips(), 4);

  const auto requests = server_->Requests();
  const auto it = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "execute" && r.commandText == "DSAdmin.NotifyCallback";
  });
  ASSERT_NE(it, requests.end());
  // Five strings are sent: client id, callback id, the message JSON, then the response and result
  // parameters, which go out as null.
  ASSERT_EQ(it->strings.size(), 5u);
  EXPECT_EQ(it->strings[0], "[SM]Szabó Éva");
  EXPECT_EQ(it->strings[1], "Request");
  // The JSON members appear in a fixed order, with the three request values first and an empty
  // FirmID and Msg, because both were empty strings here.
  EXPECT_EQ(it->strings[2], R"({"Type":1,"TeamViewerID":"123456789","TeamViewerPassword":"ab12",)"
                            R"("FirmID":"","Msg":""})");
  EXPECT_EQ(it->strings[3], "<null>");
  EXPECT_EQ(it->strings[4], "<null>");
  ExpectAllConnectionsClosed();
}

// Of the ten result/response pairs, only a true result with the bare JSON literal true is
// accepted. A quoted "true", 1, [true], {} or a null on either side fails with the message
// "NotifyCallback error".
TEST_F(ClientServerTest, OnlyTheLiteralTrueAccepts) {
  struct Case {
    std::optional<bool> result;  // nullopt: the result came back null
    std::optional<std::string> response;
    bool accepted;
  } cases[] = {
      {true, "true", true},    {true, "\"true\"", false},
      {false, "true", false},  {true, std::nullopt, false},
      {true, "false", false},  {true, "null", false},
      {true, "1", false},      {true, "{}", false},
      {true, "[true]", false}, {std::nullopt, "true", false},
  };
  // One server serves every case; SetCallback changes its answer between requests.
  Start();
  for (const auto& c : cases) {
    // Builds a label such as "null / true" or "true / (none)" to show which case failed.
    const std::string what = std::string(!c.result   ? "null"
                                         : *c.result ? "true"
                                                     : "false") +
                             " / " + c.response.value_or("(none)");
    server_->SetCallback("[HD]Tóth Gábor", CallbackAnswer{c.result, c.response});
    try {
      tendrion::SendSupportRequest(connection_, {"[HD]Tóth Gábor", "1", "p", "CÉG"});
      EXPECT_TRUE(c.accepted) << what;
    } catch (const DataSnapError& e) {
      EXPECT_FALSE(c.accepted) << what;
      EXPECT_STREQ(e.what(), "NotifyCallback error") << what;
    }
    // The connection must be closed after an accepted request and after a refused one alike.
    ExpectAllConnectionsClosed();
  }
  // A client id the server does not know is refused the same way.
  EXPECT_THROW(tendrion::SendSupportRequest(connection_, {"[SD]Senki", "1", "p", ""}),
               DataSnapError);
  ExpectAllConnectionsClosed();
}

// Two rounds: a server without the filter, and a server with the filter but the wrong key. The
// list fetch and the support request must both fail in each.
TEST_F(ClientServerTest, ServerWithoutTheFilterOrWithAnotherKeyIsRefused) {
  for (bool blowfish : {false, true}) {
    ServerConfig config = Sample();
    config.useBlowfish = blowfish;
    if (blowfish) config.fault = Fault::WrongKey;
    Start(config);
    EXPECT_THROW(FetchList(), DataSnapError) << (blowfish ? "wrong key" : "no filter");
    EXPECT_THROW(tendrion::SendSupportRequest(connection_, {"[SD]Kovács Anna", "1", "p", ""}),
                 DataSnapError);
    ExpectAllConnectionsClosed();
  }
}

// Every way a server can misbehave ends in one exact message, within the step's deadline, with
// the connection closed; after refusing a server the client sends it nothing more.
TEST_F(ClientServerTest, HostileServersEndInTheirOwnMessageWithinTheDeadline) {
  using namespace std::chrono_literals;
  // The expected messages quote these same numbers. The time windows below use them too, so the
  // text and the timing check the same settings.
  constexpr auto kConnect = 1500ms;  // not the defaults
  constexpr auto kReply = 1200ms;
  enum class Call { List, Notify };
  enum class Window { None, Connect, Reply };
  struct Case {
    const char* name;
    Fault fault;
    Call call;
    // withPeer replaces only the first '@', so each message may mention the peer only once.
    std::string expected;  // "@" stands for 127.0.0.1:port
    Window window = Window::None;
    bool refused = false;  // the server must see nothing after its handshake answer
    std::function<void(ServerConfig&)> tweak = nullptr;
    // A close before the server read anything may reach the client as a reset instead.
    std::string orReset = "";
  };
  // Returns a config tweak that makes the server send `bytes` bytes every 400 ms, starting from
  // its answer to the named method. In the cases below, the empty name is paired with the
  // handshake.
  const auto trickle = [](std::string from, std::size_t bytes) {
    return [from, bytes](ServerConfig& c) {
      c.trickleFrom = from;
      c.trickleBytes = bytes;
      c.trickleEvery = 400ms;
    };
  };
  // A 5000-byte list with an inline capacity of 100 forces the result to come in more_blob rounds.
  const auto longList = [](ServerConfig& c) {
    c.staffList = std::string(5000, 'x');
    c.inlineCapacity = 100;
  };
  // Combines the long list with trickling from the more_blob answers, so the stall happens in a
  // more_blob reply.
  const auto longListTrickle = [&](ServerConfig& c) {
    longList(c);
    trickle("more_blob", 8)(c);
  };
  const Case cases[] = {
      {"trickled handshake", Fault::Trickle, Call::List,
       "Cannot connect to @: the server did not complete the transport filter handshake within "
       "the connect time-out of 1500 ms",
       Window::Connect, false, trickle("", 2)},
      {"trickled connect answer", Fault::Trickle, Call::List,
       "Cannot connect to @: the server did not answer the connect request within the connect "
       "time-out of 1500 ms",
       Window::Connect, false, trickle("connect", 8)},
      {"trickled prepare answer", Fault::Trickle, Call::Notify,
       "The server at @ did not send its whole answer to the request to prepare "
       "DSAdmin.NotifyCallback within the reply time-out of 1200 ms",
       Window::Reply, false, trickle("prepare", 8)},
      {"trickled execute answer", Fault::Trickle, Call::List,
       "The server at @ did not send its whole answer to the request to run "
       "TServerMethods.GetClientNameList within the reply time-out of 1200 ms",
       Window::Reply, false, trickle("execute", 8)},
      {"trickled more_blob answer", Fault::Trickle, Call::List,
       "The server at @ did not send its whole answer to the request for more of the result of "
       "TServerMethods.GetClientNameList within the reply time-out of 1200 ms",
       Window::Reply, false, longListTrickle},
      {"silent", Fault::Silent, Call::List,
       "Cannot connect to @: the server did not complete the transport filter handshake within "
       "the connect time-out of 1500 ms",
       Window::Connect},
      {"endless empty frames", Fault::EmptyFrames, Call::List,
       "Cannot connect to @: the server did not answer the connect request within the connect "
       "time-out of 1500 ms",
       Window::Connect},
      {"no data row, list", Fault::NoDataRow, Call::List,
       "The answer of the server at @ to TServerMethods.GetClientNameList holds no value for its "
       "parameter 0, although the method returns one"},
      {"no data row, notify", Fault::NoDataRow, Call::Notify,
       "The answer of the server at @ to DSAdmin.NotifyCallback holds none of the method's "
       "results"},
      {"empty result", Fault::EmptyResult, Call::List,
       "The answer of the server at @ to TServerMethods.GetClientNameList holds no value for its "
       "parameter 0, although the method returns one"},
      {"stray reply", Fault::StrayReply, Call::List,
       "The server at @ sent more than one answer to the connect request"},
      {"tiny more_blob chunks", Fault::TinyChunks, Call::List,
       "The server at @ sends the result of TServerMethods.GetClientNameList in pieces too small "
       "to finish (106 bytes after 2 requests)",
       Window::None, false, longList},
      {"reply that does not decrypt", Fault::GarbledReply, Call::List,
       "The answer of the server at @ to the connect request cannot be read (Malformed DataSnap "
       "message: expected '{' at the start of a message but got byte 0x82 at byte 0 of the "
       "message). The transport key may not match the server's."},
      {"another key", Fault::WrongKey, Call::List, "The server at @ closed the connection"},
      {"huge frame", Fault::HugeFrame, Call::List,
       "The reply of the server at @ could not be decoded (it announced a frame of 4294967280 "
       "bytes, more than the limit of 16777216)"},
      {"no filter", Fault::None, Call::List,
       "The server at @ does not use the transport filter 'Blowfish'", Window::None, true,
       [](ServerConfig& c) { c.useBlowfish = false; }},
      {"unknown filter", Fault::UnknownFilter, Call::Notify,
       "The server at @ does not use the transport filter 'Blowfish'", Window::None, true},
      {"garbage", Fault::Garbage, Call::List,
       "The server at @ did not answer the transport filter query (it sent 48 54 54 50 2F); it "
       "may not be a DataSnap server",
       Window::None, true},
      {"refuse", Fault::Refuse, Call::List, "The server at @ closed the connection", Window::None,
       false, nullptr, "The connection to @ was lost: " + datasnap::SystemErrorText(kReset)},
      {"close mid reply", Fault::CloseMidReply, Call::List,
       "The server at @ closed the connection"},
  };
  for (const auto& c : cases) {
    ServerConfig config = Sample();
    config.fault = c.fault;
    if (c.tweak) c.tweak(config);
    Start(config);
    // Set after Start(), because Start() writes CommunicationTimeout as 5000.
    connection_.Params.SetValue("ConnectTimeout", "1500");
    connection_.Params.SetValue("CommunicationTimeout", "1200");
    const std::string peer = "127.0.0.1:" + std::to_string(server_->Port());
    const auto withPeer = [&](std::string text) {
      if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, peer);
      return text;
    };
    // The clock covers the whole call, including connect and close.
    const auto started = std::chrono::steady_clock::now();
    std::string message = "(no exception)";
    try {
      if (c.call == Call::List) {
        (void)FetchList();
      } else {
        tendrion::SendSupportRequest(connection_, {"[SD]Kovács Anna", "1", "p", ""});
      }
    } catch (const DataSnapError& e) {
      message = e.what();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A case with an orReset text also passes when the exact reset message arrives; otherwise the
    // message must match expected exactly.
    if (!c.orReset.empty() && message == withPeer(c.orReset)) {
      SUCCEED() << c.name << " ended in a reset";
    } else {
      EXPECT_EQ(message, withPeer(c.expected)) << c.name;
    }
    // The elapsed time must be at least the deadline and less than one second over it. This shows
    // that the step's own deadline, and neither an earlier failure nor a later one, ended the
    // wait.
    if (c.window != Window::None) {
      const auto limit = c.window == Window::Connect ? std::chrono::milliseconds(kConnect)
                                                     : std::chrono::milliseconds(kReply);
      EXPECT_GE(elapsed, limit) << c.name;
      EXPECT_LT(elapsed, limit + 1s) << c.name;
    }
    EXPECT_FALSE(connection_.Connected()) << c.name;
    // Stops the server before the refused checks read its record.
    server_->Stop();
    if (c.refused) {
      // gtest evaluates the streamed text only when the expectation fails, so Requests()[0] is
      // read only when the list is not empty.
      EXPECT_TRUE(server_->Requests().empty()) << c.name << ": " << server_->Requests()[0].method;
      EXPECT_EQ(server_->HeldBytes(), 0) << c.name;
    }
  }
}

// Starting and then stopping the server yields a port on which nothing listens. The connect error
// must name that host and port.
TEST_F(ClientServerTest, UnreachableServerNamesHostAndPort) {
  Start();
  const std::uint16_t port = server_->Port();
  server_->Stop();
  try {
    connection_.Open();
    FAIL() << "no exception";
  } catch (const datasnap::ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(connection_.Connected());
}

// A cancelled task's connection: an abort from another thread ends the connect or the call
// that waits, long before its time-out, and closes the connection; an abort given before the
// connect connects to nothing.
TEST_F(ClientServerTest, AnAbortEndsAWaitingConnectOrCallAndClosesTheConnection) {
  using namespace std::chrono_literals;
  enum class Abort { BeforeConnect, InConnect, InCall };
  const struct {
    const char* name;
    Fault fault;
    Abort abort;
    bool serverSeesClose;  // a trickling server only notices at its next piece
  } cases[] = {
      {"waiting for the connect", Fault::Silent, Abort::InConnect, true},
      {"waiting for a reply", Fault::Trickle, Abort::InCall, false},
      {"given before the connect", Fault::None, Abort::BeforeConnect, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config = Sample();
    config.fault = c.fault;
    // Set for every case: one byte every 30 s keeps a trickled execute answer unfinished long past
    // the 5 s bound.
    config.trickleFrom = "execute";
    config.trickleBytes = 1;
    config.trickleEvery = 30s;
    Start(config);
    // With 30 s time-outs, only the abort can end the wait within the 5 s checked below.
    connection_.Params.SetValue("ConnectTimeout", "30000");
    connection_.Params.SetValue("CommunicationTimeout", "30000");
    const auto signal = std::make_shared<datasnap::AbortSignal>();
    // The connection shares the signal, so an Abort() from any thread reaches the connect or call
    // that is waiting.
    connection_.SetAbortSignal(signal);
    // The signal is already set when FetchList starts, so no connection should ever reach the
    // server.
    if (c.abort == Abort::BeforeConnect) signal->Abort();

    // Waits up to 1000 × 10 ms = 10 s for the server to see a connection (InConnect) or an execute
    // (InCall). After 200 ms more it aborts.
    std::thread aborter([&] {
      if (c.abort == Abort::BeforeConnect) return;
      const auto waiting = [&] {
        return c.abort == Abort::InConnect ? server_->Connections() > 0
                                           : CountRequests("execute") > 0;
      };
      for (int i = 0; i < 1000 && !waiting(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(200ms);  // the client is in its wait by now
      signal->Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)FetchList(), DataSnapError);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the case ends because the thread uses c and signal by reference.
    aborter.join();

    // Far below the 30 s it would otherwise wait.
    EXPECT_LT(elapsed, 5s);
    EXPECT_FALSE(connection_.Connected());
    // Only checked where the server notices the close promptly; a trickling server would not
    // notice it within the polling time.
    if (c.serverSeesClose) {
      ExpectAllConnectionsClosed();
    }
    if (c.abort == Abort::BeforeConnect) {
      EXPECT_EQ(server_->Connections(), 0);
    }
    // Destroys this case's server before the next case starts another one.
    server_.reset();
  }
}

// TStrings keeps the parameters as name=value lines.
TEST(TStrings, ParameterLinesFollowTheListRules) {
  datasnap::TStrings params{"DriverUnit=DbxDataSnap", "HostName=localhost", "Port=211"};
  params.SetValue("hostname", "support.example");  // names ignore case; replaced in place
  params.SetValue("Filters", "{}");                // appended
  params.SetValue("Port", "");                     // removed
  EXPECT_EQ(params.Lines(), (std::vector<std::string>{"DriverUnit=DbxDataSnap",
                                                      "hostname=support.example", "Filters={}"}));
  // Lookup ignores case, as SetValue does.
  EXPECT_EQ(params.Values("HOSTNAME"), "support.example");
  // Asking for a removed name yields an empty string.
  EXPECT_EQ(params.Values("Port"), "");
}

}  // namespace
