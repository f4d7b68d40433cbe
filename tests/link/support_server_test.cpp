// The test support server on its own, driven by the raw pieces of the client layer: exact bytes
// where the wire note gives them, decoded messages through the "Blowfish" filter otherwise.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/dbx_stream.h"
#include "datasnap/errors.h"
#include "datasnap/filter_channel.h"
#include "datasnap/row_codec.h"
#include "datasnap/socket.h"
#include "support_server/test_support_server.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using datasnap::Bytes;
using datasnap::DbxMessage;
using datasnap::RowField;
using datasnap::Socket;
using support_server::Fault;
using support_server::ServerConfig;
using support_server::TestSupportServer;

constexpr datasnap::Millis kTimeout = 20s;

// Decodes the bytes as text so that test failures print readable answers.
std::string Text(const Bytes& bytes) {
  return datasnap::ToString(bytes);
}

// Copies the view into an owned Bytes, because the view would not outlive the string it was made
// from.
Bytes ToBytes(std::string_view text) {
  datasnap::ByteView view = datasnap::AsBytes(text);
  return {view.begin(), view.end()};
}

// Each test server is reached over loopback on the port it reports, and every later read or write
// uses the same kTimeout.
Socket Dial(const TestSupportServer& server) {
  return Socket::Connect("127.0.0.1", server.Port(), kTimeout);
}

void Send(Socket& socket, std::string_view text) {
  socket.SendAll(datasnap::AsBytes(text), kTimeout);
}

// Receive may return fewer bytes than asked, so this loops until count bytes have arrived. When
// the peer closes early it records a non-fatal failure showing what did arrive and returns the
// short string, so the caller's comparison fails as well.
std::string ReceiveExactly(Socket& socket, std::size_t count) {
  Bytes bytes(count);
  std::size_t received = 0;
  while (received < count) {
    std::size_t got = socket.Receive(std::span(bytes).subspan(received), kTimeout);
    if (got == 0) {
      ADD_FAILURE() << "closed after " << received << " of " << count
                    << " bytes: " << Text(Bytes(bytes.begin(), bytes.begin() + received));
      break;
    }
    received += got;
  }
  bytes.resize(received);
  return Text(bytes);
}

// Collects everything until Receive returns 0 at the peer's close; an empty result means the
// server closed without sending anything.
std::string ReceiveUntilClosed(Socket& socket) {
  std::string all;
  std::array<std::uint8_t, 4096> buffer{};
  while (std::size_t got = socket.Receive(buffer, kTimeout)) {
    all.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  return all;
}

// Sends a request and expects exactly the given answer, with nothing glued after it.
void ExpectAnswer(Socket& socket, std::string_view request, const std::string& answer) {
  // Only answer.size() bytes are read, so any extra bytes the server sent stay in the socket for
  // the next read.
  Send(socket, request);
  EXPECT_EQ(ReceiveExactly(socket, answer.size()), answer);
}

// The data block carries the row's byte count and then the raw row bytes as text. For the 22-byte
// NotifyCallback row below, this gives "data":[22,...], which matches the server's own echo of the
// request.
std::string Execute(int handle, const Bytes& row) {
  return R"({"method":"execute","params":[{"handle":[)" + std::to_string(handle) +
         R"(]},{"data":[)" + std::to_string(row.size()) + "," + Text(row) + "]}]}";
}

// Builds a prepare request for a server method in the DataSnap.ServerMethod category. Its answer
// carries the command handle that Execute and MoreBlob then use.
std::string Prepare(std::string_view text) {
  return R"({"method":"prepare","params":[-1,false,"DataSnap.ServerMethod",")" + std::string(text) +
         "\"]}";
}

// Asks for the blob numbered blob of the command with that handle. The trailing parameters are
// fixed for every call in these tests.
std::string MoreBlob(int handle, int blob) {
  return R"({"method":"more_blob","params":[)" + std::to_string(handle) + "," +
         std::to_string(blob) + ",0,0,true,0]}";
}

// Five bytes of value 5, sent first on every connection, before any JSON request.
const std::string kHandshake(5, '\x05');
const std::string kConnect =
    R"({"method":"connect","params":[{"DriverName":"DataSnap","DSAuthenticationUser":"x"}]})";
const std::string kGetDatabase =
    R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})";
const std::string kGetListUnprepared =
    R"({"method":"execute","params":[{"fields":[-1,false,"DataSnap.ServerMethod","TServerMethods.GetClientNameList"]}]})";

