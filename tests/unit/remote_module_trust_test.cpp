#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote/session_credentials.h"

namespace tendrion::remote {
namespace {

TEST(ModuleTrust, SignerListsAreReadAsTheAdministratorWritesThem) {
  const std::string a(64, 'a');
  const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "", {}},
      {"one", a, {a}},
      {"two with blanks around", " " + a + " , " + b + " ", {a, b}},
      {"upper case and colons as certificate viewers print them",
       "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:"
       "CD:EF",
       {b}},
      {"a SHA-1 thumbprint is no SHA-256 one", std::string(40, 'c') + "," + a, {a}},
      {"one digit too many", a + "0", {}},
      {"a letter that is no hex digit", std::string(63, 'a') + "g", {}},
      {"empty entries", ",," + a + ",", {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSignerList(c.text), c.expected);
  }
}

// What the system says about a signature's chain, and what the session makes of it: only a
// revocation server that cannot be reached is no refusal.
TEST(ModuleTrust, TrustResultsAreClassified) {
  const struct {
    const char* name;
    std::uint32_t result;
    TrustStatus expected;
  } cases[] = {
      {"valid", 0, TrustStatus::kValid},
      {"certificate revoked", 0x800B010C, TrustStatus::kRevoked},
      {"revoked, from the revocation provider", 0x80092010, TrustStatus::kRevoked},
      {"revocation server offline", 0x80092013, TrustStatus::kRevocationUnknown},
      {"revocation check failed", 0x800B010E, TrustStatus::kRevocationUnknown},
      {"no revocation check possible", 0x80092012, TrustStatus::kRevocationUnknown},
      {"unsigned", 0x800B0100, TrustStatus::kRefused},
      {"tampered", 0x80096010, TrustStatus::kRefused},
      {"untrusted root", 0x800B0109, TrustStatus::kRefused},
      {"expired", 0x800B0101, TrustStatus::kRefused},
      {"explicitly distrusted", 0x800B0111, TrustStatus::kRefused},
      {"subject not trusted", 0x800B0004, TrustStatus::kRefused},
      {"unknown provider", 0x800B0001, TrustStatus::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyTrustResult(static_cast<std::int32_t>(c.result)), c.expected);
  }
}

}  // namespace
}  // namespace tendrion::remote
