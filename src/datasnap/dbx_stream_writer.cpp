// Writes the message stream: compact, ASCII only.
#include <charconv>
#include <cmath>
#include <limits>

#include "dbx_stream.h"
#include "errors.h"
#include "utf.h"

namespace datasnap {

namespace {

// 24 characters hold any int64. The longest, -9223372036854775808, is 20, so to_chars cannot run
// out of room.
std::string NumberText(std::int64_t value) {
  char text[24];
  const auto result = std::to_chars(std::begin(text), std::end(text), value);
  return {text, result.ptr};
}

}  // namespace

void DbxStreamWriter::Append(std::string_view text) {
  out_.insert(out_.end(), text.begin(), text.end());
}

// Decides whether a comma precedes the next item. Right after a key, the value follows the colon,
// so no comma is written and the flag is cleared. Otherwise the innermost container's flag records
// whether something came before. At top level nothing is written, so consecutive top-level values
// are simply joined.
void DbxStreamWriter::Separator() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_.empty()) return;
  if (needComma_.back()) out_.push_back(',');
  needComma_.back() = true;
}

void DbxStreamWriter::ObjectStart() {
  Separator();
  out_.push_back('{');
  // Starts the new container with no comma pending, so its first item gets none.
  needComma_.push_back(false);
}

void DbxStreamWriter::ObjectEnd() {
  if (needComma_.empty())
    throw UsageError("A request could not be written: it closes an object it never opened");
  needComma_.pop_back();
  // Clearing afterKey_ here means a key left without a value does not suppress the separator after
  // the container closes.
  afterKey_ = false;
  out_.push_back('}');
}

void DbxStreamWriter::ArrayStart() {
  Separator();
  out_.push_back('[');
  needComma_.push_back(false);
}

void DbxStreamWriter::ArrayEnd() {
  if (needComma_.empty())
    throw UsageError("A request could not be written: it closes a list it never opened");
  needComma_.pop_back();
  afterKey_ = false;
  out_.push_back(']');
}

// String calls Separator, so the comma goes before the key itself; the value's own Separator then
// sees afterKey_ and adds nothing.
void DbxStreamWriter::Key(std::string_view key) {
  String(key);
  out_.push_back(':');
  afterKey_ = true;
}

void DbxStreamWriter::String(std::string_view utf8) {
  Separator();
  constexpr char kDigits[] = "0123456789ABCDEF";
  const auto unit = [&](char32_t u) {
    Append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
      out_.push_back(static_cast<std::uint8_t>(kDigits[(u >> shift) & 15]));
    }
  };
  out_.push_back('"');
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = NextCodePoint(utf8, pos);
    if (c == '"' || c == '\\') {
      out_.push_back('\\');
      out_.push_back(static_cast<std::uint8_t>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out_.push_back(static_cast<std::uint8_t>(c));
    } else if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  out_.push_back('"');
}

void DbxStreamWriter::Int(std::int64_t value) {
  Separator();
  Append(NumberText(value));
}

void DbxStreamWriter::Bool(bool value) {
  Separator();
  Append(value ? "true" : "false");
}

void DbxStreamWriter::Null() {
  Separator();
  Append("null");
}

void DbxStreamWriter::Raw(ByteView bytes) {
  Raw(static_cast<std::int64_t>(bytes.size()), bytes);
}

void DbxStreamWriter::Raw(std::int64_t count, ByteView bytes) {
  // Negating in unsigned arithmetic gives the magnitude even for the most negative int64.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (magnitude != bytes.size()) {
    throw UsageError("A request could not be written: the byte count " + NumberText(count) +
                     " of a data block does not match its " + std::to_string(bytes.size()) +
                     " bytes");
  }
  Separator();
  out_.push_back('[');
  Append(NumberText(count));
  // The comma is written even for zero bytes, giving "[0,]". ReadRawArray reads that as a
  // zero-byte block followed by ']'.
  out_.push_back(',');
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  out_.push_back(']');
}

void DbxStreamWriter::Value(const DbxValue& value) {
  struct Visitor {
    DbxStreamWriter& w;
    void operator()(std::nullptr_t) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(std::int64_t i) const { w.Int(i); }
    void operator()(double d) const {
      if (!std::isfinite(d))
        throw UsageError("A request could not be written: a number in it is not finite");
      char text[32];
      const auto result = std::to_chars(std::begin(text), std::end(text), d);
      std::string_view written(text, static_cast<std::size_t>(result.ptr - text));
      w.Separator();
      w.Append(written);
      // Keep it a fraction so that it reads back as a double.
      if (written.find_first_of(".e") == std::string_view::npos) w.Append(".0");
    }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const DbxArray& a) const {
      w.ArrayStart();
      for (const auto& item : a)
        w.Value(item);
      w.ArrayEnd();
    }
    void operator()(const DbxObject& o) const {
      w.ObjectStart();
      for (const auto& [key, item] : o) {
        w.Key(key);
        w.Value(item);
      }
      w.ObjectEnd();
    }
    void operator()(const DbxRaw& r) const { w.Raw(r.count, r.bytes); }
  };
  std::visit(Visitor{*this}, value.value);
}

// Moving out_ leaves it in an unspecified state, so it is cleared along with the comma stack and
// key flag. The writer can then start a fresh request.
Bytes DbxStreamWriter::Take() {
  Bytes out = std::move(out_);
  out_.clear();
  needComma_.clear();
  afterKey_ = false;
  return out;
}

}  // namespace datasnap
