/*
 * Converts between bytes and the lower-case hex the cipher filters send, two digits per byte with
 * the high nibble first. Decoding looks each digit up in a 256-entry table built at compile time,
 * so one mask test rejects any byte outside 0-9 and a-f, and the error names that byte and its
 * offset.
 */
#include "datasnap/cipher/hex.h"

#include <array>
#include <cstdio>
#include <string>

#include "datasnap/errors.h"

namespace datasnap::cipher {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Digit values by byte; 0xFF for every byte that is no lower-case hex digit.
constexpr std::array<std::uint8_t, 256> kDigitValues = [] {
  std::array<std::uint8_t, 256> values{};
  // Every byte starts invalid and the loop marks only the sixteen digits, so 'A' to 'F' stay 0xFF
  // and upper case is refused.
  values.fill(0xFF);
  for (int i = 0; i < 16; ++i)
    values[static_cast<unsigned char>(kDigits[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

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
    // For example, 0x3C gives '3' from its high nibble and then 'c'.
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
    const std::uint8_t high = kDigitValues[hex[2 * i]];
    const std::uint8_t low = kDigitValues[hex[2 * i + 1]];
    // Valid digit values are 0 to 15, so any bit in 0xF0 means the 0xFF marker; "4g" gives high 4
    // and low 0xFF, and the error points at offset 2i+1.
    if ((high | low) & 0xF0) {
      const std::size_t bad = high & 0xF0 ? 2 * i : 2 * i + 1;
      ThrowBadDigit(hex[bad], bad);
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace datasnap::cipher
