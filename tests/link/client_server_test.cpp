// The client API against the test support server over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/sql_connection.h"
#include "server/connection_settings.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"

namespace {

using datasnap::DataSnapError;
using datasnap::TSQLConnection;
using support_server::CallbackAnswer;
using support_server::Fault;
using support_server::ServerConfig;
using support_server::TestSupportServer;
using tendrion::TServerMethodsClient;

const std::string kStaffList =
    "[SD]Kovács Anna\r\n[SM]Szabó Éva\r\n[HD]Tóth Gábor\r\n[OM]Kiss Erzsébet\r\n";

class ClientServerTest : public ::testing::Test {
 protected:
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

  void Start(ServerConfig config = Sample()) {
    server_ = std::make_unique<TestSupportServer>(std::move(config));
    tendrion::InitSupportServerConnection(connection_);
    tendrion::SetSupportServer(connection_, "127.0.0.1", server_->Port());
    connection_.Params.SetValue("CommunicationTimeout", "5000");
  }

  // The refresh's pattern: open, proxy, call, close, free.
  std::string FetchList() { return tendrion::FetchClientNameList(connection_); }

  // The server notices a closed connection a moment after the client has gone.
  void ExpectAllConnectionsClosed() {
    for (int i = 0; i < 200 && server_->OpenConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_->OpenConnections(), 0);
    EXPECT_FALSE(connection_.Connected());
  }

  int CountRequests(const std::string& method) const {
    int n = 0;
    for (const auto& r : server_->Requests())
      n += r.method == method;
    return n;
  }

  std::unique_ptr<TestSupportServer> server_;
  TSQLConnection connection_;
};

TEST_F(ClientServerTest, ListArrivesWholeInThreeRoundTripsAtTheConfiguredServer) {
  Start();
  EXPECT_EQ(FetchList(), kStaffList);
  EXPECT_LE(server_->RoundTrips(), 3);
  const auto requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "connect");
  EXPECT_NE(requests[0].paramsText.find("\"HostName\":\"127.0.0.1\""), std::string::npos)
      << requests[0].paramsText;
  EXPECT_NE(requests[0].paramsText.find("\"Port\":\"" + std::to_string(server_->Port()) + "\""),
            std::string::npos);
  ExpectAllConnectionsClosed();
}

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
         std::string s;
         for (int i = 0; i < 10000; ++i)
           s += "[SD]Munkatárs " + std::to_string(i) + "\r\n";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    config.staffList = c.list;
    Start(config);
    EXPECT_EQ(FetchList(), c.list) << c.name;
    ExpectAllConnectionsClosed();
  }
}

TEST_F(ClientServerTest, ProxyPreparesEachMethodOnce) {
  Start();
  connection_.Open();
  {
    TServerMethodsClient proxy(connection_.DBXConnection());
    EXPECT_TRUE(proxy.ClientNameExists("[SD]Kovács Anna"));
    EXPECT_FALSE(proxy.ClientNameExists("[SD]Senki"));
    proxy.ClientNameDelete("[SD]Kovács Anna");
    EXPECT_FALSE(proxy.ClientNameExists("[SD]Kovács Anna"));
    EXPECT_EQ(proxy.GetClientNameList(),
              "[SM]Szabó Éva\r\n[HD]Tóth Gábor\r\n[OM]Kiss Erzsébet\r\n");
    connection_.Close();
  }                                        // the proxy frees its detached commands after the close
  EXPECT_EQ(CountRequests("prepare"), 2);  // ClientNameExists and ClientNameDelete
  ExpectAllConnectionsClosed();
}

TEST_F(ClientServerTest, ProxyNeedsAnOpenConnection) {
  try {
    TServerMethodsClient proxy(connection_.DBXConnection());
    FAIL() << "no exception";
  } catch (const datasnap::UsageError& e) {
    EXPECT_STREQ(e.what(), "Connection cannot be nil.  Make sure the connection has been opened.");
  }
}