// A client assembled from the channel and the reader; requests are written out as text.
class RawClient {
 public:
  // The cipher filters are registered and given the server's default key before the handshake, so
  // that a Blowfish offer can be accepted. An empty filter list asks for a plain channel.
  RawClient(const TestSupportServer& server, bool blowfish)
      : channel_(Dial(server), kTimeout), reader_(channel_) {
    datasnap::CipherFilters::RegisterCipherFilters();
    datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish,
                                    support_server::kDefaultTransportKey);
    channel_.ClientHandshake(blowfish ? std::vector<std::string>{"Blowfish"}
                                      : std::vector<std::string>{});
  }
  DbxMessage Call(std::string_view request) {
    Send(request);
    return Receive();
  }
  // Writes through the channel, so the bytes are filtered when the handshake agreed on a filter;
  // no answer is awaited.
  void Send(std::string_view request) { channel_.Write(datasnap::AsBytes(request)); }
  // Reads and decodes one whole message, which may have arrived in more than one write.
  DbxMessage Receive() { return reader_.ReadMessage(); }
  bool Filtered() const { return channel_.Filtered(); }

 private:
  // channel_ must be declared before reader_, because reader_ is built on it and members are
  // constructed in declaration order.
  datasnap::FilterSocketChannel channel_;
  datasnap::DbxStreamReader reader_;
};

// Throws when the message has no "result" array, for example when the server answered with
// "error", so helpers built on it fail loudly instead of reading nothing.
const datasnap::DbxArray& Result(const DbxMessage& message) {
  const datasnap::DbxValue* result = message.Find("result");
  if (result == nullptr || result->AsArray() == nullptr) {
    throw std::runtime_error("not a result: " + message.key);
  }
  return *result->AsArray();
}

// The parameter row of an execute result, split into fields.
std::vector<RowField> ReplyRow(const DbxMessage& message) {
  // Only the first item holding a "data" block is split; the items before it, such as "rows", are
  // skipped.
  for (const datasnap::DbxValue& item : Result(message)) {
    if (const datasnap::DbxValue* data = item.Find("data")) {
      return datasnap::SplitRow(data->AsRaw()->bytes);
    }
  }
  throw std::runtime_error("the result holds no data block");
}

std::int64_t PreparedHandle(const DbxMessage& message) {
  // Reads result[0].handle[0], where a prepare answer puts the new command's handle.
  return *(*Result(message).at(0).Find("handle")->AsArray()).at(0).AsInt();
}

// By default the staff list has two CRLF-terminated names, and the transport is plain unless
// blowfish is set.
ServerConfig Config(bool blowfish, std::string staffList = "Anna\r\nBob\r\n") {
  ServerConfig config;
  config.useBlowfish = blowfish;
  config.staffList = std::move(staffList);
  return config;
}

TEST(SupportServerTest, ListensOnLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "192.168.1.20", "example.com", ""}) {
    ServerConfig config;
    config.host = host;
    EXPECT_THROW(TestSupportServer{config}, datasnap::UsageError) << host;
  }
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ServerConfig config;
    config.host = host;
    TestSupportServer server(config);
    // A port other than 0 shows that the server bound a real listening port.
    EXPECT_NE(server.Port(), 0) << host;
  }
}

TEST(SupportServerTest, AnswersTheFilterQuery) {
  struct Case {
    bool blowfish;
    std::string answer;
  };
  const Case cases[] = {
      {false, "\x06\0\0\0\0"s},
      {true, "\x0D\0\0\0\x0F"s + R"({"Blowfish":{}})"},
  };
  for (const Case& c : cases) {
    TestSupportServer server(Config(c.blowfish));
    Socket socket = Dial(server);
    ExpectAnswer(socket, kHandshake, c.answer);
    // The handshake answer alone counts as one round trip.
    EXPECT_EQ(server.RoundTrips(), 1);
  }
}

