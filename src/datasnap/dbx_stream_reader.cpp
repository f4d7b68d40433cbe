// Reads the message stream byte by byte from a ByteSource.
#include "dbx_stream.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "errors.h"
#include "utf.h"

namespace datasnap {

namespace {

// Size of the shared read buffer. Refill grows buffer_ to it, and ReadRawBytes stops going through
// the buffer once at least this many block bytes are still missing and the buffer is empty.
constexpr std::size_t kReadChunk = 16 * 1024;
// A raw block's count is only a claim; memory grows with the bytes that really arrive.
constexpr std::size_t kRawReserve = 64 * 1024;
// Longer than any number the peers write; stops a digit flood from growing a buffer.
constexpr std::size_t kMaxNumberText = 64;

// These are exactly the bytes SkipSpace passes over. Any other control byte, or a non-ASCII space,
// reaches the grammar and is rejected there as an unexpected byte.
bool IsSpace(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool IsDigit(std::uint8_t c) {
  return c >= '0' && c <= '9';
}

// A member with one of these keys whose value starts with '[' is read by ReadRawArray, not as a
// JSON array. Only the member's own key counts: arrays nested deeper, or values of these keys that
// are not lists, parse as ordinary JSON.
bool IsRawKey(std::string_view key) {
  return key == "data" || key == "callback" || key == "metadata";
}

// Two upper-case digits from the high and low nibble, e.g. 123 gives "0x7B".
std::string Hex(std::uint8_t c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  return {'0', 'x', kDigits[c >> 4], kDigits[c & 15]};
}

// Printable ASCII also shows the character, e.g. "byte 0x41 ('A')". Control and high bytes appear
// only as hex, so the message text stays readable.
std::string DescribeByte(std::uint8_t c) {
  std::string text = "byte " + Hex(c);
  if (c >= 0x20 && c < 0x7F) text += std::string(" ('") + static_cast<char>(c) + "')";
  return text;
}

// Strict JSON number grammar: -?digits(.digits)?([eE][+-]?digits)?, leading zeros tolerated.
bool IsNumberSyntax(std::string_view s, bool& isInteger) {
  std::size_t i = 0;
  // The lambda advances the shared index i over a run of digits and reports whether it consumed at
  // least one.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(static_cast<std::uint8_t>(s[i])))
      ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  // isInteger is written only once the leading digits are known to be present, so it holds a
  // meaning only when the function returns true. "12" is an integer; "1.5" and "1e3" are not. "-"
  // fails here, "1." fails below at the fraction and "1e" at the exponent.
  isInteger = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    isInteger = false;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    isInteger = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // ReadNumber collects signs anywhere in its run, so text like "1-2" gets here with i stopped at
  // the second '-'. It is rejected because unread characters remain.
  return i == s.size();
}

}  // namespace

// A linear scan in member order, so with repeated keys the first one wins. A value that is not an
// object yields nullptr instead of throwing.
const DbxValue* DbxValue::Find(std::string_view key) const {
  const DbxObject* object = AsObject();
  if (object == nullptr) return nullptr;
  for (const auto& [name, member] : *object) {
    if (name == key) return &member;
  }
  return nullptr;
}

// Scans the top-level members in arrival order; the first of any repeated key is returned.
const DbxValue* DbxMessage::Find(std::string_view k) const {
  for (const auto& [name, value] : members) {
    if (name == k) return &value;
  }
  return nullptr;
}

// ---- Reader ------------------------------------------------------------------------------------

void DbxStreamReader::Refill() {
  // Only called with the buffer used up, so the new bytes can start at the front.
  if (buffer_.size() < kReadChunk) buffer_.resize(kReadChunk);
  // Zero bytes means the stream ended while a byte was still needed, because Refill runs only on
  // demand. A count larger than the span is treated the same way, so end_ never points past the
  // buffer.
  const std::size_t got = source_.Read(std::span(buffer_.data(), buffer_.size()));
  if (got == 0 || got > buffer_.size()) {
    throw ConnectionError("The connection returned no data while a message was being read");
  }
  pos_ = 0;
  end_ = got;
}

// Peek neither consumes nor counts the byte. At the end of the stream it throws through Refill
// instead of returning a sentinel.
std::uint8_t DbxStreamReader::Peek() {
  if (pos_ == end_) Refill();
  return buffer_[pos_];
}

// Every byte consumed one at a time is counted here, so messageBytes_ doubles as the position used
// in error messages.
std::uint8_t DbxStreamReader::Take() {
  const std::uint8_t c = Peek();
  ++pos_;
  Consumed(1);
  return c;
}

// The count starts again with each ReadMessage, so the limit applies to one message, not to the
// connection. ReadValue also uses the same count as the byte side of its memory check.
void DbxStreamReader::Consumed(std::size_t count) {
  messageBytes_ += count;
  if (messageBytes_ > kMaxMessageBytes) {
    throw ProtocolError("Malformed DataSnap message: it is longer than the limit of " +
                        std::to_string(kMaxMessageBytes) + " bytes");
  }
}

// Always throws. The offending byte has already been taken and counted, so messageBytes_ - 1 is
// its offset; a first byte other than '{' is reported "at byte 0". This is why ReadValue takes the
// byte before calling here.
void DbxStreamReader::Unexpected(std::uint8_t got, std::string_view expected) const {
  throw UnreadableError("Malformed DataSnap message: expected " + std::string(expected) +
                        " but got " + DescribeByte(got) + " at byte " +
                        std::to_string(messageBytes_ - 1) + " of the message");
}

// The byte is consumed even when it does not match, so the position in the error points at it.
void DbxStreamReader::Expect(std::uint8_t c, std::string_view what) {
  const std::uint8_t got = Take();
  if (got != c) Unexpected(got, what);
}

// Skips whole runs inside the buffer and counts each run at once, not byte by byte. It keeps
// refilling until a non-space byte is buffered, so a following Peek needs no refill. A stream of
// nothing but whitespace blocks here, or throws when the source ends.
void DbxStreamReader::SkipSpace() {
  for (;;) {
    if (pos_ == end_) Refill();
    const std::size_t start = pos_;
    while (pos_ < end_ && IsSpace(buffer_[pos_]))
      ++pos_;
    Consumed(pos_ - start);
    if (pos_ < end_) return;
  }
}

// Resets both per-message counters, then reads a single top-level object. Bytes after its closing
// brace stay in the buffer for the next call.
DbxMessage DbxStreamReader::ReadMessage() {
  messageBytes_ = 0;
  messageValues_ = 0;
  SkipSpace();
  Expect('{', "'{' at the start of a message");
  DbxMessage message;
  SkipSpace();
  // An empty message "{}" comes back with no members and no key.
  if (Peek() == '}') {
    Take();
    return message;
  }
  for (;;) {
    SkipSpace();
    Expect('"', "'\"' at the start of a key");
    std::string key = ReadString();
    SkipSpace();
    Expect(':', "':' after a key");
    // Top-level values start at depth 1. ReadObject and ReadArray receive depth + 1, so nesting is
    // counted from the message object.
    DbxValue value = ReadValue(key, 1);
    // The message's key is the key of its first member only.
    if (message.members.empty()) message.key = key;
    // The stock peers write {"error":{...} and stop there: the next message follows directly.
    const bool isError = key == "error";
    message.members.emplace_back(std::move(key), std::move(value));
    // This also holds when "error" is not the first member: the members read so far are returned
    // and nothing more is read for this message.
    if (isError) return message;
    SkipSpace();
    const std::uint8_t c = Take();
    if (c == '}') return message;
    // Unexpected throws, so the loop continues only after ','. A trailing comma such as {"a":1,}
    // then fails at the '}' where a key's quote is expected.
    if (c != ',') Unexpected(c, "',' or '}' after a member of the message");
  }
}

// Both limits are checked before the value is read. This covers every value, containers and raw
// blocks included, so something like [0,0,0,...] is stopped by count or by memory estimate even
// though each element costs only two bytes.
DbxValue DbxStreamReader::ReadValue(std::string_view key, int depth) {
  if (++messageValues_ > kMaxMessageValues) {
    throw ProtocolError("Malformed DataSnap message: it holds more than " +
                        std::to_string(kMaxMessageValues) + " values");
  }
  // Each value costs a slot (twice over while its list grows), however few bytes it took.
  if (!WithinMemoryBudget(messageBytes_, messageValues_ * 2 * sizeof(DbxValue))) {
    throw ProtocolError("Malformed DataSnap message: " + std::to_string(messageValues_) +
                        " values in " + std::to_string(messageBytes_) +
                        " bytes, far more than a real message holds");
  }
  SkipSpace();
  const std::uint8_t c = Peek();
  // The raw form applies only when the value actually starts with '['. An object under "data"
  // still goes through the switch.
  if (c == '[' && IsRawKey(key)) return {ReadRawArray()};
  switch (c) {
    case '{':
      return {ReadObject(depth + 1)};
    case '[':
      return {ReadArray(depth + 1)};
    case '"':
      Take();
      return {ReadString()};
    case 't':
    case 'f':
    case 'n':
      return ReadLiteral();
    default:
      // Only '-' or a digit may start a number, so a leading '+' or '.' falls to the error. The
      // byte is taken first so the reported offset is its own.
      if (c == '-' || IsDigit(c)) return ReadNumber();
      Take();
      // Unexpected always throws, so control never leaves the switch without a value.
      Unexpected(c, "a value");
  }
}

// Depth is checked before '{' is consumed. Repeated keys are all kept, in arrival order, and no
// member here is treated as an error member.
DbxObject DbxStreamReader::ReadObject(int depth) {
  if (depth > kMaxNesting) {
    throw ProtocolError("Malformed DataSnap message: nested deeper than " +
                        std::to_string(kMaxNesting) + " levels");
  }
  Expect('{', "'{'");
  DbxObject object;
  SkipSpace();
  if (Peek() == '}') {
    Take();
    return object;
  }
  for (;;) {
    SkipSpace();
    Expect('"', "'\"' at the start of a key");
    std::string key = ReadString();
    SkipSpace();
    Expect(':', "':' after a key");
    DbxValue value = ReadValue(key, depth);
    object.emplace_back(std::move(key), std::move(value));
    SkipSpace();
    const std::uint8_t c = Take();
    if (c == '}') return object;
    if (c != ',') Unexpected(c, "',' or '}' in an object");
  }
}

// Elements are read with an empty key, so the raw-block form never applies to an element directly.
// A trailing comma, as in [1,], fails in ReadValue with "a value".
DbxArray DbxStreamReader::ReadArray(int depth) {
  if (depth > kMaxNesting) {
    throw ProtocolError("Malformed DataSnap message: nested deeper than " +
                        std::to_string(kMaxNesting) + " levels");
  }
  Expect('[', "'['");
  DbxArray array;
  SkipSpace();
  if (Peek() == ']') {
    Take();
    return array;
  }
  for (;;) {
    array.push_back(ReadValue({}, depth));
    SkipSpace();
    const std::uint8_t c = Take();
    if (c == ']') return array;
    if (c != ',') Unexpected(c, "',' or ']' in an array");
  }
}

// Takes exactly four digits in either case, e.g. "00e9" gives 0xE9. The result is always below
// 0x10000; ReadString joins surrogate halves.
char32_t DbxStreamReader::ReadHexEscape() {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t c = Take();
    int digit;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      Unexpected(c, "a hex digit in a \\u escape");
    }
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

// Called after the opening quote. Raw bytes are Latin-1; the result is UTF-8.
std::string DbxStreamReader::ReadString() {
  // out holds UTF-8, and the length limit is measured on it. A raw Latin-1 byte of 0x80 or more
  // therefore counts as two bytes.
  std::string out;
  // Zero can stand for "none" because every high surrogate lies in D800..DBFF.
  char32_t pendingHigh = 0;  // a high surrogate waiting for its low half
  // A high half not directly followed by a low-half escape becomes U+FFFD. This runs before
  // anything else is appended, so a lone half never produces invalid UTF-8.
  const auto flushPending = [&] {
    if (pendingHigh != 0) AppendUtf8(out, 0xFFFD);
    pendingHigh = 0;
  };
  const auto checkLength = [&] {
    if (out.size() > kMaxStringLength) {
      throw ProtocolError("Malformed DataSnap message: a string is longer than the limit of " +
                          std::to_string(kMaxStringLength) + " bytes");
    }
  };
  for (;;) {
    // Plain ASCII runs are copied straight from the buffer.
    Peek();
    std::size_t run = pos_;
    while (run < end_ && buffer_[run] < 0x80 && buffer_[run] != '"' && buffer_[run] != '\\') {
      ++run;
    }
    if (run > pos_) {
      flushPending();
      out.append(reinterpret_cast<const char*>(buffer_.data() + pos_), run - pos_);
      Consumed(run - pos_);
      pos_ = run;
      checkLength();
      continue;
    }
    // A raw byte of 0x80 or more is taken as its Latin-1 code point: 0xE9 becomes U+00E9 and is
    // appended as C3 A9. Raw control bytes below 0x20 are accepted as they are.
    const std::uint8_t c = Take();
    if (c == '"') break;
    char32_t codePoint = c;
    if (c == '\\') {
      const std::uint8_t e = Take();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          codePoint = e;
          break;
        case 'b':
          codePoint = '\b';
          break;
        case 'f':
          codePoint = '\f';
          break;
        case 'n':
          codePoint = '\n';
          break;
        case 'r':
          codePoint = '\r';
          break;
        case 't':
          codePoint = '\t';
          break;
        case 'u':
          codePoint = ReadHexEscape();
          break;
        default:
          Unexpected(e, "an escape character (\" \\ / b f n r t u) after '\\'");
      }
      if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
        flushPending();
        pendingHigh = codePoint;
        // Nothing is appended yet; the next escape either completes the pair or causes the held
        // half to be flushed as U+FFFD.
        continue;
      }
      if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
        if (pendingHigh != 0) {
          codePoint = 0x10000 + ((pendingHigh - 0xD800) << 10) + (codePoint - 0xDC00);
          pendingHigh = 0;
        } else {
          // A low half with no high half before it becomes U+FFFD.
          codePoint = 0xFFFD;
        }
      }
    }
    flushPending();
    AppendUtf8(out, codePoint);
    checkLength();
  }
  // A string that ends right after a high half gets U+FFFD for it.
  flushPending();
  checkLength();
  return out;
}

