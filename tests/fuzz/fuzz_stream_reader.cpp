// Arbitrary bytes into the message reader. Every message it accepts must survive a trip through
// the writer unchanged; a DataSnapError is the only acceptable failure.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datasnap/dbx_stream.h"
#include "datasnap/errors.h"

namespace {

using datasnap::ByteSource;

// Hands out the input in pieces whose sizes come from the input's first byte, and reports the
// end as a stream failure.
class FuzzSource : public ByteSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == size_) throw datasnap::ConnectionError("end of fuzz input");
    const std::size_t n = std::min({chunk_, buffer.size(), size_ - pos_});
    std::memcpy(buffer.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

void CheckRoundTrip(const datasnap::DbxMessage& message) {
  datasnap::DbxStreamWriter writer;
  writer.ObjectStart();
  for (const auto& [key, value] : message.members) {
    writer.Key(key);
    writer.Value(value);
  }
  writer.ObjectEnd();
  const datasnap::Bytes wire = writer.Take();
  FuzzSource source(wire.data(), wire.size(), wire.size());
  datasnap::DbxStreamReader reader(source);
  const datasnap::DbxMessage again = reader.ReadMessage();
  if (again.key != message.key || again.members != message.members) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  FuzzSource source(data + 1, size - 1, chunk == 16 ? size : chunk);
  datasnap::DbxStreamReader reader(source);
  try {
    for (;;)
      CheckRoundTrip(reader.ReadMessage());
  } catch (const datasnap::DataSnapError&) {
  }
  return 0;
}
