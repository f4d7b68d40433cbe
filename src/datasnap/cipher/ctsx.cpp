#include "datasnap/cipher/ctsx.h"

#include <algorithm>
#include <utility>

namespace datasnap::cipher {

Ctsx::Ctsx(std::unique_ptr<BlockCipher> cipher) : cipher_(std::move(cipher)) {
  iv_.assign(cipher_->BlockSize(), 0xFF);
  cipher_->EncryptBlock(iv_.data());
}

Bytes Ctsx::Encode(ByteView clear) {
  const std::size_t blockSize = iv_.size();
  Bytes out(clear.begin(), clear.end());
  Bytes feedback = iv_;
  std::size_t offset = 0;
  for (; out.size() - offset >= blockSize; offset += blockSize) {
    std::uint8_t* block = out.data() + offset;
    // C = E(P xor F); F = C xor F
    for (std::size_t i = 0; i < blockSize; ++i) {
      block[i] ^= feedback[i];
    }
    cipher_->EncryptBlock(block);
    for (std::size_t i = 0; i < blockSize; ++i) {
      feedback[i] ^= block[i];
    }
  }
  CipherTail(out.data() + offset, out.size() - offset, feedback, false);
  return out;
}

Bytes Ctsx::Decode(ByteView enciphered) {
  const std::size_t blockSize = iv_.size();
  Bytes out(enciphered.begin(), enciphered.end());
  Bytes feedback = iv_;
  // The feedback depends on the ciphertext alone, so the blocks decrypt in one pass.
  const std::size_t fullBlocks = out.size() / blockSize;
  cipher_->DecryptBlocks(out.data(), fullBlocks);
  const std::size_t tail = fullBlocks * blockSize;
  for (std::size_t offset = 0; offset < tail; offset += blockSize) {
    const std::uint8_t* cipherBlock = enciphered.data() + offset;
    std::uint8_t* block = out.data() + offset;
    // P = D(C) xor F; F = C xor F
    for (std::size_t i = 0; i < blockSize; ++i) {
      block[i] ^= feedback[i];
      feedback[i] ^= cipherBlock[i];
    }
  }
  CipherTail(out.data() + tail, out.size() - tail, feedback, true);
  return out;
}

void Ctsx::CipherTail(std::uint8_t* tail, std::size_t size, Bytes& feedback, bool decode) {
  const std::size_t last = feedback.size() - 1;
  Bytes keyStream(feedback.size());
  for (std::size_t i = 0; i < size; ++i) {
    std::copy(feedback.begin(), feedback.end(), keyStream.begin());
    cipher_->EncryptBlock(keyStream.data());
    const std::uint8_t in = tail[i];
    tail[i] = static_cast<std::uint8_t>(in ^ keyStream[0]);
    const std::uint8_t enciphered = decode ? in : tail[i];
    // The register shifts left by one byte; its last byte keeps its old value xor the
    // enciphered byte (not the enciphered byte alone: the peer's frames only agree this way).
    const std::uint8_t newLast = static_cast<std::uint8_t>(feedback[last] ^ enciphered);
    std::copy(feedback.begin() + 1, feedback.end(), feedback.begin());
    feedback[last] = newLast;
  }
}

}  // namespace datasnap::cipher