// Collects every character that can occur in a number, then checks the strict grammar. Text like
// "--1" is therefore rejected as a whole instead of being split. The length limit fires before the
// 65th character would be added.
DbxValue DbxStreamReader::ReadNumber() {
  std::string text;
  for (;;) {
    const std::uint8_t c = Peek();
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    if (text.size() == kMaxNumberText) {
      throw ProtocolError("Malformed DataSnap message: a number is longer than " +
                          std::to_string(kMaxNumberText) + " characters");
    }
    text += static_cast<char>(Take());
  }
  bool isInteger = false;
  if (!IsNumberSyntax(text, isInteger)) {
    throw ProtocolError("Malformed DataSnap message: '" + text + "' is not a number");
  }
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Integers go to int64 only, with no fallback to double. Text such as "9223372036854775808" is
  // an error, while a leading zero, as in "007", reads as 7.
  if (isInteger) {
    std::int64_t value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last) {
      throw ProtocolError("Malformed DataSnap message: the number " + text +
                          " does not fit in 64 bits");
    }
    return {value};
  }
  // Any fraction or exponent gives a double. An overflowing value like "1e400" makes from_chars
  // report an error, and isfinite is a further guard.
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value)) {
    throw ProtocolError("Malformed DataSnap message: the number " + text + " is out of range");
  }
  return {value};
}