// The happy path of the wire note's transcript, byte for byte, without filters.
TEST(SupportServerTest, AnswersTheTranscriptByteForByte) {
  ServerConfig config = Config(false);
  config.callbacks["abc"] = {true, R"({"ok":true})"};
  TestSupportServer server(config);
  Socket socket = Dial(server);

  ExpectAnswer(socket, kHandshake, "\x06\0\0\0\0"s);
  // The connect answer is fixed and does not depend on the user named in the request.
  ExpectAnswer(socket, kConnect, R"({"result":[0,"DataSnap",2]})");
  ExpectAnswer(
      socket, kGetDatabase,
      R"({"result":[{"rows":[0]},{"table":[{"fields":[0,false,1,0,true]},{"columns":[6,["QuoteChar",26,0,0,0,16,0,0],["ProcedureQuoteChar",26,0,0,0,16,0,0],["MaxCommands",6,0,0,0,0,0,0],["SupportsTransactions",4,0,0,0,0,0,0],["SupportsNestedTransactions",4,0,0,0,0,0,0],["SupportsRowSetSize",4,0,0,0,0,0,0]]}]}]})"
      R"({"data":[-12,)"
      "\x21\x22\x21\x22\x64\x7F\xFF\xFF\xFF\x20\x20\x20]}");
  // An unflushed reader_close arrives glued to the next request.
  ExpectAnswer(
      socket, R"({"method":"reader_close","params":[1,0]})" + Prepare("DSAdmin.NotifyCallback"),
      R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[5,[26,0,1,0,0,"ClientId",0,0,0],[26,0,1,0,0,"CallbackId",0,0,0],[37,0,1,0,0,"Msg",0,0,0],[37,0,2,0,0,"Response",0,0,0],[4,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // The row packs ClientId "abc", CallbackId "cb1", the JSON message and two trailing markers, 22
  // bytes in all. "abc" matches the callback configured above, so its response comes back in the
  // answer.
  const Bytes row = ToBytes(
      "\x23"
      "abc"
      "\x23"
      "cb1"
      "\x40\0\0\0\x07"
      R"({"a":1})"
      "\xC0\xC0"s);
  ExpectAnswer(socket, Execute(1, row),
               R"({"result":[{"rows":[0]},{"data":[20,)"
               "\xC0\xC0\xC0\x40\0\0\0\x0B"
               R"({"ok":true})"
               "\x60]}]}"s);
  // Neither command_close nor disconnect gets an answer; disconnect ends the connection, so
  // nothing arrives before the close.
  Send(socket, R"({"method":"command_close","params":[1]}{"method":"disconnect","params":[0]})");
  EXPECT_EQ(ReceiveUntilClosed(socket), "");

  // Seven requests arrived but only five were answered, so the three unanswered ones
  // (reader_close, command_close and disconnect) are not counted as round trips.
  EXPECT_EQ(server.RoundTrips(), 5);  // handshake, connect, metadata, prepare, execute
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.OpenConnections(), 0);
  std::vector<support_server::ReceivedRequest> requests = server.Requests();
  std::vector<std::string> methods;
  for (const auto& request : requests)
    methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"connect", "execute", "reader_close", "prepare",
                                               "execute", "command_close", "disconnect"}));
  EXPECT_EQ(requests[0].paramsText, R"([{"DriverName":"DataSnap","DSAuthenticationUser":"x"}])");
  EXPECT_EQ(requests[1].commandText, "GetDatabase");
  EXPECT_EQ(requests[4].commandText, "DSAdmin.NotifyCallback");
  // The server records each string field it decoded from the row, and "<null>" for the two null
  // fields.
  EXPECT_EQ(requests[4].strings,
            (std::vector<std::string>{"abc", "cb1", R"({"a":1})", "<null>", "<null>"}));
  // The recorded parameters show the raw row as hex digits between angle brackets, after its byte
  // count of 22.
  EXPECT_EQ(requests[4].paramsText,
            R"([{"handle":[1]},{"data":[22,<236162632363623140000000077b2261223a317dc0c0>]}])");
}

