/*
 * Enciphers a short text to Base64 or turns it back, with the key and start vector worked out
 * afresh from the prefix and key name on each call, so equal inputs give equal results; also
 * checks the form of a prefix.
 */
#include "common/settings_cipher.h"

#include <cctype>
#include <string>

#include "base/base64.h"
#include "common/block_cipher.h"

namespace vtx {

std::string EncryptSettingText(std::string_view text, std::string_view key_name, bool encrypt,
                               std::string_view key_prefix) {
  std::string data;
  if (encrypt) {
    data.assign(text);
  } else {
    auto decoded = Base64Decode(text);
    if (!decoded) return {};
    data = std::move(*decoded);
  }
  if (data.empty()) return {};
  std::string key_text(key_prefix);
  key_text += key_name;
  Key256 key = Sha256(key_text);
  // Derived from the key alone, so decryption gets the same start vector without its being stored
  // with the text.
  Block128 iv = EncryptBlock(CipherAlgorithm::kAes256, key, Block128{});
  Cfb8Cipher cipher(CipherAlgorithm::kAes256, key, iv);
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(data.data()), data.size());
  if (encrypt) {
    cipher.Encrypt(bytes);
    return Base64Encode(data);
  }
  cipher.Decrypt(bytes);
  return data;
}

bool IsValidKeyPrefix(std::string_view prefix) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    for (int i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= prefix.size()) return false;
      char c = prefix[pos];
      if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
    }
    if (g < 4) {
      if (pos >= prefix.size() || prefix[pos] != '-') return false;
      ++pos;
    }
  }
  // The groups take 32 digits and 4 hyphens, so a 37th character is refused here.
  return pos == prefix.size();
}

}  // namespace vtx
