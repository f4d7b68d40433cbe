// The chaining of the cipher transport filters, built by hand on ECB: a "double CBC" over the
// full blocks and a one-byte cipher feedback over the tail, so the output is exactly as long as
// the input. Every call starts again from the IV, because each frame is enciphered on its own.
#pragma once

#include <memory>

#include "datasnap/bytes.h"
#include "datasnap/cipher/block_cipher.h"

namespace datasnap::cipher {

// Serves one connection: like the libgcrypt handle under it, not for two threads at once.
class Ctsx {
 public:
  // The IV is the cipher's encryption of one block of 0xFF bytes.
  explicit Ctsx(std::unique_ptr<BlockCipher> cipher);

  [[nodiscard]] Bytes Encode(ByteView clear);
  [[nodiscard]] Bytes Decode(ByteView enciphered);

  [[nodiscard]] std::size_t BlockSize() const { return iv_.size(); }

 private:
  // Enciphers the tail of a frame byte by byte, given the feedback left by the full blocks.
  void CipherTail(std::uint8_t* tail, std::size_t size, Bytes& feedback, bool decode);

  std::unique_ptr<BlockCipher> cipher_;
  Bytes iv_;
};

}  // namespace datasnap::cipher
