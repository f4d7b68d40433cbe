#include "datasnap/json_value.h"

#include <gtest/gtest.h>

namespace datasnap {
namespace {

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(JsonValue, ScalarsInThePlatformsForm) {
  EXPECT_EQ(TJSONNumber(1).ToString(), "1");
  EXPECT_EQ(TJSONNumber(INT64_MIN).ToString(), "-9223372036854775808");
  EXPECT_EQ(TJSONNumber::FromText("1.50e3")->ToString(), "1.50e3");
  EXPECT_EQ(TJSONBool(true).ToString(), "true");
  EXPECT_EQ(TJSONBool(false).ToString(), "false");
  EXPECT_EQ(TJSONNull().ToString(), "null");
  EXPECT_EQ(TJSONString("true").ToString(), "\"true\"");
}

TEST(JsonValue, StringsAreAsciiWithEscapes) {
  struct Case {
    std::string utf8, json;
  } cases[] = {
      {"a/b", R"("a\/b")"},
      {"\"\\", R"("\"\\")"},
      {std::string("\n\x01\x7F\0", 4), R"("\u000A\u0001\u007F\u0000")"},
      {"\xC3\xA9\xE2\x82\xAC", R"("\u00E9\u20AC")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"\xC3", R"("\uFFFD")"},  // cut UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TJSONString(c.utf8).ToString(), c.json) << c.utf8;
    std::string out;
    WriteJsonString(out, c.utf8);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonValue, ParseKeepsOrderDuplicatesAndNumberText) {
  const std::string text =
      R"({"b":1,"a":[true,null,"x\/y",{}],"b":-2,"n":[1.50,1e3,-0.0,18446744073709551615]})";
  const auto value = TJSONValue::ParseJSONValue(" \r\n" + text + "\t ");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->ToString(), text);

  const auto& object = dynamic_cast<const TJSONObject&>(*value);
  ASSERT_EQ(object.Count(), 4u);
  EXPECT_EQ(object.KeyAt(2), "b");
  EXPECT_EQ(object.Get("b")->ToString(), "1");  // the first of duplicate keys
  EXPECT_EQ(object.Get("missing"), nullptr);
  const auto& array = dynamic_cast<const TJSONArray&>(*object.Get("a"));
  EXPECT_TRUE(dynamic_cast<const TJSONBool&>(array.Get(0)).Value());
  EXPECT_EQ(dynamic_cast<const TJSONString&>(array.Get(2)).Value(), "x/y");
}

TEST(JsonValue, ParseDecodesEscapesToUtf8) {
  const auto value = TJSONValue::ParseJSONValue(R"("\u00e9\uD83D\uDE00\n")");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(dynamic_cast<const TJSONString&>(*value).Value(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(value->ToString(), R"("\u00E9\uD83D\uDE00\u000A")");
}

TEST(JsonValue, ParseRejectsAnythingButOneValue) {
  for (const std::string text : {"", " ", "{", "[1,]", "{} {}", "{}x", "nul", "'a'", "01",
                                 "\"\xFF\"", "\"a\nb\"", "{\"a\"}", "[1]]"}) {
    EXPECT_EQ(TJSONValue::ParseJSONValue(text), nullptr) << text;
  }
  const std::size_t limit = kMaxJsonNesting;
  EXPECT_NE(TJSONValue::ParseJSONValue(Repeat("[", limit) + Repeat("]", limit)), nullptr);
  EXPECT_EQ(TJSONValue::ParseJSONValue(Repeat("[", limit + 1) + Repeat("]", limit + 1)), nullptr);
  EXPECT_EQ(TJSONValue::ParseJSONValue(Repeat(R"({"a":)", 100000)), nullptr);
}

TEST(JsonValue, BuiltObjectsCloneDeeply) {
  TJSONObject object;
  auto inner = std::make_unique<TJSONArray>();
  inner->Add(std::make_unique<TJSONNumber>(7));
  inner->Add(nullptr);
  object.AddPair("list", std::move(inner))
      .AddPair("s", "\xC3\xA9")
      .AddPair("none", std::unique_ptr<TJSONValue>());
  const std::string text = R"({"list":[7,null],"s":"\u00E9","none":null})";
  EXPECT_EQ(object.ToString(), text);

  const auto copy = object.Clone();
  object.AddPair("later", std::make_unique<TJSONBool>(true));
  EXPECT_EQ(copy->ToString(), text);
  EXPECT_EQ(TJSONValue::ParseJSONValue(text)->ToString(), text);
}

}  // namespace
}  // namespace datasnap
