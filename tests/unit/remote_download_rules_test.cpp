#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote/download_rules.h"

namespace tendrion::remote {
namespace {

TEST(DownloadRules, RedirectsStayOnTheSameHostAndNeverLoseHttps) {
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://dl.qel.example/a.exe", "https://dl.qel.example/b/a.exe", true},
      {"http://dl.qel.example/a.exe", "https://DL.QEL.example:8443/a.exe", true},
      {"HTTPS://dl.qel.example/a.exe", "https://dl.qel.example:444/a.exe", true},
      {"http://dl.qel.example/a.exe", "http://dl.qel.example/a2.exe", true},
      {"https://dl.qel.example/a.exe", "http://dl.qel.example/a.exe", false},
      {"https://dl.qel.example/a.exe", "HTTP://dl.qel.example/a.exe", false},
      {"https://dl.qel.example/a.exe", "https://evil.example/a.exe", false},
      {"https://dl.qel.example/a.exe", "https://dl.qel.example.evil.example/a.exe", false},
      {"https://dl.qel.example/a.exe", "https://dl.qel.example@evil.example/a.exe", false},
      {"http://127.0.0.1:80/a.exe", "http://localhost:80/a.exe", false},
      {"https://dl.qel.example/a.exe", "ftp://dl.qel.example/a.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(IsAllowedRedirect(c.from, c.to), c.allowed);
  }
}

TEST(DownloadRules, LocationsAreResolvedAgainstTheAddressThatAnswered) {
  const struct {
    const char* from;
    const char* location;
    std::optional<std::string> resolved;
  } cases[] = {
      {"https://dl.qel.example:8443/a.exe", "/b/a.exe", "https://dl.qel.example:8443/b/a.exe"},
      {"http://dl.qel.example/a.exe", "HTTPS://x.example/a.exe", "HTTPS://x.example/a.exe"},
      {"https://dl.qel.example/a.exe", "//evil.example/a.exe", std::nullopt},
      {"https://dl.qel.example/a.exe", "b.exe", std::nullopt},
      {"https://dl.qel.example/a.exe", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + c.location);
    EXPECT_EQ(ResolveRedirect(c.from, c.location), c.resolved);
  }
}

}  // namespace
}  // namespace tendrion::remote
