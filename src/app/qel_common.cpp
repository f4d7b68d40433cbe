/*
 * Holds the process-wide settings with their built-in defaults, builds the support module's
 * download address, and reads integer settings. ParseProfileInteger skips leading spaces, takes
 * one optional sign, then picks hexadecimal by its prefix or decimal otherwise. Each digit parser
 * returns nothing on any bad digit or overflow, and the caller then falls back.
 */
#include "app/qel_common.h"

#include <algorithm>
#include <cctype>

namespace tendrion {

std::string CommonServerURL = TENDRION_DEFAULT_SERVER_HOST;
std::int32_t CommonServerPort = kDefaultServerPort;
std::string CommonTransportKey;
std::string CommonDownloadServer = TENDRION_DEFAULT_DOWNLOAD_HOST;
std::string CommonModuleSha256;
std::string CommonModuleSigner = TENDRION_DEFAULT_MODULE_SIGNER;
bool CommonServerTLS = TENDRION_DEFAULT_SERVER_TLS != 0;
std::string CommonServerCertSha256;
std::string SoftwareSupportLine = TENDRION_DEFAULT_SOFTWARE_SUPPORT_LINE;
std::string CentralLine = TENDRION_DEFAULT_CENTRAL_LINE;

std::string ModuleDownloadUrl(std::string_view server, std::string_view path) {
  std::string base(server);
  const auto hasScheme = [&base](std::string_view scheme) {
    return base.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), base.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (!hasScheme("http://") && !hasScheme("https://")) base = "http://" + base;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + std::string(path);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> ParseHex(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int digit = HexDigit(c);
    // Refusing a shift once the top nibble is in use keeps at most 32 significant bits, while
    // leading zeros stay free: "0000FFFFFFFF" passes.
    if (digit < 0 || value > 0x0FFFFFFFu) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);  // modular: the bit pattern
}

std::optional<std::int32_t> ParseDecimal(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  // The negative limit is 2^31, so "-2147483648" fits. Checking after every digit keeps the 64-bit
  // value below 2^31 * 10 + 9.
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

std::int32_t ParseProfileInteger(std::string_view text, std::int32_t fallback) {
  std::size_t pos = text.find_first_not_of(' ');
  if (pos == std::string_view::npos) return fallback;
  text.remove_prefix(pos);

  bool negative = false;
  // The sign comes before any hex prefix, and no space may follow it: "- 5" gives the fallback.
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::optional<std::int32_t> value;
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    value = ParseHex(text.substr(1), negative);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    value = ParseHex(text.substr(2), negative);
  } else {
    value = ParseDecimal(text, negative);
  }
  return value.value_or(fallback);
}

}  // namespace tendrion
