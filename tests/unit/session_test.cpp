// The session and command code over scripted server answers: what a reply that lacks something,
// carries hostile text or floods the decoder ends in, and how much memory that costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "datasnap/errors.h"
#include "datasnap/row_codec.h"
#include "datasnap/sql_connection.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "support_server/scripted_server.h"

namespace {

// Bytes allocated with new right now and at most, for the memory case.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t now = liveBytes += size;
  std::size_t peak = peakBytes;
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - sizeof(std::max_align_t);
  liveBytes -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace std::string_literals;

using support_server::ScriptedServer;

const std::string kNoFilter = "\x06\x00\x00\x00\x00"s;
const std::string kConnected = R"({"result":[0,"DataSnap",2]})";

std::string DataReply(const std::string& row) {
  return R"({"result":[{"rows":[0]},{"data":[)" + std::to_string(row.size()) + "," + row + "]}]}";
}

void Configure(datasnap::TSQLConnection& connection) {
  connection.DriverName = "Datasnap";
  connection.Params = {"HostName=support.example", "Port=2211", "CommunicationTimeout=3000"};
}

std::string ListMessage(std::vector<std::string> writes) {
  ScriptedServer server(std::move(writes));
  datasnap::TSQLConnection connection;
  Configure(connection);
  try {
    connection.OpenOver(server);
    tendrion::TServerMethodsClient proxy(connection.DBXConnection());
    return "returned \"" + proxy.GetClientNameList() + "\"";
  } catch (const datasnap::DataSnapError& e) {
    return e.what();
  }
}

std::string NotifyMessage(std::vector<std::string> writes) {
  ScriptedServer server(std::move(writes));
  datasnap::TSQLConnection connection;
  Configure(connection);
  try {
    connection.OpenOver(server);
    datasnap::TDSAdminClient admin(connection.DBXConnection(), false);
    datasnap::TJSONObject msg;
    datasnap::TJSONValue* response = nullptr;
    const bool result = admin.NotifyCallback("[SD]A", "Request", &msg, response);
    delete response;
    return result ? "true" : "false";
  } catch (const datasnap::DataSnapError& e) {
    return e.what();
  }
}

const std::string kPrepareNotify =
    R"({"result":[{"handle":[0]},{"fields":[0,false]},{"parameters":[5,)"
    R"([26,0,1,0,0,"ClientId",0,0,0],[26,0,1,0,0,"CallbackId",0,0,0],[37,0,1,0,0,"Msg",0,0,0],)"
    R"([37,0,2,0,0,"Response",0,0,0],[4,0,4,0,0,"ReturnParameter",0,0,0]]}]})";

TEST(Session, RepliesThatLackSomethingEndInTheirOwnMessage) {
  const std::string peer = "support.example:2211";
  struct Case {
    const char* name;
    bool notify;
    std::vector<std::string> writes;
    std::string expected;
  } cases[] = {
      {"empty list", false, {kNoFilter, kConnected, DataReply("\x20")}, "returned \"\""},
      {"null list",
       false,
       {kNoFilter, kConnected, DataReply("\xC0")},
       "The answer of the server at " + peer +
           " to TServerMethods.GetClientNameList holds no value for its parameter 0, although "
           "the method returns one"},
      {"prepare without parameters",
       true,
       {kNoFilter, kConnected, R"({"result":[{"handle":[0]},{"fields":[0,false]}]})"},
       "The server at " + peer +
           " lists 0 parameters for DSAdmin.NotifyCallback, but the program passes 3"},
      {"null Boolean result",
       true,
       {kNoFilter, kConnected, kPrepareNotify, DataReply("\xC0\xC0\xC0\xC0\xC0")},
       "false"},
      {"true result",
       true,
       {kNoFilter, kConnected, kPrepareNotify,
        DataReply("\xC0\xC0\xC0\x40\x00\x00\x00\x04true\x60"s)},
       "true"},
      {"server error with control characters",
       false,
       {kNoFilter, kConnected,
        R"({"error":{"name":"TDBXError","code":5,"message":"Remote error: a\u001B[2Jb\tc\r\n)" +
            std::string(2000, 'x') + R"("})"},
       "Remote error: a[2Jb c\r\n" + std::string(977, 'x') + "\xE2\x80\xA6"},
      {"more_blob crumbs",
       false,
       {kNoFilter, kConnected,
        DataReply("\x50\x00\x02"
                  "ab"s),
        R"({"result":[{"handle":[0]},{"fields":[0,false]},{"parameters":[1,)"
        R"([26,0,4,0,0,"ReturnParameter",0,0,0]]}]})",
        DataReply("\x50\x00\x02"
                  "ab"s),
        R"({"result":[{"data":[1,c]}]})", R"({"result":[{"data":[1,d]}]})"},
       "The server at " + peer +
           " sends the result of TServerMethods.GetClientNameList in pieces too small to finish "
           "(4 bytes after 2 requests)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notify ? NotifyMessage(c.writes) : ListMessage(c.writes), c.expected) << c.name;
  }
}

// Millions of one-byte null fields: the reply fails, and the memory it took on the way stays
// within 16 times the bytes received plus 1 MiB.
TEST(Session, AFloodOfEmptyFieldsCostsMemoryInProportion) {
  const std::string row(4u << 20, '\xC0');
  std::vector<std::string> writes = {kNoFilter, kConnected, DataReply(row)};
  const std::size_t received = 5 + kConnected.size() + DataReply(row).size();
  ScriptedServer server(std::move(writes));
  datasnap::TSQLConnection connection;
  Configure(connection);
  connection.OpenOver(server);
  tendrion::TServerMethodsClient proxy(connection.DBXConnection());
  const std::size_t before = liveBytes;
  peakBytes = before;
  std::string message;
  try {
    (void)proxy.GetClientNameList();
  } catch (const datasnap::ProtocolError& e) {
    message = e.what();
  }
  const std::size_t used = peakBytes - before;
  EXPECT_LE(used, 16 * received + (1u << 20)) << used << " bytes for " << received;
  EXPECT_EQ(message,
            "The answer of the server at support.example:2211 to "
            "TServerMethods.GetClientNameList cannot be read: Malformed DataSnap row: 4194304 "
            "fields in 4194304 bytes, far more than a real row holds");
}

}  // namespace
