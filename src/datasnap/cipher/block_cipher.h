// The block ciphers under the cipher transport filters, one block at a time (ECB), over libgcrypt.
// The chaining lives in ctsx.h; this layer only turns a key into a keyed block permutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "datasnap/bytes.h"

namespace datasnap::cipher {

enum class Algorithm {
  kBlowfish,  // 8-byte block; the key's raw bytes, 1 to 56 of them
  kRijndael,  // AES, 16-byte block; the key zero-padded to 16, 24 or 32 bytes
  k3DES,      // DES encrypt-decrypt-encrypt, 8-byte block; the key zero-padded to 24 bytes
  k3TDES,     // three DES blocks side by side, 24-byte block; the key zero-padded to 24 bytes
};

// The name used in messages; the same as the filter id.
[[nodiscard]] const char* AlgorithmName(Algorithm algorithm);
// The longest key the algorithm takes, in bytes.
[[nodiscard]] std::size_t MaxKeySize(Algorithm algorithm);

class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  [[nodiscard]] virtual std::size_t BlockSize() const = 0;
  // Both work in place on exactly BlockSize() bytes.
  virtual void EncryptBlock(std::uint8_t* block) = 0;
  virtual void DecryptBlock(std::uint8_t* block) = 0;
  // Decrypts count consecutive blocks in place, independently (ECB).
  virtual void DecryptBlocks(std::uint8_t* blocks, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      DecryptBlock(blocks + i * BlockSize());
  }
};

// Takes every key the server side takes, including those libgcrypt calls weak. Throws UsageError
// for a key that is too long or, for Blowfish, empty; the message never shows the key.
[[nodiscard]] std::unique_ptr<BlockCipher> CreateBlockCipher(Algorithm algorithm, ByteView key);

}  // namespace datasnap::cipher
