#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/session_credentials.h"

namespace tendrion::remote {
namespace {

// WinVerifyTrust's results that concern revocation (winerror.h).
constexpr std::uint32_t kCertRevoked = 0x800B010C;              // CERT_E_REVOKED
constexpr std::uint32_t kCryptRevoked = 0x80092010;             // CRYPT_E_REVOKED
constexpr std::uint32_t kRevocationFailure = 0x800B010E;        // CERT_E_REVOCATION_FAILURE
constexpr std::uint32_t kNoRevocationCheck = 0x80092012;        // CRYPT_E_NO_REVOCATION_CHECK
constexpr std::uint32_t kRevocationServerOffline = 0x80092013;  // CRYPT_E_REVOCATION_OFFLINE

constexpr std::size_t kThumbprintDigits = 64;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::optional<std::string> Thumbprint(std::string_view entry) {
  std::string digits;
  for (const char c : entry) {
    if (c == ' ' || c == ':' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (digits.size() != kThumbprintDigits) return std::nullopt;
  return digits;
}

}  // namespace

std::vector<std::string> ParseSignerList(std::string_view text) {
  std::vector<std::string> thumbprints;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    if (auto thumbprint = Thumbprint(text.substr(0, comma))) {
      thumbprints.push_back(std::move(*thumbprint));
    }
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return thumbprints;
}

TrustStatus ClassifyTrustResult(std::int32_t result) {
  switch (static_cast<std::uint32_t>(result)) {
    case 0:
      return TrustStatus::kValid;
    case kCertRevoked:
    case kCryptRevoked:
      return TrustStatus::kRevoked;
    // The revocation server could not be asked: no verdict on revocation, which is no refusal.
    case kRevocationFailure:
    case kNoRevocationCheck:
    case kRevocationServerOffline:
      return TrustStatus::kRevocationUnknown;
    default:
      return TrustStatus::kRefused;
  }
}

bool IsTrustedModule(HeldFile& file, const SessionSettings& settings) {
  if (!settings.expectedSha256.empty()) {
    const std::optional<std::string> digest = file.Sha256();
    if (digest && EqualsIgnoringCase(*digest, settings.expectedSha256)) return true;
  }
  if (settings.moduleSigners.empty()) return false;
  const SignatureCheck signature = file.CheckSignature();
  if (signature.status != TrustStatus::kValid &&
      signature.status != TrustStatus::kRevocationUnknown) {
    return false;
  }
  return std::any_of(settings.moduleSigners.begin(), settings.moduleSigners.end(),
                     [&](const std::string& signer) {
                       return !signature.signerSha256.empty() &&
                              EqualsIgnoringCase(signer, signature.signerSha256);
                     });
}

}  // namespace tendrion::remote
