#include "datasnap/cipher/block_cipher.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <string>

#include "datasnap/errors.h"

namespace datasnap::cipher {
namespace {

constexpr std::size_t kDesKeySize = 8;
constexpr std::size_t kTripleKeySize = 3 * kDesKeySize;

// libgcrypt wants gcry_check_version before anything else, once per process. A function-local
// static makes that thread-safe; if another part of the program finished the set-up first, its
// choices stand.
void InitLibgcrypt() {
  static const bool initialised = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      throw DataSnapError(std::string("The cipher filters need libgcrypt " GCRYPT_VERSION
                                      " or later; this program found ") +
                          gcry_check_version(nullptr));
    }
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);  // no secure-memory allocations are made here
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)initialised;
}

[[noreturn]] void ThrowGcryptError(const char* action, Algorithm algorithm, gcry_error_t err) {
  throw DataSnapError(std::string("libgcrypt failed to ") + action + " (" +
                      AlgorithmName(algorithm) + " cipher): " + gcry_strerror(err));
}

struct HandleCloser {
  void operator()(gcry_cipher_hd_t handle) const noexcept { gcry_cipher_close(handle); }
};
using CipherHandle = std::unique_ptr<gcry_cipher_handle, HandleCloser>;

CipherHandle OpenEcb(Algorithm algorithm, int gcryAlgo, const std::uint8_t* key,
                     std::size_t keySize) {
  gcry_cipher_hd_t raw = nullptr;
  gcry_error_t err = gcry_cipher_open(&raw, gcryAlgo, GCRY_CIPHER_MODE_ECB, 0);
  if (err) ThrowGcryptError("open a cipher", algorithm, err);
  CipherHandle handle(raw);
  // The server side takes keys that libgcrypt calls weak (a Blowfish S-box with a repeated entry,
  // the DES weak keys), so must we. With this set, setkey still reports such a key as weak but
  // keys the handle with it.
  err = gcry_cipher_ctl(raw, GCRYCTL_SET_ALLOW_WEAK_KEY, nullptr, 1);
  if (err) ThrowGcryptError("allow weak keys", algorithm, err);
  err = gcry_cipher_setkey(raw, key, keySize);
  if (err && gcry_err_code(err) != GPG_ERR_WEAK_KEY) {
    ThrowGcryptError("set the key", algorithm, err);
  }
  return handle;
}

// One libgcrypt ECB handle; ECB over n bytes is n / block-size independent blocks.
class EcbRun {
 public:
  EcbRun(Algorithm algorithm, int gcryAlgo, const std::uint8_t* key, std::size_t keySize)
      : algorithm_(algorithm), handle_(OpenEcb(algorithm, gcryAlgo, key, keySize)) {}

  void Encrypt(std::uint8_t* data, std::size_t size) {
    gcry_error_t err = gcry_cipher_encrypt(handle_.get(), data, size, nullptr, 0);
    if (err) ThrowGcryptError("encrypt", algorithm_, err);
  }
  void Decrypt(std::uint8_t* data, std::size_t size) {
    gcry_error_t err = gcry_cipher_decrypt(handle_.get(), data, size, nullptr, 0);
    if (err) ThrowGcryptError("decrypt", algorithm_, err);
  }

 private:
  Algorithm algorithm_;
  CipherHandle handle_;
};

class GcryptBlockCipher final : public BlockCipher {
 public:
  GcryptBlockCipher(Algorithm algorithm, int gcryAlgo, const std::uint8_t* key, std::size_t keySize)
      : run_(algorithm, gcryAlgo, key, keySize),
        blockSize_(gcry_cipher_get_algo_blklen(gcryAlgo)) {}

  std::size_t BlockSize() const override { return blockSize_; }
  void EncryptBlock(std::uint8_t* block) override { run_.Encrypt(block, blockSize_); }
  void DecryptBlock(std::uint8_t* block) override { run_.Decrypt(block, blockSize_); }
  // One library call for a whole frame: the per-call cost dominates at 8 bytes a block.
  void DecryptBlocks(std::uint8_t* blocks, std::size_t count) override {
    if (count > 0) run_.Decrypt(blocks, count * blockSize_);
  }

 private:
  EcbRun run_;
  std::size_t blockSize_;
};

