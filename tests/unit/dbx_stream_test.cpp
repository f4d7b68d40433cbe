/*
 * Exercises DbxStreamReader, which parses back-to-back JSON-like messages from a ByteSource, and
 * DbxStreamWriter, which produces them. A message may hold raw blocks such as "[count,bytes]",
 * whose bytes are never read as tokens. ChunkSource feeds input in fixed-size pieces, so the
 * parameterised tests run each message at chunk sizes from 1 byte to 1 MiB. ReadAll then checks
 * that the expected messages use up the input exactly, by demanding the source's own EndOfInput on
 * one more read. EndlessSource drives the length, string and nesting limits, and the writer tests
 * check both fixed wire text and a write-then-read round trip.
 */
#include "datasnap/dbx_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "datasnap/errors.h"

namespace datasnap {

// Failures show values as they would travel.
void PrintTo(const DbxValue& value, std::ostream* os) {
  // Found by gtest through argument-dependent lookup in namespace datasnap, so a failing
  // comparison of DbxValues prints their wire form.
  DbxStreamWriter writer;
  writer.Value(value);
  *os << ToString(writer.Data());
}

namespace {

// Not a DataSnapError: the reader must let a source's own exception through unchanged.
struct EndOfInput : std::runtime_error {
  EndOfInput() : std::runtime_error("end of test input") {}
};

// Hands out the bytes at most `chunk` at a time, so that every split of a message is exercised.
class ChunkSource : public ByteSource {
 public:
  ChunkSource(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    // Reading past the end throws instead of returning 0. The tests expect this exception to reach
    // them unchanged.
    if (pos_ == data_.size()) throw EndOfInput();
    // Takes the smallest of chunk, buffer room and what is left; with chunk 1, every call hands
    // out one byte.
    const std::size_t n = std::min({chunk_, buffer.size(), data_.size() - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// An endless stream: `head` once, then `fill` forever.
class EndlessSource : public ByteSource {
 public:
  EndlessSource(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
  // The head is served first, possibly split by the buffer size. After it, every read fills the
  // whole buffer with fill and never ends, so only a reader limit can stop it.
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (pos_ < head_.size()) {
      const std::size_t n = std::min(buffer.size(), head_.size() - pos_);
      std::memcpy(buffer.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    std::memset(buffer.data(), fill_, buffer.size());
    return buffer.size();
  }

 private:
  std::string head_;
  char fill_;
  std::size_t pos_ = 0;
};

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}
// Builds a string from byte values, so zero bytes and bytes above 0x7F can be written directly.
std::string Raw(std::initializer_list<std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}
Bytes B(std::string_view s) {
  return {s.begin(), s.end()};
}

// Reads `count` messages, then checks that they used up the input exactly: the next read must
// find nothing left, neither in the reader's buffer nor in the source.
std::vector<DbxMessage> ReadAll(const std::string& input, std::size_t chunk,
                                std::size_t count = 1) {
  ChunkSource source(input, chunk);
  DbxStreamReader reader(source);
  std::vector<DbxMessage> messages;
  while (messages.size() < count)
    messages.push_back(reader.ReadMessage());
  // One more read must throw EndOfInput: a leftover byte would instead start another message or
  // raise a ProtocolError.
  EXPECT_THROW((void)reader.ReadMessage(), EndOfInput) << "input left over";
  return messages;
}

DbxValue Int(std::int64_t i) {
  return {i};
}
DbxValue Str(std::string s) {
  return {std::move(s)};
}
DbxValue Arr(DbxArray a) {
  return {std::move(a)};
}
DbxValue Obj(DbxObject o) {
  return {std::move(o)};
}
// The count keeps its sign, and its magnitude gives the number of bytes: count -4 goes with 4
// bytes in the tests below.
DbxValue RawValue(std::int64_t count, std::string bytes) {
  return {DbxRaw{count, B(bytes)}};
}

// 22 bytes including zero bytes and bytes above 0x7F; kExecuteRequest gives it the count 22, and
// kResultRow's 20 bytes get 20.
const std::string kExecuteRow =
    Raw({0x23, 0x61, 0x62, 0x63, 0x23, 0x63, 0x62, 0x31, 0x40, 0x00, 0x00,
         0x00, 0x07, 0x7B, 0x22, 0x61, 0x22, 0x3A, 0x31, 0x7D, 0xC0, 0xC0});
const std::string kResultRow = Raw({0xC0, 0xC0, 0xC0, 0x40, 0x00, 0x00, 0x00, 0x0B, 0x7B, 0x22,
                                    0x6F, 0x6B, 0x22, 0x3A, 0x74, 0x72, 0x75, 0x65, 0x7D, 0x60});
// The writer test must also produce this exact text.
const std::string kExecuteRequest =
    R"({"method":"execute","params":[{"handle":[1]},{"data":[22,)" + kExecuteRow + "]}]}";

// The parameter is the chunk size ChunkSource hands out.
class StockMessages : public testing::TestWithParam<std::size_t> {};

TEST_P(StockMessages, PrepareReply) {
  const auto messages = ReadAll(
      R"({"result":[{"handle":[1]},{"fields":[0,false]},{"parameters":[5,)"
      R"([26,0,1,0,0,"ClientId",0,0,0],[26,0,1,0,0,"CallbackId",0,0,0],[37,0,1,0,0,"Msg",0,0,0],)"
      R"([37,0,2,0,0,"Response",0,0,0],[4,0,4,0,0,"ReturnParameter",0,0,0]]}]})",
      GetParam());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].key, "result");
  const DbxArray& result = *messages[0].Find("result")->AsArray();
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(*result[0].Find("handle"), Arr({Int(1)}));
  EXPECT_EQ(*result[1].Find("fields"), Arr({Int(0), DbxValue{false}}));
  const DbxArray& parameters = *result[2].Find("parameters")->AsArray();
  // The count 5 followed by five parameter arrays makes 6 elements.
  ASSERT_EQ(parameters.size(), 6u);
  EXPECT_EQ(parameters[0], Int(5));
  EXPECT_EQ(parameters[3],
            Arr({Int(37), Int(0), Int(1), Int(0), Int(0), Str("Msg"), Int(0), Int(0), Int(0)}));
}

TEST_P(StockMessages, ExecuteRequestAndResultRows) {
  const auto messages =
      ReadAll(kExecuteRequest + R"({"result":[{"rows":[0]},{"data":[20,)" + kResultRow + "]}]}",
              GetParam(), 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].key, "method");
  EXPECT_EQ(*messages[0].Find("method"), Str("execute"));
  const DbxArray& params = *messages[0].Find("params")->AsArray();
  EXPECT_EQ(*params[1].Find("data"), RawValue(22, kExecuteRow));

  const DbxArray& result = *messages[1].Find("result")->AsArray();
  EXPECT_EQ(*result[0].Find("rows"), Arr({Int(0)}));
  EXPECT_EQ(*result[1].Find("data"), RawValue(20, kResultRow));
}

TEST_P(StockMessages, GetDatabaseReplyFollowedByTopLevelData) {
  // 12 bytes, sent with the count -12.
  const std::string rows =
      Raw({0x21, 0x22, 0x21, 0x22, 0x64, 0x7F, 0xFF, 0xFF, 0xFF, 0x20, 0x20, 0x20});
  const auto messages = ReadAll(
      R"({"result":[{"rows":[0]},{"table":[{"fields":[0,false,1,0,true]},{"columns":[6,)"
      R"(["QuoteChar",26,0,0,0,16,0,0],["ProcedureQuoteChar",26,0,0,0,16,0,0],)"
      R"(["MaxCommands",6,0,0,0,0,0,0],["SupportsTransactions",4,0,0,0,0,0,0],)"
      R"(["SupportsNestedTransactions",4,0,0,0,0,0,0],["SupportsRowSetSize",4,0,0,0,0,0,0]]}]}]})"
      R"({"data":[-12,)" +
          rows + "]}",
      GetParam(), 2);
  ASSERT_EQ(messages.size(), 2u);
  const DbxArray& table = *(*messages[0].Find("result")->AsArray())[1].Find("table")->AsArray();
  EXPECT_EQ(*table[0].Find("fields"),
            Arr({Int(0), DbxValue{false}, Int(1), Int(0), DbxValue{true}}));
  EXPECT_EQ((*table[1].Find("columns")->AsArray())[3],
            Arr({Str("MaxCommands"), Int(6), Int(0), Int(0), Int(0), Int(0), Int(0), Int(0)}));
  EXPECT_EQ(messages[1].key, "data");
  EXPECT_EQ(*messages[1].Find("data"), RawValue(-12, rows));
}

TEST_P(StockMessages, MoreBlobRepliesWithPaddedCountsAndEmptyBlocks) {
  const std::string chunk(300, '\xE9');
  // The reply's two writes, `{"result":[{"data":[N<spaces>,<bytes>]}` and `]}`, back to back;
  // the raw bytes include ']' and '"' to show that they are not tokens.
  const auto messages = ReadAll(R"({"result":[{"data":[300      ,)" + chunk + "]}" + "]}" +
                                    R"({"result":[{"data":[-4        ,a]"})" + "]}" + "]}" +
                                    R"({"data":[0]}{"data":[0,]}{"data":[ 0 ]})",
                                GetParam(), 5);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(*(*messages[0].Find("result")->AsArray())[0].Find("data"), RawValue(300, chunk));
  // Count -4 takes the four bytes a]"}; the ']' that follows ends the block, and the rest closes
  // the message.
  EXPECT_EQ(*(*messages[1].Find("result")->AsArray())[0].Find("data"), RawValue(-4, "a]\"}"));
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(*messages[i].Find("data"), RawValue(0, "")) << i;
}

