// The system's own encryption of archive entries: the method word in clear, then the entry's
// DOS time word and its compressed data enciphered by one CFB-8 cipher state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "common/block_cipher.h"

namespace vtx {

enum TCryptoMethod : int32_t {
  cmNone = 0,
  cmRijndael = 1,
  cmSerpent = 2,
  cmTwofish = 3,
};

class EUnknownCryptoMethod : public EVTXBase {
 public:
  EUnknownCryptoMethod() : EVTXBase("Nieznana metoda szyfrowania") {}
};

// The name a method has in settings ("Brak", "Rijndael (AES) 256-bit", ...). Raises
// EUnknownCryptoMethod for a value outside 0..3.
std::string_view CryptoMethodName(int32_t method);
void CheckCryptoMethod(int32_t method);

// One entry's cipher: key = SHA-256 of the password, start vector = the cipher's encryption
// of 16 zero bytes under that key. Method 0 has no cipher.
class EntryCipher {
 public:
  EntryCipher(int32_t method, std::string_view password);
  void Encrypt(std::span<uint8_t> data) { cipher_.Encrypt(data); }
  void Decrypt(std::span<uint8_t> data) { cipher_.Decrypt(data); }

  // Enciphers the check word that opens an encrypted entry.
  std::array<uint8_t, 2> EncryptCheckWord(uint16_t dos_time_word);
  // Deciphers the two check bytes and answers whether they give the entry's time word.
  bool CheckWordMatches(std::array<uint8_t, 2> bytes, uint16_t dos_time_word);

 private:
  Cfb8Cipher cipher_;
};

// Raises "Cipher hasn't been created!" when an entry must be enciphered without a cipher.
EntryCipher& RequireCipher(EntryCipher* cipher);

}  // namespace vtx
