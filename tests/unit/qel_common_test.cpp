#include "app/qel_common.h"

#include <gtest/gtest.h>

#include <limits>

namespace tendrion {
namespace {

constexpr std::int32_t kFallback = 1022;

TEST(QelCommon, SettingsStartWithTheBuiltInDefaults) {
  EXPECT_EQ(CommonServerURL, TENDRION_DEFAULT_SERVER_HOST);
  EXPECT_EQ(CommonServerPort, 1022);
  EXPECT_EQ(CommonTransportKey, "");  // the server layer's built-in key
}

TEST(QelCommon, ParsesProfileIntegers) {
  const struct {
    std::string_view text;
    std::int32_t value;
  } cases[] = {
      {"1022", 1022},
      {"80", 80},
      {"  42", 42},
      {"+5", 5},
      {"-7", -7},
      {"007", 7},
      {"0", 0},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"00000000002147483647", std::numeric_limits<std::int32_t>::max()},
      // Hexadecimal behind every prefix, digits in either case.
      {"0x50", 80},
      {"0X50", 80},
      {"x50", 80},
      {"X50", 80},
      {"$FF", 255},
      {"$ff", 255},
      {"  $aB", 171},
      {"-$10", -16},
      {"+0x10", 16},
      {"$7FFFFFFF", std::numeric_limits<std::int32_t>::max()},
      // Hexadecimal is a 32-bit pattern: the top bit makes it negative, leading zeros are free.
      {"$FFFFFFFF", -1},
      {"$80000000", std::numeric_limits<std::int32_t>::min()},
      {"$000000000001", 1},
      {"-$FFFFFFFF", 1},
      {"0x0", 0},
      {"$0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProfileInteger(c.text, kFallback), c.value) << '"' << c.text << '"';
  }
}

TEST(QelCommon, MalformedProfileIntegersGiveTheFallback) {
  const std::string_view cases[] = {
      "",
      "   ",
      "abc",
      "12abc",
      "42 ",   // trailing blanks are garbage too
      "\t42",  // only spaces lead
      "4 2",
      "- 5",
      "--5",
      "+-5",
      "+",
      "-",
      "2147483648",  // one past the range
      "-2147483649",
      "99999999999999999999",
      "$",
      " 0x",
      "x",
      "$100000000",  // 33 significant bits
      "$FFFFFFFFF",
      "$G1",
      "0x1g",
      "$-1",
      "$ 1",
      "1.5",
      "1e3",
      "0b101",
      std::string_view("42\0", 3),
  };
  for (const std::string_view text : cases) {
    EXPECT_EQ(ParseProfileInteger(text, kFallback), kFallback) << '"' << text << '"';
  }
  EXPECT_EQ(ParseProfileInteger("abc", -1), -1);  // the fallback is the caller's
}

TEST(QelCommon, ComposesTheCaption) {
  const std::string kBase = "Távsegítség kérése";
  const FileVersion v2280{(2u << 16) | 2u, 8u << 16};
  const struct {
    std::optional<FileVersion> version;
    std::string_view firmId;
    std::string caption;
  } cases[] = {
      {v2280, "X", kBase + " (2.2.8) - X"},
      {v2280, "", kBase + " (2.2.8)"},
      {std::nullopt, "Cég Kft.", kBase + " - Cég Kft."},
      {std::nullopt, "", kBase},
      {FileVersion{10u << 16, 7u}, "", kBase + " (10.0.0)"},  // the build is not shown
      {FileVersion{0xFFFFFFFFu, 0xFFFFFFFFu}, "", kBase + " (65535.65535.65535)"},
      {FileVersion{(1u << 16) | 20u, (300u << 16) | 4000u}, "", kBase + " (1.20.300)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComposeCaption(kBase, c.version, c.firmId), c.caption);
  EXPECT_EQ(VersionSuffix((2u << 16) | 2u, 8u << 16), " (2.2.8)");
}

}  // namespace
}  // namespace tendrion

namespace tendrion {
namespace {

TEST(ModuleDownloadUrl, HostOrAddress) {
  const struct {
    const char* server;
    const char* url;
  } cases[] = {
      {"www.qel.example", "http://www.qel.example/software/TendrionTV90.exe"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/software/TendrionTV90.exe"},
      {"https://dl.qel.example/", "https://dl.qel.example/software/TendrionTV90.exe"},
      {"http://dl.qel.example/base", "http://dl.qel.example/base/software/TendrionTV90.exe"},
      // The scheme in any letter case is a scheme, never a host named "HTTPS".
      {"HTTPS://dl.qel.example", "HTTPS://dl.qel.example/software/TendrionTV90.exe"},
      {"Http://dl.qel.example", "Http://dl.qel.example/software/TendrionTV90.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModuleDownloadUrl(c.server, "/software/TendrionTV90.exe"), c.url) << c.server;
  }
}

}  // namespace
}  // namespace tendrion