DbxValue DbxStreamReader::ReadLiteral() {
  const std::uint8_t first = Peek();
  // ReadValue has already checked the first byte against 't', 'f' and 'n', so one of the three
  // words always applies.
  const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
  for (const char expected : word) {
    const std::uint8_t c = Take();
    // The first differing byte is reported with its own offset, e.g. the 'x' in "nulx".
    if (c != static_cast<std::uint8_t>(expected)) {
      Unexpected(c, "the literal '" + std::string(word) + "'");
    }
  }
  // A default-constructed value is null; otherwise the result is a bool.
  if (first == 'n') return {};
  return {first == 't'};
}

// [N] or [N,<|N| raw bytes>]: the bytes start right after the comma and ']' follows them.
DbxRaw DbxStreamReader::ReadRawArray() {
  // The count is parsed by hand, with at most 12 digits, and exceeding kMaxRawBlock throws at
  // once, so size can never overflow. Leading zeros count toward the 12 digits.
  Expect('[', "'['");
  SkipSpace();
  const bool negative = Peek() == '-';
  if (negative) Take();
  std::uint64_t size = 0;
  int digits = 0;
  while (IsDigit(Peek())) {
    size = size * 10 + (Take() - '0');
    if (++digits > 12 || size > kMaxRawBlock) {
      throw ProtocolError("Malformed DataSnap message: a raw block claims more than the limit of " +
                          std::to_string(kMaxRawBlock) + " bytes");
    }
  }
  // "[]" or a non-digit after '[' is rejected, and the offending byte is taken so its offset is
  // reported.
  if (digits == 0) Unexpected(Take(), "the byte count of a raw block");
  DbxRaw raw;
  // The sign is kept in count, while the number of bytes read is the magnitude. "-0" gives a count
  // of 0.
  raw.count = negative ? -static_cast<std::int64_t>(size) : static_cast<std::int64_t>(size);
  SkipSpace();  // the more_blob reply pads the count with spaces
  const std::uint8_t c = Take();
  // The short form [N] is accepted only when N is zero, as in [0] or [-0]; [5] is rejected.
  if (c == ']') {
    if (size != 0) {
      throw ProtocolError("Malformed DataSnap message: a raw block of " + std::to_string(size) +
                          " bytes has no ',' before its bytes");
    }
    return raw;
  }
  if (c != ',') Unexpected(c, "',' or ']' after the byte count of a raw block");
  // No whitespace is skipped after the comma. The bytes are taken verbatim and may contain quotes
  // or ']'.
  raw.bytes = ReadRawBytes(static_cast<std::size_t>(size));
  // The ']' must follow the last byte directly; whitespace here is an error.
  Expect(']', "']' right after the " + std::to_string(size) + " bytes of a raw block");
  return raw;
}

