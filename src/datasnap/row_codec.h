// The binary parameter row of "data" blocks: one field per parameter in ordinal order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace datasnap {

namespace DbxDataType {
inline constexpr int AnsiString = 1;
inline constexpr int Boolean = 4;
inline constexpr int Int16 = 5;
inline constexpr int Int32 = 6;
inline constexpr int Int64 = 18;
inline constexpr int Table = 23;
inline constexpr int WideString = 26;
inline constexpr int JsonValue = 37;
}  // namespace DbxDataType

namespace DbxParameterDirection {
inline constexpr int In = 1;
inline constexpr int Out = 2;
inline constexpr int InOut = 3;
inline constexpr int Return = 4;
}  // namespace DbxParameterDirection

// One field of a row as it travelled.
struct RowField {
  enum class Kind { Null, Small, Big, Partial, Json, Callback };
  Kind kind = Kind::Null;
  std::uint8_t header = 0x80;  // first byte (sign / Boolean flag 0x40 of small fields)
  Bytes payload;               // bytes after the header
  bool operator==(const RowField&) const = default;
};

// Splits a row into its fields by their headers. Throws ProtocolError on a truncated or
// unknown field.
[[nodiscard]] std::vector<RowField> SplitRow(ByteView row);

// String encoding: characters up to U+00FE as one byte each; from the first character at or
// above U+00FF, the byte FF and then the rest of the string as UTF-16BE. Text is UTF-8 here.
[[nodiscard]] Bytes EncodeDbxString(std::string_view utf8);
[[nodiscard]] std::string DecodeDbxString(ByteView encoded);

// Field values. The decoders throw ProtocolError when the field does not hold that type.
[[nodiscard]] std::string DecodeStringField(const RowField& field);  // Small or Big
[[nodiscard]] bool DecodeBooleanField(const RowField& field);
[[nodiscard]] std::int64_t DecodeIntField(const RowField& field);
[[nodiscard]] std::string DecodeJsonField(const RowField& field);  // UTF-8 JSON text

class RowWriter {
 public:
  void Null();
  // Inline (tiny or 0x10 big field); throws UsageError if the encoding exceeds 65,535 bytes.
  void String(std::string_view utf8);
  // The first `prefix` bytes of an encoded string behind a 0x50 header (server side).
  void PartialString(ByteView encodedPrefix);
  void Boolean(bool value);
  void Int(std::int64_t value);
  void Json(std::string_view jsonText);
  const Bytes& Data() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace datasnap
