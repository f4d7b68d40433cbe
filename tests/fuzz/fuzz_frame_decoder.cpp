// Arbitrary bytes as everything a peer sends: the answer to the filter query, the filter list and
// the frames after it, read through the channel until it gives up. Only DataSnapError may come
// out; anything else (or a crash, a leak, a hang) is a bug.
//
// The first input byte steers the run:
//   bits 0-4  how many bytes each read hands out (1-32), so frames split at any place;
//   bit 5     the client requires "Blowfish";
//   bit 6     play the server (with "Blowfish") instead of the client;
//   bit 7     put a valid handshake first, so that mutations go straight to the frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/errors.h"
#include "datasnap/filter_channel.h"

namespace {

using datasnap::Bytes;

class FuzzSource final : public datasnap::ByteSource {
 public:
  FuzzSource(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == data_.size()) throw datasnap::ConnectionError("end of input");
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

const Bytes kServerAnswer = {0x0D, 0,   0,   0,   15,  '{', '"', 'B', 'l', 'o',
                             'w',  'f', 'i', 's', 'h', '"', ':', '{', '}', '}'};
const Bytes kClientStart = [] {
  Bytes start = {5, 5, 5, 5, 5};
  start.insert(start.end(), kServerAnswer.begin(), kServerAnswer.end());
  return start;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    datasnap::CipherFilters::RegisterCipherFilters();
    datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish, "secret");
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const bool serverSide = (control & 0x40) != 0;

  Bytes stream;
  if ((control & 0x80) != 0) {
    const Bytes& start = serverSide ? kClientStart : kServerAnswer;
    stream.assign(start.begin(), start.end());
  }
  stream.insert(stream.end(), data + 1, data + size);
  FuzzSource source(std::move(stream), (control & 0x1F) + 1u);
  datasnap::FilterSocketChannel channel(source, "fuzz:211");
  try {
    if (serverSide) {
      std::vector<std::unique_ptr<datasnap::TransportFilter>> filters;
      filters.push_back(datasnap::CipherFilters::CreateCipherFilter("Blowfish", "secret"));
      channel.ServerHandshake(std::move(filters));
    } else if ((control & 0x20) != 0) {
      channel.ClientHandshake({"Blowfish"});
    } else {
      channel.ClientHandshake({});
    }
    std::uint8_t buffer[257];
    for (;;)
      (void)channel.Read(buffer);
  } catch (const datasnap::DataSnapError&) {
    // the expected end of every run
  }
  return 0;
}