TEST_P(StockMessages, ErrorHasOneClosingBraceAndTheNextMessageFollows) {
  // The error message ends at the '}' closing the error object, so the next message begins at the
  // very next byte.
  const auto messages = ReadAll(
      R"({"error":{"name":"TDBXError","code":0,"message":"Remote error: Authentication failed"})"
      R"({"method":"reader_close","params":[1,0]}{"method":"prepare","params":[-1,false]})",
      GetParam(), 3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].key, "error");
  const DbxValue& error = *messages[0].Find("error");
  EXPECT_EQ(*error.Find("name"), Str("TDBXError"));
  EXPECT_EQ(*error.Find("code"), Int(0));
  EXPECT_EQ(*error.Find("message"), Str("Remote error: Authentication failed"));
  EXPECT_EQ(*messages[1].Find("method"), Str("reader_close"));
  EXPECT_EQ(*messages[2].Find("params"), Arr({Int(-1), DbxValue{false}}));
}

TEST_P(StockMessages, WhitespaceBetweenTokens) {
  const auto messages = ReadAll(
      " \r\n{ \"a\" :\t[ 1 , true ,null,{ } ,[ ] ] ,\"data\" : [ 2 ,xy] }\n{}", GetParam(), 2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].members,
            (DbxObject{{"a", Arr({Int(1), DbxValue{true}, DbxValue{}, Obj({}), Arr({})})},
                       {"data", RawValue(2, "xy")}}));
  EXPECT_TRUE(messages[1].members.empty());
}

