// The block ciphers of the system, all with 256-bit keys in 8-bit cipher feedback mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vtx {

enum class CipherAlgorithm { kAes256, kSerpent256, kTwofish256 };

using Key256 = std::array<uint8_t, 32>;
using Block128 = std::array<uint8_t, 16>;

// Makes sure the crypto library is initialised; cheap after the first call.
void EnsureCryptoReady();

Key256 Sha256(std::string_view bytes);

// One cipher in CFB-8 mode; the register continues across calls, so data may come in pieces.
class Cfb8Cipher {
 public:
  Cfb8Cipher(CipherAlgorithm algorithm, const Key256& key, const Block128& iv);
  ~Cfb8Cipher();
  Cfb8Cipher(const Cfb8Cipher&) = delete;
  Cfb8Cipher& operator=(const Cfb8Cipher&) = delete;

  void Encrypt(std::span<uint8_t> data);
  void Decrypt(std::span<uint8_t> data);

 private:
  void* handle_ = nullptr;
};

// The encryption of one 16-byte block in plain block mode (the settings cipher's start vector).
Block128 EncryptBlock(CipherAlgorithm algorithm, const Key256& key, const Block128& block);

}  // namespace vtx
