/*
 * Turns a method number and a password into a running CFB-8 cipher, and uses it to write or test
 * the two bytes that open an entry. The check word and the data after it share one cipher state,
 * so a fresh cipher must handle the word first, once, and then the data in order.
 */
#include "common/archive/entry_cipher.h"

namespace vtx {
namespace {

CipherAlgorithm AlgorithmOf(int32_t method) {
  switch (method) {
    case cmRijndael:
      return CipherAlgorithm::kAes256;
    case cmSerpent:
      return CipherAlgorithm::kSerpent256;
    case cmTwofish:
      return CipherAlgorithm::kTwofish256;
    default:
      throw EUnknownCryptoMethod();
  }
}

Cfb8Cipher MakeCipher(int32_t method, std::string_view password) {
  // Comes before the hashing, so an unknown method raises at once; so does 0, which has a name but
  // no algorithm.
  CipherAlgorithm algorithm = AlgorithmOf(method);
  Key256 key = Sha256(password);
  Block128 iv = EncryptBlock(algorithm, key, Block128{});
  return Cfb8Cipher(algorithm, key, iv);
}

}  // namespace

std::string_view CryptoMethodName(int32_t method) {
  switch (method) {
    case cmNone:
      return "Brak";
    case cmRijndael:
      return "Rijndael (AES) 256-bit";
    case cmSerpent:
      return "Serpent 256-bit";
    case cmTwofish:
      return "Twofish 256-bit";
    default:
      throw EUnknownCryptoMethod();
  }
}

void CheckCryptoMethod(int32_t method) {
  // Called only for its exception; the name is dropped.
  CryptoMethodName(method);
}

EntryCipher::EntryCipher(int32_t method, std::string_view password)
    : cipher_(MakeCipher(method, password)) {}

std::array<uint8_t, 2> EntryCipher::EncryptCheckWord(uint16_t dos_time_word) {
  // Low byte first: 0x6042 becomes 0x42, 0x60.
  std::array<uint8_t, 2> bytes{static_cast<uint8_t>(dos_time_word),
                               static_cast<uint8_t>(dos_time_word >> 8)};
  Encrypt(bytes);
  return bytes;
}

bool EntryCipher::CheckWordMatches(std::array<uint8_t, 2> bytes, uint16_t dos_time_word) {
  // Works on a copy, but advances the cipher state by two bytes even on a mismatch, so another
  // password needs a new EntryCipher.
  Decrypt(bytes);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)) == dos_time_word;
}

EntryCipher& RequireCipher(EntryCipher* cipher) {
  if (!cipher) throw EVTXBase("Cipher hasn't been created!");
  return *cipher;
}

}  // namespace vtx