TEST(SupportServerTest, AnswersNotifyCallbackByClientId) {
  ServerConfig config = Config(true);
  config.callbacks["with-response"] = {true, R"({"ok":true})"};
  config.callbacks["declined"] = {false, std::nullopt};
  TestSupportServer server(config);
  RawClient client(server, true);
  // Filtered shows that the handshake actually agreed on Blowfish, so the calls below go through
  // the filter.
  ASSERT_TRUE(client.Filtered());
  client.Call(kConnect);
  const std::int64_t handle = PreparedHandle(client.Call(Prepare("DSAdmin.NotifyCallback")));

  struct Case {
    std::string clientId;
    std::optional<std::string> response;
    bool result;
  };
  const Case cases[] = {
      {"with-response", R"({"ok":true})", true},
      {"declined", std::nullopt, false},
      {"nobody", std::nullopt, false},
  };
  // Each case runs the same prepared handle again, so one prepare serves several executes.
  for (const Case& c : cases) {
    datasnap::RowWriter row;
    row.String(c.clientId);
    row.String("cb1");
    row.Json(R"({"msg":"Hilfe"})");
    row.Null();
    row.Null();
    std::vector<RowField> out =
        ReplyRow(client.Call(Execute(static_cast<int>(handle), row.Take())));
    ASSERT_EQ(out.size(), 5u) << c.clientId;
    // The three input parameters come back as nulls. Only the Response field and the boolean
    // return value carry results.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(out[i].kind, RowField::Kind::Null) << c.clientId;
    if (c.response.has_value()) {
      EXPECT_EQ(datasnap::DecodeJsonField(out[3]), *c.response) << c.clientId;
    } else {
      EXPECT_EQ(out[3].kind, RowField::Kind::Null) << c.clientId;
    }
    EXPECT_EQ(datasnap::DecodeBooleanField(out[4]), c.result) << c.clientId;
  }
}

TEST(SupportServerTest, SendsTheStaffListInlineToAnUnpreparedExecute) {
  // Non-ASCII names are included to check that the string field keeps the text unchanged.
  const std::string list = "[SD]Kovács Anna\r\n[HD]Łukasz Nowak\r\n";
  TestSupportServer server(Config(true, list));
  RawClient client(server, true);
  client.Call(kConnect);
  const int before = server.RoundTrips();
  std::vector<RowField> out = ReplyRow(client.Call(kGetListUnprepared));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(datasnap::DecodeStringField(out[0]), list);
  // An unprepared execute needs no prepare step, so it costs exactly one round trip.
  EXPECT_EQ(server.RoundTrips(), before + 1);
}

// The wire note's example: 30,717 bytes inline, then chunks of 32,736, 32,736 and 3,811.
TEST(SupportServerTest, SendsALongStaffListThroughMoreBlob) {
  std::string list;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "Staff member " + std::to_string(10000 + i) + "\r\n";
    list += line;
  }
  // 5000 lines of "Staff member 1xxxx\r\n", 20 bytes each, give exactly 100000 bytes. That is
  // 30717 bytes inline plus chunks of 32736, 32736 and 3811.
  ASSERT_EQ(list.size(), 100000u);
  TestSupportServer server(Config(true, list));
  RawClient client(server, true);
  client.Call(kConnect);
  const int handle =
      static_cast<int>(PreparedHandle(client.Call(Prepare("TServerMethods.GetClientNameList"))));
  EXPECT_EQ(handle, 0);  // no metadata query came: the first slot is free
  std::vector<RowField> out = ReplyRow(client.Call(Execute(handle, {0xC0})));
  ASSERT_EQ(out.size(), 1u);
  // A Partial field holds only the first part of the string; the rest has to be fetched with
  // more_blob.
  ASSERT_EQ(out[0].kind, RowField::Kind::Partial);
  Bytes joined = out[0].payload;
  EXPECT_EQ(joined.size(), 30717u);

  const int before = server.RoundTrips();
  std::vector<std::int64_t> counts;
  // Blobs 1 to 3 carry the rest of the string. Blob 4 asks past the end and comes back empty with
  // a count of 0.
  for (int blob = 1; blob <= 4; ++blob) {
    DbxMessage answer = client.Call(MoreBlob(handle, blob));
    const datasnap::DbxRaw* chunk = Result(answer).at(0).Find("data")->AsRaw();
    counts.push_back(chunk->count);
    joined.insert(joined.end(), chunk->bytes.begin(), chunk->bytes.end());
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{32736, 32736, -3811, 0}));  // the last: past the end
  // The joined bytes decode to the whole list only if the chunks arrived in order and none is
  // missing.
  EXPECT_EQ(datasnap::DecodeDbxString(joined), list);
  EXPECT_EQ(server.RoundTrips(), before + 4);  // two writes per answer, one round trip each
  EXPECT_EQ(server.Requests().back().commandText, "TServerMethods.GetClientNameList");

  // Unprepared, the client has no handle to ask with: the field is partial all the same.
  out = ReplyRow(client.Call(kGetListUnprepared));
  EXPECT_EQ(out.at(0).kind, RowField::Kind::Partial);
  // No command holds handle 1, so more_blob is answered with an "error" message rather than a
  // chunk.
  EXPECT_EQ(client.Call(MoreBlob(handle + 1, 1)).key, "error");
}

