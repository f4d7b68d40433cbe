// The JSON value classes of the DataSnap client API. JSON-valued parameters travel as UTF-8
// JSON text written the platform's way: compact, ASCII only (\uXXXX for the rest), "/" as "\/".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace datasnap {

inline constexpr int kMaxJsonNesting = 512;

class TJSONValue {
 public:
  virtual ~TJSONValue() = default;
  TJSONValue(const TJSONValue&) = delete;
  TJSONValue& operator=(const TJSONValue&) = delete;

  // The value written out as JSON text.
  [[nodiscard]] std::string ToString() const;
  [[nodiscard]] virtual std::unique_ptr<TJSONValue> Clone() const = 0;

  // Parses UTF-8 JSON text; nullptr when it is not exactly one JSON value (surrounding white
  // space allowed), when it is not valid UTF-8 or when it nests deeper than kMaxJsonNesting.
  [[nodiscard]] static std::unique_ptr<TJSONValue> ParseJSONValue(std::string_view utf8);

  virtual void WriteTo(std::string& out) const = 0;

 protected:
  TJSONValue() = default;
};

class TJSONNull final : public TJSONValue {
 public:
  std::unique_ptr<TJSONValue> Clone() const override { return std::make_unique<TJSONNull>(); }
  void WriteTo(std::string& out) const override;
};

class TJSONBool final : public TJSONValue {
 public:
  explicit TJSONBool(bool value) : value_(value) {}
  bool Value() const { return value_; }
  std::unique_ptr<TJSONValue> Clone() const override { return std::make_unique<TJSONBool>(value_); }
  void WriteTo(std::string& out) const override;

 private:
  bool value_;
};

class TJSONNumber final : public TJSONValue {
 public:
  explicit TJSONNumber(std::int64_t value);
  // The number as written (keeps what the peer sent, e.g. 1.5e3).
  static std::unique_ptr<TJSONNumber> FromText(std::string text);
  const std::string& Text() const { return text_; }
  std::unique_ptr<TJSONValue> Clone() const override { return FromText(text_); }
  void WriteTo(std::string& out) const override;

 private:
  struct FromTextTag {};
  TJSONNumber(FromTextTag, std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class TJSONString final : public TJSONValue {
 public:
  explicit TJSONString(std::string utf8) : value_(std::move(utf8)) {}
  const std::string& Value() const { return value_; }
  std::unique_ptr<TJSONValue> Clone() const override {
    return std::make_unique<TJSONString>(value_);
  }
  void WriteTo(std::string& out) const override;

 private:
  std::string value_;
};

class TJSONArray final : public TJSONValue {
 public:
  // A missing value (nullptr) is stored as JSON null.
  void Add(std::unique_ptr<TJSONValue> value);
  std::size_t Count() const { return items_.size(); }
  const TJSONValue& Get(std::size_t index) const { return *items_.at(index); }
  std::unique_ptr<TJSONValue> Clone() const override;
  void WriteTo(std::string& out) const override;

 private:
  std::vector<std::unique_ptr<TJSONValue>> items_;
};

// An object keeps its members in the order they were added and owns their values.
class TJSONObject final : public TJSONValue {
 public:
  // A missing value (nullptr) is stored as JSON null.
  TJSONObject& AddPair(std::string key, std::unique_ptr<TJSONValue> value);
  TJSONObject& AddPair(std::string key, std::string utf8Text);  // a JSON string
  std::size_t Count() const { return members_.size(); }
  const std::string& KeyAt(std::size_t index) const { return members_.at(index).first; }
  const TJSONValue& ValueAt(std::size_t index) const { return *members_.at(index).second; }
  const TJSONValue* Get(std::string_view key) const;  // first member with that key
  std::unique_ptr<TJSONValue> Clone() const override;
  void WriteTo(std::string& out) const override;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<TJSONValue>>> members_;
};

// Appends a JSON string literal in the platform's form.
void WriteJsonString(std::string& out, std::string_view utf8);

}  // namespace datasnap