// The reserve is capped, so a large claimed count allocates nothing up front. Buffered bytes are
// copied first. When the buffer is empty and at least kReadChunk bytes are missing, bytes are read
// directly into the block, which grows by at most its current size. For a 1 MiB block the steps
// are 16K, 16K, 32K, 64K and so on, if each read fills its step.
Bytes DbxStreamReader::ReadRawBytes(std::size_t size) {
  Bytes out;
  out.reserve(std::min(size, kRawReserve));
  while (out.size() < size) {
    const std::size_t missing = size - out.size();
    if (pos_ == end_ && missing >= kReadChunk) {
      // Large remainder: read straight into the block, growing it as the bytes arrive.
      const std::size_t have = out.size();
      const std::size_t want = std::min(missing, std::max(have, kReadChunk));
      out.resize(have + want);
      const std::size_t got = source_.Read(std::span(out.data() + have, want));
      // Zero bytes means the connection ended inside the block. Shrinking to have + got drops the
      // unfilled tail before the next step.
      if (got == 0 || got > want) {
        throw ConnectionError("The connection returned no data while a message was being read");
      }
      out.resize(have + got);
      Consumed(got);
      continue;
    }
    // A small remainder goes through the shared buffer, so bytes after the block stay there for
    // the parser.
    if (pos_ == end_) Refill();
    const std::size_t take = std::min(end_ - pos_, missing);
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + take));
    pos_ += take;
    Consumed(take);
  }
  return out;
}

}  // namespace datasnap