TEST(SupportServerTest, HandsOutCommandHandlesFromTheLowestFreeSlot) {
  for (bool metadataFirst : {false, true}) {
    TestSupportServer server(Config(true, "[SD]A\r\n"));
    RawClient client(server, true);
    client.Call(kConnect);
    if (metadataFirst) {
      // The metadata query answers with two messages, and both must be read before the next call,
      // or the next call would read them instead.
      client.Send(kGetDatabase);
      (void)client.Receive();  // the result with the table
      (void)client.Receive();  // the table's rows
    }
    const std::int64_t first = metadataFirst ? 1 : 0;
    std::vector<std::int64_t> handles;
    handles.push_back(PreparedHandle(client.Call(Prepare("TServerMethods.GetClientNameList"))));
    handles.push_back(PreparedHandle(client.Call(Prepare("TServerMethods.ClientNameExists"))));
    // command_close gets no answer, so it is sent without Receive; waiting for a reply would block
    // until the timeout. The closed slot, first, is then reused by the next prepare.
    client.Send(R"({"method":"command_close","params":[)" + std::to_string(first) + "]}");
    handles.push_back(PreparedHandle(client.Call(Prepare("DSAdmin.NotifyCallback"))));
    EXPECT_EQ(handles, (std::vector<std::int64_t>{first, first + 1, first}))
        << (metadataFirst ? "after the metadata query" : "without it");
  }
}

TEST(SupportServerTest, ChecksAndDeletesStaffMembers) {
  TestSupportServer server(Config(true, "Anna\r\nBob\r\nCarol\r\n"));
  RawClient client(server, true);
  client.Call(kConnect);
  const int exists =
      static_cast<int>(PreparedHandle(client.Call(Prepare("TServerMethods.ClientNameExists"))));
  const int remove =
      static_cast<int>(PreparedHandle(client.Call(Prepare("TServerMethods.ClientNameDelete"))));
  EXPECT_NE(exists, remove);
  // ClientNameExists has a return parameter, so its row gets a null slot for it. ClientNameDelete
  // has none, so its row carries only the name.
  auto call = [&](int handle, const std::string& name, bool withReturn) {
    datasnap::RowWriter row;
    row.String(name);
    if (withReturn) row.Null();
    return client.Call(Execute(handle, row.Take()));
  };
  auto isMember = [&](const std::string& name) {
    std::vector<RowField> out = ReplyRow(call(exists, name, true));
    // The name comes back as null and the boolean return value is the second field.
    EXPECT_EQ(out.at(0).kind, RowField::Kind::Null);
    return datasnap::DecodeBooleanField(out.at(1));
  };

  EXPECT_TRUE(isMember("Bob"));
  EXPECT_FALSE(isMember("Bo"));
  // Names must match whole lines exactly: a prefix of a name, or a name with a stray CR, is not a
  // member.
  EXPECT_FALSE(isMember("Bob\r"));
  // No out or return parameter: a result without a data block.
  DbxMessage deleted = call(remove, "Bob", false);
  EXPECT_EQ(Result(deleted).size(), 1u);
  EXPECT_FALSE(isMember("Bob"));
  EXPECT_TRUE(isMember("Carol"));
  // After the delete, the list still holds the remaining names in their original order, each with
  // its CRLF.
  EXPECT_EQ(datasnap::DecodeStringField(ReplyRow(client.Call(kGetListUnprepared)).at(0)),
            "Anna\r\nCarol\r\n");
}

// One closing brace only: a second one would break the next answer.
TEST(SupportServerTest, AnswersAnUnknownMethodWithAnErrorAndGoesOn) {
  TestSupportServer server(Config(false));
  Socket socket = Dial(server);
  ExpectAnswer(socket, kHandshake, "\x06\0\0\0\0"s);
  ExpectAnswer(socket, kConnect, R"({"result":[0,"DataSnap",2]})");
  // The error names the unknown server method.
  ExpectAnswer(socket, Prepare("TServerMethods.Nope"),
               R"({"error":{"name":"TDBXError","code":105,"message":"Remote error: )"
               R"(TServerMethods.Nope method not found in the server method list"})");
  // Unknown methods get no answer at all; the next request is answered as usual.
  Send(socket, R"({"method":"vendor_property","params":["x"]})");
  ExpectAnswer(socket, Prepare("TServerMethods.GetClientNameList"),
               R"({"result":[{"handle":[0]},{"fields":[0,false]},{"parameters":[1,)"
               R"([26,0,4,0,0,"ReturnParameter",0,0,0]]}]})");
  // The unanswered request is still recorded: connect is 0, the failed prepare is 1 and
  // vendor_property is 2.
  EXPECT_EQ(server.Requests().at(2).method, "vendor_property");
}

