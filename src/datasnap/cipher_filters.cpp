/*
 * Implements the four cipher transport filters over a fixed table that maps each id to its
 * algorithm. On the way out a filter enciphers the frame with its Ctsx chain and hex-encodes it;
 * on the way back it hex-decodes and deciphers. Keys live in one mutex-guarded store per process,
 * and the registered factories read the key for their id each time they make a filter, so a later
 * SetKey only affects filters created after it.
 */
#include "datasnap/cipher_filters.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "datasnap/cipher/block_cipher.h"
#include "datasnap/cipher/ctsx.h"
#include "datasnap/cipher/hex.h"
#include "datasnap/errors.h"

namespace datasnap::CipherFilters {
namespace {

using cipher::Algorithm;

struct FilterKind {
  const char* id;
  Algorithm algorithm;
};

constexpr std::array<FilterKind, 4> kKinds{{
    {kBlowfish, Algorithm::kBlowfish},
    {kRijndael, Algorithm::kRijndael},
    {k3TDES, Algorithm::k3TDES},
    {k3DES, Algorithm::k3DES},
}};

// Compares by string content, so any id outside the table, including a different spelling, throws
// UsageError.
const FilterKind& KindOf(const std::string& filterId) {
  for (const FilterKind& kind : kKinds) {
    if (filterId == kind.id) return kind;
  }
  throw UsageError("'" + filterId + "' is not a cipher transport filter");
}

class CipherFilter final : public TransportFilter {
 public:
  // The key goes straight into CreateBlockCipher, so a key the cipher refuses throws here and no
  // filter is created.
  CipherFilter(const FilterKind& kind, const std::string& key)
      : id_(kind.id), ctsx_(cipher::CreateBlockCipher(kind.algorithm, AsBytes(key))) {}

  const std::string& Id() const override { return id_; }

  Bytes ProcessInput(ByteView clear) override { return cipher::HexEncode(ctsx_.Encode(clear)); }

  Bytes ProcessOutput(ByteView filtered) override {
    Bytes enciphered;
    try {
      enciphered = cipher::HexDecode(filtered);
    } catch (const ProtocolError& e) {
      throw ProtocolError("Transport filter '" + id_ + "' received a frame it cannot read. " +
                          e.what());
    }
    return ctsx_.Decode(enciphered);
  }

 private:
  std::string id_;
  cipher::Ctsx ctsx_;
};

// The process-wide keys, one per id, read whenever the factory creates a filter.
struct KeyStore {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> keys;
};

KeyStore& TheKeyStore() {
  // A function-local static is built on first use, and that first construction is thread-safe.
  static KeyStore store;
  return store;
}

}  // namespace

void RegisterCipherFilters() {
  for (const FilterKind& kind : kKinds) {
    const std::string id = kind.id;
    // The lambda captures the id by value and reads the key only when the factory calls it, not at
    // registration.
    TransportFilterFactory::RegisterFilter(id, [id] { return CreateCipherFilter(id, GetKey(id)); });
  }
}

void SetKey(const std::string& filterId, std::string key) {
  const FilterKind& kind = KindOf(filterId);
  KeyStore& store = TheKeyStore();
  std::lock_guard lock(store.mutex);
  store.keys[kind.id] = std::move(key);
}

std::string GetKey(const std::string& filterId) {
  const FilterKind& kind = KindOf(filterId);
  KeyStore& store = TheKeyStore();
  std::lock_guard lock(store.mutex);
  auto it = store.keys.find(kind.id);
  // An id whose key was never set yields an empty key rather than an error; CreateBlockCipher then
  // decides whether it can take it.
  return it == store.keys.end() ? std::string() : it->second;
}

std::unique_ptr<TransportFilter> CreateCipherFilter(const std::string& filterId,
                                                    const std::string& key) {
  return std::make_unique<CipherFilter>(KindOf(filterId), key);
}

}  // namespace datasnap::CipherFilters
