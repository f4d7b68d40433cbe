#include "datasnap/cipher/hex.h"

#include <cstdio>
#include <string>

#include "datasnap/errors.h"

namespace datasnap::cipher {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void ThrowBadDigit(std::uint8_t c, std::size_t offset) {
  char shown[8];
  std::snprintf(shown, sizeof shown, "0x%02x", c);
  throw ProtocolError("Invalid hex data: byte " + std::string(shown) + " at offset " +
                      std::to_string(offset) + " is not one of the digits 0-9, a-f");
}

}  // namespace

Bytes HexEncode(ByteView bytes) {
  Bytes out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

Bytes HexDecode(ByteView hex) {
  if (hex.size() % 2 != 0) {
    throw ProtocolError("Invalid hex data: odd length " + std::to_string(hex.size()));
  }
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = DigitValue(hex[2 * i]);
    if (high < 0) ThrowBadDigit(hex[2 * i], 2 * i);
    const int low = DigitValue(hex[2 * i + 1]);
    if (low < 0) ThrowBadDigit(hex[2 * i + 1], 2 * i + 1);
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace datasnap::cipher
