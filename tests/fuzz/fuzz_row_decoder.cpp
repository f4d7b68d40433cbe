// Arbitrary bytes as a parameter row, through every field decoder and the JSON parser. A
// DataSnapError is the only acceptable failure; what decodes must re-encode consistently.
#include <cstdint>
#include <cstdlib>

#include "datasnap/errors.h"
#include "datasnap/json_value.h"
#include "datasnap/row_codec.h"

namespace {

template <typename F>
void Try(F&& f) {
  try {
    f();
  } catch (const datasnap::DataSnapError&) {
  }
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const datasnap::ByteView input(data, size);

  // Decoding never fails, and its output is stable under a re-encode.
  const std::string text = datasnap::DecodeDbxString(input);
  Require(datasnap::DecodeDbxString(datasnap::EncodeDbxString(text)) == text);

  if (auto json = datasnap::TJSONValue::ParseJSONValue(datasnap::ToString(input))) {
    const std::string written = json->ToString();
    const auto again = datasnap::TJSONValue::ParseJSONValue(written);
    Require(again != nullptr && again->ToString() == written);
    Require(json->Clone()->ToString() == written);
  }

  std::vector<datasnap::RowField> fields;
  Try([&] { fields = datasnap::SplitRow(input); });
  for (const auto& field : fields) {
    Try([&] {
      const std::int64_t value = datasnap::DecodeIntField(field);
      datasnap::RowWriter writer;
      writer.Int(value);
      Require(datasnap::DecodeIntField(datasnap::SplitRow(writer.Data()).at(0)) == value);
    });
    Try([&] { (void)datasnap::DecodeBooleanField(field); });
    Try([&] { (void)datasnap::DecodeJsonField(field); });
    Try([&] {
      const std::string value = datasnap::DecodeStringField(field);
      datasnap::RowWriter writer;
      writer.String(value);
      Require(datasnap::DecodeStringField(datasnap::SplitRow(writer.Data()).at(0)) == value);
    });
  }
  return 0;
}