// Chunk 1 splits every token; 1<<20 delivers these inputs in a single read.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, StockMessages, testing::Values(1, 2, 7, 64, 1u << 20));

TEST(DbxStreamReader, StringsAreLatin1WithEscapes) {
  struct Case {
    std::string wire, utf8;
  } cases[] = {
      {"caf\xE9 \xFF", "caf\xC3\xA9 \xC3\xBF"},  // raw bytes are Latin-1
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u00e9\u20AC\u0000)", std::string("\xC3\xA9\xE2\x82\xAC\0", 6)},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},            // surrogate pair
      {R"(\uD83Dx\uDE00)", "\xEF\xBF\xBDx\xEF\xBF\xBD"},  // lone halves
      {R"(\uD83D\uD83D\uDE00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(a\uD83D)", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto messages = ReadAll("{\"k\":\"" + c.wire + "\"}", 1);
    EXPECT_EQ(*messages.at(0).Find("k"), Str(c.utf8)) << c.wire;
  }
}

TEST(DbxStreamReader, AcceptsNestingUpToTheLimit) {
  // The message object counts as a level. The first message nests kMaxNesting objects, and the
  // second nests the message plus kMaxNesting-1 arrays; both reach the limit exactly.
  const auto messages =
      ReadAll(Repeat(R"({"a":)", kMaxNesting) + "1" + Repeat("}", kMaxNesting) + R"({"a":)" +
                  Repeat("[", kMaxNesting - 1) + Repeat("]", kMaxNesting - 1) + "}",
              1, 2);
  EXPECT_EQ(messages.size(), 2u);
}

TEST(DbxStreamReader, Numbers) {
  const auto messages =
      ReadAll(R"({"n":[0,-7,9223372036854775807,-9223372036854775808,1.5,-2e3,1E-2,007]})", 1);
  EXPECT_EQ(*messages.at(0).Find("n"),
            Arr({Int(0), Int(-7), Int(INT64_MAX), Int(INT64_MIN), DbxValue{1.5}, DbxValue{-2000.0},
                 DbxValue{0.01}, Int(7)}));
}

