// The "DBX JSON" message stream: JSON-like objects with no delimiter between them, Latin-1
// strings, and raw binary blocks behind the keys "data", "callback" and "metadata"
// ([N,<|N| raw bytes>]). A generic JSON parser cannot read it; this reader works byte by byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "byte_source.h"
#include "bytes.h"

namespace datasnap {

// Limits against hostile input. A message may hold several raw blocks and many small values, so
// the whole message (bytes read, values held) is bounded as well.
inline constexpr std::size_t kMaxRawBlock = 64u << 20;
inline constexpr std::size_t kMaxStringLength = 16u << 20;
inline constexpr int kMaxNesting = 64;
inline constexpr std::size_t kMaxMessageBytes = 256u << 20;
inline constexpr std::size_t kMaxMessageValues = 1u << 20;

// One value of a message. Strings hold UTF-8.
struct DbxValue;
using DbxArray = std::vector<DbxValue>;
using DbxObject = std::vector<std::pair<std::string, DbxValue>>;  // members in order

// A raw block: the signed count N as sent and the |N| bytes that followed it.
struct DbxRaw {
  std::int64_t count = 0;
  Bytes bytes;
  bool operator==(const DbxRaw&) const = default;
};

struct DbxValue {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, DbxArray, DbxObject, DbxRaw>
      value = nullptr;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  const bool* AsBool() const { return std::get_if<bool>(&value); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&value); }
  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const DbxArray* AsArray() const { return std::get_if<DbxArray>(&value); }
  const DbxObject* AsObject() const { return std::get_if<DbxObject>(&value); }
  const DbxRaw* AsRaw() const { return std::get_if<DbxRaw>(&value); }
  // Member of an object by key, or nullptr.
  const DbxValue* Find(std::string_view key) const;
  bool operator==(const DbxValue&) const = default;
};

// One top-level message. For the error form {"error":{...} the reader stops after the inner
// object, as the stock peers do (they never send the outer closing brace).
struct DbxMessage {
  std::string key;  // first key: "method", "result", "error", "data", "more_blob", ...
  DbxObject members;
  const DbxValue* Find(std::string_view k) const;
};

// Reads messages one at a time. Bytes after a message stay buffered for the next call, and a
// call never asks the source for bytes past the end of the message it returns.
class DbxStreamReader {
 public:
  explicit DbxStreamReader(ByteSource& source) : source_(source) {}
  // Reads the next whole message. Throws ProtocolError on anything malformed or over a limit;
  // whatever the source throws passes through unchanged.
  [[nodiscard]] DbxMessage ReadMessage();
  // Bytes already received but not yet part of a message.
  [[nodiscard]] std::size_t Buffered() const noexcept { return end_ - pos_; }

 private:
  void Refill();
  std::uint8_t Peek();
  std::uint8_t Take();
  void Consumed(std::size_t count);
  void Expect(std::uint8_t c, std::string_view what);
  [[noreturn]] void Unexpected(std::uint8_t got, std::string_view expected) const;
  void SkipSpace();
  DbxValue ReadValue(std::string_view key, int depth);
  DbxObject ReadObject(int depth);
  DbxArray ReadArray(int depth);
  std::string ReadString();
  char32_t ReadHexEscape();
  DbxValue ReadNumber();
  DbxValue ReadLiteral();
  DbxRaw ReadRawArray();
  Bytes ReadRawBytes(std::size_t size);

  ByteSource& source_;
  Bytes buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t messageBytes_ = 0;   // bytes of the current message taken so far
  std::size_t messageValues_ = 0;  // values of the current message read so far
};

// Builds messages into bytes. Strings are written as ASCII with \uXXXX escapes.
class DbxStreamWriter {
 public:
  void ObjectStart();
  void ObjectEnd();
  void ArrayStart();
  void ArrayEnd();
  void Key(std::string_view key);  // writes "key": (with the comma before it when needed)
  void String(std::string_view utf8);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();
  // A raw block as the value of the current key: [N,<bytes>] with N = bytes.size(), or a
  // given signed count (negative for "last chunk"); UsageError unless |count| == bytes.size().
  void Raw(ByteView bytes);
  void Raw(std::int64_t count, ByteView bytes);
  // Any value, recursively; UsageError for a non-finite double.
  void Value(const DbxValue& value);

  const Bytes& Data() const { return out_; }
  Bytes Take();

 private:
  void Separator();
  void Append(std::string_view text);
  Bytes out_;
  std::vector<bool> needComma_;  // per open object or array: has it a member already
  bool afterKey_ = false;        // the next value belongs to the key just written
};

}  // namespace datasnap
