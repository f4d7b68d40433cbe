/*
 * Splits a DataSnap parameter row into fields, decodes typed values from those fields, and builds
 * rows with RowWriter. Every field starts with one header byte: the top bit means null, 0x20 a
 * small field with its length in the low five bits, 0x10 and 0x50 a two-byte big-endian length,
 * 0x40 a four-byte one, and 0x02 a callback with no payload. SplitRow reads each header through
 * ReadFieldHeader twice: one pass to check the row and total its cost, and one to copy the
 * payloads. String fields carry the DBX string form produced by EncodeDbxString and read back by
 * DecodeDbxString.
 */
#include "row_codec.h"

#include <limits>

#include "errors.h"
#include "utf.h"

namespace datasnap {

namespace {

constexpr std::uint8_t kNullBit = 0x80;
constexpr std::uint8_t kSmallBit = 0x20;
constexpr std::uint8_t kFlagBit = 0x40;  // sign of an integer, value of a Boolean
constexpr std::uint8_t kNull = 0xC0;
constexpr std::uint8_t kBig = 0x10;
constexpr std::uint8_t kPartial = 0x50;
constexpr std::uint8_t kJson = 0x40;
constexpr std::uint8_t kCallback = 0x02;
constexpr std::uint8_t kWideMarker = 0xFF;

std::string Hex(std::uint8_t c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // Two upper-case hex digits after "0x", for example 0x5A gives "0x5A".
  return {'0', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

const char* KindName(RowField::Kind kind) {
  switch (kind) {
    case RowField::Kind::Null:
      return "a null";
    case RowField::Kind::Small:
      return "a small";
    case RowField::Kind::Big:
      return "a big";
    case RowField::Kind::Partial:
      return "a partial string";
    case RowField::Kind::Json:
      return "a JSON";
    case RowField::Kind::Callback:
      return "a callback";
  }
  // Only reached when kind holds a value outside the enumerators.
  return "an unknown";
}

// Always throws, so the decoders need no return after calling it.
[[noreturn]] void WrongField(const RowField& field, std::string_view wanted) {
  throw ProtocolError("Malformed DataSnap row: expected " + std::string(wanted) + " but got " +
                      KindName(field.kind) + " field (header " + Hex(field.header) + ")");
}

// Writes the low `bytes` bytes of value, most significant first: 0x012C with 2 gives 01 2C, and 0
// bytes writes nothing.
void AppendBigEndian(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Reads the field header at pos into field (kind and header, no payload) and returns where its
// payload starts; length gets the payload's length, checked against the row's end.
static std::size_t ReadFieldHeader(ByteView row, std::size_t pos, RowField& field,
                                   std::size_t& length) {
  // Callers only call this with pos < row.size(), so reading the header byte cannot run past the
  // end.
  const std::size_t start = pos;
  field.header = row[pos++];
  length = 0;
  const auto need = [&](std::size_t count, const char* what) {
    // Written as a subtraction because pos never exceeds row.size(), while pos + count could
    // overflow with a four-byte length.
    if (row.size() - pos < count) {
      throw ProtocolError("Malformed DataSnap row: the field at byte " + std::to_string(start) +
                          " (header " + Hex(field.header) + ") is cut short in its " + what);
    }
  };
  // The order of tests matters: 0xC0 has both the null bit and 0x40 set, and kJson equals
  // kFlagBit, so the null test and then the small test must come before the exact matches.
  if (field.header & kNullBit) {
    field.kind = RowField::Kind::Null;
  } else if (field.header & kSmallBit) {
    field.kind = RowField::Kind::Small;
    // Small payloads are 0 to 31 bytes; a Boolean has length 0.
    length = field.header & 0x1F;
  } else if (field.header == kBig || field.header == kPartial) {
    field.kind = field.header == kBig ? RowField::Kind::Big : RowField::Kind::Partial;
    need(2, "length");
    // Bytes 01 2C give a length of 300.
    length = std::size_t{row[pos]} << 8 | row[pos + 1];
    pos += 2;
  } else if (field.header == kJson) {
    field.kind = RowField::Kind::Json;
    need(4, "length");
    length = std::size_t{row[pos]} << 24 | std::size_t{row[pos + 1]} << 16 |
             std::size_t{row[pos + 2]} << 8 | row[pos + 3];
    pos += 4;
  } else if (field.header == kCallback) {
    field.kind = RowField::Kind::Callback;
  } else {
    throw ProtocolError("Malformed DataSnap row: unsupported field header " + Hex(field.header) +
                        " at byte " + std::to_string(start));
  }
  // Null and callback fields leave length 0, so this check always passes for them.
  need(length, "value");
  return pos;
}

std::vector<RowField> SplitRow(ByteView row) {
  // A first pass checks the row and counts what it would cost, before anything is allocated.
  std::size_t count = 0;
  std::size_t cost = 0;
  // count grows once per field read, including fields with no payload.
  for (std::size_t pos = 0; pos < row.size(); ++count) {
    RowField field;
    std::size_t length = 0;
    pos = ReadFieldHeader(row, pos, field, length) + length;
    // A row of lone 0x02 bytes has one field per byte and no payload, so its cost is about
    // sizeof(RowField) per byte, far above its size.
    cost += sizeof(RowField) + length;
  }
  if (!WithinMemoryBudget(row.size(), cost)) {
    throw ProtocolError("Malformed DataSnap row: " + std::to_string(count) + " fields in " +
                        std::to_string(row.size()) + " bytes, far more than a real row holds");
  }
  std::vector<RowField> fields;
  // The first pass has already counted the fields, so the vector never grows while it is being
  // filled.
  fields.reserve(count);
  for (std::size_t pos = 0; pos < row.size();) {
    RowField& field = fields.emplace_back();
    std::size_t length = 0;
    pos = ReadFieldHeader(row, pos, field, length);
    // The first pass checked every header and length, so this pass reads the same bounds again
    // without failing.
    field.payload.assign(row.begin() + static_cast<std::ptrdiff_t>(pos),
                         row.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return fields;
}

Bytes EncodeDbxString(std::string_view utf8) {
  Bytes out;
  // A starting estimate: bytes below U+00FF use one byte each, and only the wide tail can be
  // longer.
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const std::size_t start = pos;
    // NextCodePoint moves pos past the code point, which is the only way this loop advances.
    const char32_t c = NextCodePoint(utf8, pos);
    // U+00E9 becomes the single byte E9; U+00FF is not below the marker, so byte FF never stands
    // for a character.
    if (c < kWideMarker) {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    // From here on the peers switch to UTF-16BE for the rest of the string.
    out.push_back(kWideMarker);
    // Converts from start, so the character that caused the switch is included: "aĀb" becomes 61
    // FF 01 00 00 62.
    for (const char16_t unit : Utf8ToUtf16(utf8.substr(start))) {
      out.push_back(static_cast<std::uint8_t>(unit >> 8));
      out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    }
    break;
  }
  return out;
}

std::string DecodeDbxString(ByteView encoded) {
  std::string out;
  std::size_t pos = 0;
  // Each byte before the marker is a code point from U+0000 to U+00FE, appended as UTF-8.
  for (; pos < encoded.size() && encoded[pos] != kWideMarker; ++pos)
    AppendUtf8(out, encoded[pos]);
  if (pos == encoded.size()) return out;
  // Skips the marker byte. FF alone at the end leaves an empty wide part.
  ++pos;
  std::u16string wide;
  wide.reserve((encoded.size() - pos) / 2);
  // Reads whole pairs only, so an odd last byte is left for the check below.
  for (; pos + 1 < encoded.size(); pos += 2) {
    wide += static_cast<char16_t>(encoded[pos] << 8 | encoded[pos + 1]);
  }
  out += Utf16ToUtf8(wide);
  if (pos < encoded.size()) AppendUtf8(out, 0xFFFD);  // half a UTF-16 unit
  return out;
}

std::string DecodeStringField(const RowField& field) {
  // Tested before the general kind check so that a partial field gets its own message.
  if (field.kind == RowField::Kind::Partial) {
    throw ProtocolError(
        "Malformed DataSnap row: a partial string field must be completed with more_blob before "
        "it is decoded");
  }
  if (field.kind != RowField::Kind::Small && field.kind != RowField::Kind::Big) {
    WrongField(field, "a string field");
  }
  // Small and big fields share the same string encoding and differ only in how their length is
  // stored.
  return DecodeDbxString(field.payload);
}

bool DecodeBooleanField(const RowField& field) {
  // A Boolean is a small field of length zero: 0x20 is false and 0x60 is true. Int(0) also writes
  // 0x60, so the two read the same.
  if (field.kind != RowField::Kind::Small || !field.payload.empty()) {
    WrongField(field, "a Boolean field");
  }
  return (field.header & kFlagBit) != 0;
}

std::int64_t DecodeIntField(const RowField& field) {
  // At most eight payload bytes, so the magnitude fits in 64 bits without losing any bits.
  if (field.kind != RowField::Kind::Small || field.payload.size() > 8) {
    WrongField(field, "an integer field of at most 8 bytes");
  }
  std::uint64_t magnitude = 0;
  for (const std::uint8_t b : field.payload)
    magnitude = magnitude << 8 | b;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The flag set means the value is not negative.
  if (field.header & kFlagBit) {
    if (magnitude > kMax) {
      throw ProtocolError("Malformed DataSnap row: the integer " + std::to_string(magnitude) +
                          " does not fit in 64 bits");
    }
    return static_cast<std::int64_t>(magnitude);
  }
  // Negative magnitudes may reach 2^63: payload 80 00 00 00 00 00 00 00 without the flag gives
  // INT64_MIN. Header 0x20 with no payload gives 0.
  if (magnitude > kMax + 1) {
    throw ProtocolError("Malformed DataSnap row: the integer -" + std::to_string(magnitude) +
                        " does not fit in 64 bits");
  }
  // Two's complement negation in unsigned arithmetic also covers INT64_MIN.
  return static_cast<std::int64_t>(0 - magnitude);
}

std::string DecodeJsonField(const RowField& field) {
  if (field.kind != RowField::Kind::Json) WrongField(field, "a JSON field");
  // Returns the payload bytes unchanged as text.
  return ToString(field.payload);
}

void RowWriter::Null() {
  // 0xC0 is the null bit together with 0x40; the reader treats any header with the top bit as
  // null.
  out_.push_back(kNull);
}

void RowWriter::String(std::string_view utf8) {
  const Bytes encoded = EncodeDbxString(utf8);
  // "hello" encodes to 5 bytes and gets header 0x25. The limits apply to the encoded size, and
  // characters from U+00FF on take two bytes each.
  if (encoded.size() <= 0x1F) {
    out_.push_back(static_cast<std::uint8_t>(kSmallBit | encoded.size()));
  } else if (encoded.size() <= 0xFFFF) {
    out_.push_back(kBig);
    // 300 encoded bytes give 10 01 2C before the string.
    AppendBigEndian(out_, encoded.size(), 2);
  } else {
    throw UsageError("A string parameter of " + std::to_string(encoded.size()) +
                     " encoded bytes is longer than the limit of 65535");
  }
  out_.insert(out_.end(), encoded.begin(), encoded.end());
}

// Only the length is checked here; DecodeStringField refuses the resulting 0x50 field until it has
// been completed.
void RowWriter::PartialString(ByteView encodedPrefix) {
  if (encodedPrefix.size() > 0xFFFF) {
    throw UsageError("A partial string field of " + std::to_string(encodedPrefix.size()) +
                     " bytes is longer than the limit of 65535");
  }
  out_.push_back(kPartial);
  AppendBigEndian(out_, encodedPrefix.size(), 2);
  out_.insert(out_.end(), encodedPrefix.begin(), encodedPrefix.end());
}

void RowWriter::Boolean(bool value) {
  // 0x60 is the small bit plus the flag bit, with length 0.
  out_.push_back(value ? 0x60 : 0x20);
}

void RowWriter::Int(std::int64_t value) {
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  int bytes = 0;
  // Counts the significant bytes: 300 needs 2, and 0 needs none.
  while (bytes < 8 && (magnitude >> (8 * bytes)) != 0)
    ++bytes;
  // 300 is written as 62 01 2C and -300 as 22 01 2C.
  out_.push_back(static_cast<std::uint8_t>(kSmallBit | (value >= 0 ? kFlagBit : 0) | bytes));
  AppendBigEndian(out_, magnitude, bytes);
}

void RowWriter::Json(std::string_view jsonText) {
  if (jsonText.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw UsageError("A JSON parameter is longer than the limit of 4 GiB");
  }
  out_.push_back(kJson);
  // The four-byte length matches the check above it.
  AppendBigEndian(out_, jsonText.size(), 4);
  out_.insert(out_.end(), jsonText.begin(), jsonText.end());
}

}  // namespace datasnap