// Each input is broken; the error must say what was expected and what came.
TEST(DbxStreamReader, MalformedInputIsAProtocolError) {
  // Messages are matched as substrings, so each case gives only the part that matters. Every case
  // runs at chunk 1 and chunk 4096. In the last case, \x01 is byte 5 counting from 0 after {"a":,
  // and the message reports that offset.
  struct Case {
    std::string input, message;
  } cases[] = {
      {"[]", "expected '{' at the start of a message but got byte 0x5B ('[')"},
      {"{a:1}", "expected '\"' at the start of a key but got byte 0x61 ('a')"},
      {R"({"a"1})", "expected ':' after a key"},
      {R"({"a":1;})", "expected ',' or '}' after a member of the message but got byte 0x3B"},
      {R"({"a":[1 2]})", "expected ',' or ']' in an array"},
      {R"({"a":{"b":1 "c":2}})", "expected ',' or '}' in an object"},
      {R"({"a":})", "expected a value but got byte 0x7D ('}')"},
      {R"({"a":"\x"})", "expected an escape character"},
      {R"({"a":"\u12G4"})", "expected a hex digit in a \\u escape but got byte 0x47 ('G')"},
      {R"({"a":tru3})", "expected the literal 'true' but got byte 0x33 ('3')"},
      {R"({"a":nul})", "expected the literal 'null' but got byte 0x7D"},
      {R"({"a":1.})", "'1.' is not a number"},
      {R"({"a":--1})", "'--1' is not a number"},
      {R"({"a":1e5e5})", "'1e5e5' is not a number"},
      {R"({"a":9223372036854775808})", "does not fit in 64 bits"},
      {R"({"a":1e999})", "out of range"},
      {R"({"a":)" + std::string(100, '1') + "}", "a number is longer than"},
      {R"({"data":[3,abcX]})",
       "expected ']' right after the 3 bytes of a raw block but got byte "
       "0x58 ('X')"},
      {R"({"data":[3]})", "a raw block of 3 bytes has no ','"},
      {R"({"data":[3;abc]})", "expected ',' or ']' after the byte count of a raw block"},
      {R"({"data":[x]})", "expected the byte count of a raw block but got byte 0x78"},
      {R"({"data":[67108865,)", "a raw block claims more than the limit of 67108864 bytes"},
      {R"({"data":[99999999999999999999999,)", "a raw block claims more than the limit"},
      {R"({"data":[-67108865,)", "a raw block claims more than the limit"},
      {"{\"a\":" + std::string(64, '[') + "]", "nested deeper than 64 levels"},
      {Repeat(R"({"a":)", 100000), "nested deeper than 64 levels"},
      {"{\"a\":\x01}", "expected a value but got byte 0x01 at byte 5 of the message"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      try {
        (void)ReadAll(c.input, chunk);
        ADD_FAILURE() << "no error for " << c.input;
      } catch (const ProtocolError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
            << c.input << "\n  gave: " << e.what();
      }
    }
  }
}