TEST(SupportServerTest, MisbehavesOnRequest) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(Socket&)> check;
  };
  // The faults below other than refuse and garbage only show after a normal handshake and connect.
  auto handshakeAndConnect = [](Socket& socket) {
    ExpectAnswer(socket, kHandshake, "\x06\0\0\0\0"s);
    ExpectAnswer(socket, kConnect, R"({"result":[0,"DataSnap",2]})");
  };
  const Case cases[] = {
      {"refuse", Fault::Refuse, [](Socket& socket) { EXPECT_EQ(ReceiveUntilClosed(socket), ""); }},
      {"garbage", Fault::Garbage,
       [](Socket& socket) {
         Send(socket, kHandshake);
         EXPECT_EQ(ReceiveExactly(socket, 12), "HTTP/1.1 400");
       }},
      {"huge frame", Fault::HugeFrame,
       [](Socket& socket) {
         ExpectAnswer(socket, kHandshake, "\x06\0\0\0\0"s);
         // With this fault, the connect answer is just this five-byte frame header and no JSON
         // follows.
         ExpectAnswer(socket, kConnect, "\x0D\xFF\xFF\xFF\xF0");
       }},
      {"huge data block", Fault::HugeDataBlock,
       [&](Socket& socket) {
         handshakeAndConnect(socket);
         // The data block announces 2147483647 bytes, the largest 32-bit signed value. Only the
         // prefix is read, so whatever follows is never examined.
         const std::string start = R"({"result":[{"rows":[0]},{"data":[2147483647,)";
         ExpectAnswer(socket, kGetListUnprepared, start);
       }},
      {"close mid reply", Fault::CloseMidReply,
       [&](Socket& socket) {
         handshakeAndConnect(socket);
         Send(socket, kGetDatabase);
         std::string half = ReceiveUntilClosed(socket);
         EXPECT_GT(half.size(), 100u);
         EXPECT_LT(half.size(), 500u);
         // rfind with position 0 works as a starts-with check: the cut-off answer must begin with
         // the metadata result.
         EXPECT_EQ(half.rfind(R"({"result":[{"rows":[0]},{"table":)", 0), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault gets a fresh server, so one case's closed connection cannot affect the next.
    ServerConfig config = Config(false);
    config.fault = c.fault;
    TestSupportServer server(config);
    Socket socket = Dial(server);
    c.check(socket);
  }
}

TEST(SupportServerTest, WrongKeyEndsTheConnection) {
  ServerConfig config = Config(true);
  config.fault = Fault::WrongKey;
  TestSupportServer server(config);
  RawClient client(server, true);
  // The mismatched key makes the exchange fail, and the client reports it by throwing a
  // DataSnapError.
  EXPECT_THROW(client.Call(kConnect), datasnap::DataSnapError);
}

// Stop wakes connections blocked in a read, whether waiting for a request or holding silently.
TEST(SupportServerTest, StopEndsWaitingConnections) {
  for (Fault fault : {Fault::None, Fault::Silent}) {
    ServerConfig config = Config(false);
    config.fault = fault;
    TestSupportServer server(config);
    Socket socket = Dial(server);
    Send(socket, kHandshake);
    if (fault == Fault::None) {
      // Reading the handshake answer shows that the connection now sits waiting for its next
      // request.
      EXPECT_EQ(ReceiveExactly(socket, 5), "\x06\0\0\0\0"s);
    } else {
      // The silent server gives no sign; wait until it has taken the connection.
      for (int i = 0; i < 1000 && server.OpenConnections() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(server.OpenConnections(), 1);
    }
    server.Stop();
    // An orderly close, or a reset when the server had not yet read all that was sent.
    try {
      EXPECT_EQ(ReceiveUntilClosed(socket), "");
    } catch (const datasnap::ConnectionError&) {
      // A reset is accepted only from the silent server, which never read the handshake bytes.
      EXPECT_EQ(fault, Fault::Silent);
    }
    // Stop does not return while any connection it ended is still counted as open.
    EXPECT_EQ(server.OpenConnections(), 0);
    // Calling Stop again on a stopped server must return without error.
    server.Stop();
  }
}

}  // namespace