// "3TDES": a 24-byte block of three DES blocks, mixed between the passes by swapping the 32-bit
// words that straddle the thirds.
class SideBySideTripleDes final : public BlockCipher {
 public:
  // key: the three DES keys, one after the other (kTripleKeySize bytes)
  explicit SideBySideTripleDes(const std::uint8_t* key)
      : first_(Algorithm::k3TDES, GCRY_CIPHER_DES, key, kDesKeySize),
        second_(Algorithm::k3TDES, GCRY_CIPHER_DES, key + kDesKeySize, kDesKeySize),
        third_(Algorithm::k3TDES, GCRY_CIPHER_DES, key + 2 * kDesKeySize, kDesKeySize) {}

  std::size_t BlockSize() const override { return kBlockSize; }

  void EncryptBlock(std::uint8_t* block) override {
    first_.Encrypt(block, kBlockSize);
    SwapWords(block);
    second_.Decrypt(block, kBlockSize);
    SwapWords(block);
    third_.Encrypt(block, kBlockSize);
  }

  void DecryptBlock(std::uint8_t* block) override {
    third_.Decrypt(block, kBlockSize);
    SwapWords(block);
    second_.Encrypt(block, kBlockSize);
    SwapWords(block);
    first_.Decrypt(block, kBlockSize);
  }

 private:
  static constexpr std::size_t kBlockSize = 24;

  // Words 1<->2 and 3<->4 of the six; the swap is its own inverse.
  static void SwapWords(std::uint8_t* block) {
    std::swap_ranges(block + 4, block + 8, block + 8);
    std::swap_ranges(block + 12, block + 16, block + 16);
  }

  EcbRun first_;
  EcbRun second_;
  EcbRun third_;
};

}  // namespace

const char* AlgorithmName(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kBlowfish:
      return "Blowfish";
    case Algorithm::kRijndael:
      return "Rijndael";
    case Algorithm::k3DES:
      return "3DES";
    case Algorithm::k3TDES:
      return "3TDES";
  }
  return "unknown";
}

std::size_t MaxKeySize(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kBlowfish:
      return 56;
    case Algorithm::kRijndael:
      return 32;
    case Algorithm::k3DES:
    case Algorithm::k3TDES:
      return kTripleKeySize;
  }
  return 0;
}

std::unique_ptr<BlockCipher> CreateBlockCipher(Algorithm algorithm, ByteView key) {
  // Messages give sizes only: the key is a secret.
  const std::size_t maxKeySize = MaxKeySize(algorithm);
  if (key.size() > maxKeySize) {
    throw UsageError(std::string("The key of the ") + AlgorithmName(algorithm) +
                     " cipher is longer than the " + std::to_string(maxKeySize) +
                     " bytes it can take");
  }
  InitLibgcrypt();

  if (algorithm == Algorithm::kBlowfish) {
    // Blowfish's key schedule takes the raw bytes, however many, but not none.
    if (key.empty()) throw UsageError("The key of the Blowfish cipher is empty");
    return std::make_unique<GcryptBlockCipher>(algorithm, GCRY_CIPHER_BLOWFISH, key.data(),
                                               key.size());
  }

  // The other ciphers zero-pad shorter keys.
  std::array<std::uint8_t, 32> padded{};
  static_assert(kTripleKeySize <= padded.size());
  std::copy(key.begin(), key.end(), padded.begin());
  switch (algorithm) {
    case Algorithm::kRijndael:
      // The padded length picks AES-128, -192 or -256.
      if (key.size() <= 16) {
        return std::make_unique<GcryptBlockCipher>(algorithm, GCRY_CIPHER_AES128, padded.data(),
                                                   16);
      }
      if (key.size() <= 24) {
        return std::make_unique<GcryptBlockCipher>(algorithm, GCRY_CIPHER_AES192, padded.data(),
                                                   24);
      }
      return std::make_unique<GcryptBlockCipher>(algorithm, GCRY_CIPHER_AES256, padded.data(), 32);
    case Algorithm::k3DES:
      return std::make_unique<GcryptBlockCipher>(algorithm, GCRY_CIPHER_3DES, padded.data(),
                                                 kTripleKeySize);
    case Algorithm::k3TDES:
      return std::make_unique<SideBySideTripleDes>(padded.data());
    case Algorithm::kBlowfish:
      break;
  }
  throw UsageError("Unknown block cipher");
}

}  // namespace datasnap::cipher