// A cut-short message asks the source for more, and the source's EndOfInput passes through rather
// than becoming a ProtocolError. A count of exactly 67108864 is within the limit, so that input
// too fails only for lack of bytes.
TEST(DbxStreamReader, SourceExceptionsPassThroughWhenAMessageIsCutShort) {
  for (const std::string input : {"{", R"({"a":"unterminated)", R"({"a":[1,2)", R"({"a":tr)",
                                  R"({"data":[67108864,abc)", R"({"data":[5,abcde)"}) {
    EXPECT_THROW((void)ReadAll(input, 1), EndOfInput) << input;
  }
}

// Each endless input trips a different limit: whitespace alone counts toward the message length
// limit, an open string toward the string limit, and open brackets toward nesting.
TEST(DbxStreamReader, EndlessInputHitsALimit) {
  struct Case {
    std::string head;
    char fill;
    std::string message;
  } cases[] = {
      {"", ' ', "longer than the limit of 268435456 bytes"},
      {R"({"a":")", 'x', "a string is longer than the limit of 16777216 bytes"},
      {R"({"a":[)", '[', "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    EndlessSource source(c.head, c.fill);
    DbxStreamReader reader(source);
    try {
      (void)reader.ReadMessage();
      ADD_FAILURE() << "no error for " << c.head;
    } catch (const ProtocolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// kMaxMessageValues zeros after the first one give one element more than that count, besides the
// array and the message.
TEST(DbxStreamReader, ManySmallValuesHitTheValueLimit) {
  std::string input = R"({"a":[0)";
  for (std::size_t i = 0; i < kMaxMessageValues; ++i)
    input += ",0";
  input += "]}";
  EXPECT_THROW((void)ReadAll(input, 1u << 20), ProtocolError);
}

TEST(DbxStreamWriter, WritesTheStockExecuteRequest) {
  // The calls mirror the nesting of the request. Raw(bytes) writes the block with its own size as
  // the count, here 22, and no whitespace is written anywhere.
  DbxStreamWriter w;
  w.ObjectStart();
  w.Key("method");
  w.String("execute");
  w.Key("params");
  w.ArrayStart();
  w.ObjectStart();
  w.Key("handle");
  w.ArrayStart();
  w.Int(1);
  w.ArrayEnd();
  w.ObjectEnd();
  w.ObjectStart();
  w.Key("data");
  w.Raw(B(kExecuteRow));
  w.ObjectEnd();
  w.ArrayEnd();
  w.ObjectEnd();
  EXPECT_EQ(ToString(w.Take()), kExecuteRequest);

  // The writer starts afresh after Take().
  w.Value(Obj({{"method", Str("execute")},
               {"params", Arr({Obj({{"fields", Arr({Int(-1), DbxValue{false}, Str("Dbx.MetaData"),
                                                    Str("GetDatabase")})}})})}}));
  EXPECT_EQ(
      ToString(w.Data()),
      R"({"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]})");
}

TEST(DbxStreamWriter, StringsAreAsciiWithUpperCaseEscapes) {
  struct Case {
    std::string utf8, wire;
  } cases[] = {
      {"a/b \"q\" \\", R"("a/b \"q\" \\")"},
      {"\n\t\x1F\x7F", R"("\u000A\u0009\u001F\u007F")"},
      {"\xC3\xA9\xE2\x82\xAC", R"("\u00E9\u20AC")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xFF", R"("\uFFFD")"},  // not UTF-8
  };
  for (const auto& c : cases) {
    DbxStreamWriter w;
    w.String(c.utf8);
    EXPECT_EQ(ToString(w.Data()), c.wire) << c.utf8;
  }
}

TEST(DbxStreamWriter, RawBlocks) {
  DbxStreamWriter w;
  w.ObjectStart();
  w.Key("data");
  // An explicit count may be negative; its magnitude must match the bytes, so -3 with 3 bytes is
  // taken and 2 with 3 bytes is a UsageError. Empty bytes write [0,].
  w.Raw(-3, B("a]\""));
  w.Key("callback");
  w.Raw(Bytes{});
  w.ObjectEnd();
  EXPECT_EQ(ToString(w.Data()), "{\"data\":[-3,a]\"],\"callback\":[0,]}");
  EXPECT_THROW(w.Raw(2, B("abc")), UsageError);
}

TEST(DbxStreamWriter, EveryValueReadsBackUnchanged) {
  // All 256 byte values go into one raw block.
  std::string allBytes;
  for (int i = 0; i < 256; ++i)
    allBytes += static_cast<char>(i);
  const DbxObject members = {
      {"method", Str("x\x01\"\\/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"params",
       Arr({Int(INT64_MIN), Int(INT64_MAX), DbxValue{1.0}, DbxValue{-0.1}, DbxValue{1e300},
            DbxValue{true}, DbxValue{}, Obj({{"data", RawValue(256, allBytes)}}), Arr({Arr({})}),
            Obj({{"k", Obj({})}, {"k", Int(2)}})})},
      {"metadata", RawValue(-1, "]")},
  };
  DbxStreamWriter w;
  w.Value(Obj(members));
  w.Value(Obj({{"error", Obj({{"code", Int(5)}})}}));
  std::string wire = ToString(w.Take());
  // The error message now has the single closing brace the reader expects, and the result message
  // follows it directly.
  wire.pop_back();  // the error form goes without its outer brace
  wire += R"({"result":[]})";
  // The same wire text is read at chunk sizes 1 and 4096.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    const auto messages = ReadAll(wire, chunk, 3);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].members, members);
    EXPECT_EQ(messages[1].key, "error");
    EXPECT_EQ(messages[2].key, "result");
  }
}

}  // namespace
}  // namespace datasnap