TEST_F(ClientServerTest, ServerErrorCarriesTheServersMessageAndTheSessionGoesOn) {
  Start();
  connection_.Open();
  auto command = connection_.DBXConnection()->CreateCommand();
  command->CommandType = datasnap::kServerMethodCommandType;
  command->Text = "TServerMethods.Missing";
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
  ASSERT_EQ(it->strings.size(), 5u);
  EXPECT_EQ(it->strings[0], "[SM]Szabó Éva");
  EXPECT_EQ(it->strings[1], "Request");
  EXPECT_EQ(it->strings[2], R"({"Type":1,"TeamViewerID":"123456789","TeamViewerPassword":"ab12",)"
                            R"("FirmID":"","Msg":""})");
  EXPECT_EQ(it->strings[3], "<null>");
  EXPECT_EQ(it->strings[4], "<null>");
  ExpectAllConnectionsClosed();
}

TEST_F(ClientServerTest, OnlyTheLiteralTrueAccepts) {
  struct Case {
    bool result;
    std::optional<std::string> response;
    bool accepted;
  } cases[] = {
      {true, "true", true},        {true, "\"true\"", false}, {false, "true", false},
      {true, std::nullopt, false}, {true, "false", false},    {true, "null", false},
      {true, "1", false},          {true, "{}", false},       {true, "[true]", false},
  };
  Start();
  for (const auto& c : cases) {
    const std::string what =
        std::string(c.result ? "true" : "false") + " / " + c.response.value_or("(none)");
    server_->SetCallback("[HD]Tóth Gábor", CallbackAnswer{c.result, c.response});
    try {
      tendrion::SendSupportRequest(connection_, {"[HD]Tóth Gábor", "1", "p", "CÉG"});
      EXPECT_TRUE(c.accepted) << what;
    } catch (const DataSnapError& e) {
      EXPECT_FALSE(c.accepted) << what;
      EXPECT_STREQ(e.what(), "NotifyCallback error") << what;
    }
    ExpectAllConnectionsClosed();
  }
  // A client id the server does not know is refused the same way.
  EXPECT_THROW(tendrion::SendSupportRequest(connection_, {"[SD]Senki", "1", "p", ""}),
               DataSnapError);
  ExpectAllConnectionsClosed();
}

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

TEST_F(ClientServerTest, FaultsEndInAClearErrorWithTheConnectionClosed) {
  struct Case {
    Fault fault;
    const char* expected;  // a part of the message
  } cases[] = {
      {Fault::Refuse, "127.0.0.1"},      {Fault::CloseMidReply, "closed the connection"},
      {Fault::Silent, "did not answer"}, {Fault::Garbage, "127.0.0.1"},
      {Fault::HugeFrame, "127.0.0.1"},   {Fault::HugeDataBlock, ""},
  };
  for (const auto& c : cases) {
    ServerConfig config = Sample();
    config.fault = c.fault;
    Start(config);
    connection_.Params.SetValue("CommunicationTimeout", "300");
    try {
      (void)FetchList();
      ADD_FAILURE() << "no exception for fault " << static_cast<int>(c.fault);
    } catch (const DataSnapError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
          << static_cast<int>(c.fault) << ": " << e.what();
    }
    EXPECT_FALSE(connection_.Connected());
    server_->Stop();
  }
}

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

TEST(TStrings, ParameterLinesFollowTheListRules) {
  datasnap::TStrings params{"DriverUnit=DbxDataSnap", "HostName=localhost", "Port=211"};
  params.SetValue("hostname", "support.example");  // names ignore case; replaced in place
  params.SetValue("Filters", "{}");                // appended
  params.SetValue("Port", "");                     // removed
  EXPECT_EQ(params.Lines(), (std::vector<std::string>{"DriverUnit=DbxDataSnap",
                                                      "hostname=support.example", "Filters={}"}));
  EXPECT_EQ(params.Values("HOSTNAME"), "support.example");
  EXPECT_EQ(params.Values("Port"), "");
}

}  // namespace
