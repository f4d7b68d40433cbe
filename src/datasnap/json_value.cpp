/*
 * Parses JSON text into TJSONValue trees through nlohmann's SAX interface and writes trees back as
 * compact, ASCII-only text. ValueBuilder keeps a stack of open containers: a finished value
 * becomes the root when the stack is empty, and otherwise goes into the innermost container, under
 * the pending key if that is an object. Closing a container pops it, restores the key it was
 * opened under and puts it into its parent like any other value. Writing recurses through WriteTo,
 * and every string and key goes through WriteJsonString.
 */
#include "json_value.h"

#include <nlohmann/json.hpp>

#include "utf.h"

namespace datasnap {

namespace {

// Builds our values from nlohmann's SAX events, so that object members keep their order and
// duplicates, and fractions keep the text the peer sent.
class ValueBuilder {
 public:
  using Json = nlohmann::json;

  bool null() { return Put(std::make_unique<TJSONNull>()); }
  bool boolean(bool value) { return Put(std::make_unique<TJSONBool>(value)); }
  bool number_integer(Json::number_integer_t value) {
    return Put(std::make_unique<TJSONNumber>(value));
  }
  // Kept as text so that values above the int64 range, such as 18446744073709551615, keep every
  // digit instead of being converted.
  bool number_unsigned(Json::number_unsigned_t value) {
    return Put(TJSONNumber::FromText(std::to_string(value)));
  }
  // The parsed double is ignored and the lexer's text is stored, so "1.50" is written back as
  // "1.50", not as a re-formatted double.
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    return Put(TJSONNumber::FromText(text));
  }
  bool string(Json::string_t& value) {
    return Put(std::make_unique<TJSONString>(std::move(value)));
  }
  // Returning false from any SAX callback stops parsing; sax_parse then returns false and
  // ParseJSONValue gives nullptr.
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(std::make_unique<TJSONObject>()); }
  // Held until the next value or container of this object takes it, through Put or Open.
  bool key(Json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(std::make_unique<TJSONArray>()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }

  std::unique_ptr<TJSONValue> TakeRoot() { return std::move(root_); }

 private:
  struct Container {
    std::unique_ptr<TJSONValue> value;
    std::string key;  // its key in the enclosing object
  };

  // The static_cast relies on open_ holding only objects and arrays, which only Open pushes.
  bool Put(std::unique_ptr<TJSONValue> value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (auto* object = dynamic_cast<TJSONObject*>(open_.back().value.get())) {
      object->AddPair(std::move(key_), std::move(value));
    } else {
      static_cast<TJSONArray&>(*open_.back().value).Add(std::move(value));
    }
    return true;
  }
  bool Open(std::unique_ptr<TJSONValue> container) {
    // With 512 containers already open, the 513th start fails, so at most kMaxJsonNesting levels
    // are accepted.
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonNesting)) return false;
    // The pending key travels with the container, because the container's own members overwrite
    // key_ before Close needs it again.
    open_.push_back({std::move(container), std::move(key_)});
    return true;
  }
  bool Close() {
    // open_ is not empty here, because the parser sends end events only after a matching start.
    Container done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(done.key);
    return Put(std::move(done.value));
  }

  std::vector<Container> open_;
  std::string key_;
  std::unique_ptr<TJSONValue> root_;
};

void AppendUnit(std::string& out, char32_t unit) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kDigits[(unit >> shift) & 15];
}

}  // namespace

void WriteJsonString(std::string& out, std::string_view utf8) {
  out += '"';
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = NextCodePoint(utf8, pos);
    // "/" is escaped as "\/" to match the platform's form.
    if (c == '"' || c == '\\' || c == '/') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      AppendUnit(out, 0xD800 + ((c - 0x10000) >> 10));
      AppendUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // This covers control characters below 0x20, DEL and the rest of the Basic Multilingual
      // Plane.
      AppendUnit(out, c);
    }
  }
  out += '"';
}

std::string TJSONValue::ToString() const {
  std::string out;
  WriteTo(out);
  return out;
}

std::unique_ptr<TJSONValue> TJSONValue::ParseJSONValue(std::string_view utf8) {
  ValueBuilder builder;
  // When the parse fails, any partly built tree is dropped along with the builder.
  if (!nlohmann::json::sax_parse(utf8.begin(), utf8.end(), &builder)) return nullptr;
  return builder.TakeRoot();
}

void TJSONNull::WriteTo(std::string& out) const {
  out += "null";
}

void TJSONBool::WriteTo(std::string& out) const {
  out += value_ ? "true" : "false";
}

TJSONNumber::TJSONNumber(std::int64_t value) : text_(std::to_string(value)) {}

std::unique_ptr<TJSONNumber> TJSONNumber::FromText(std::string text) {
  return std::unique_ptr<TJSONNumber>(new TJSONNumber(FromTextTag{}, std::move(text)));
}

void TJSONNumber::WriteTo(std::string& out) const {
  out += text_;
}

void TJSONString::WriteTo(std::string& out) const {
  WriteJsonString(out, value_);
}

void TJSONArray::Add(std::unique_ptr<TJSONValue> value) {
  // Because of this substitution no stored item is null, which lets Get, Clone and WriteTo
  // dereference items without checks.
  items_.push_back(value ? std::move(value) : std::make_unique<TJSONNull>());
}

std::unique_ptr<TJSONValue> TJSONArray::Clone() const {
  auto copy = std::make_unique<TJSONArray>();
  for (const auto& item : items_)
    copy->Add(item->Clone());
  return copy;
}

void TJSONArray::WriteTo(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    items_[i]->WriteTo(out);
  }
  out += ']';
}

TJSONObject& TJSONObject::AddPair(std::string key, std::unique_ptr<TJSONValue> value) {
  members_.emplace_back(std::move(key), value ? std::move(value) : std::make_unique<TJSONNull>());
  return *this;
}

TJSONObject& TJSONObject::AddPair(std::string key, std::string utf8Text) {
  return AddPair(std::move(key), std::make_unique<TJSONString>(std::move(utf8Text)));
}

// A linear scan; among duplicate keys, the earliest one added wins.
const TJSONValue* TJSONObject::Get(std::string_view key) const {
  for (const auto& [name, value] : members_) {
    if (name == key) return value.get();
  }
  return nullptr;
}

std::unique_ptr<TJSONValue> TJSONObject::Clone() const {
  auto copy = std::make_unique<TJSONObject>();
  for (const auto& [key, value] : members_)
    copy->AddPair(key, value->Clone());
  return copy;
}

void TJSONObject::WriteTo(std::string& out) const {
  out += '{';
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    WriteJsonString(out, members_[i].first);
    out += ':';
    members_[i].second->WriteTo(out);
  }
  out += '}';
}

}  // namespace datasnap
