// The settings cipher that protects short secrets stored in settings and sent to workers:
// AES-256 in CFB-8, the key the SHA-256 of the installation's key prefix and a key name.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

// The installation-wide key prefix unless the settings name another one.
inline constexpr std::string_view kDefaultKeyPrefix = "5AF0B1D7-6E19-4A7B-8C0F-27D4E95A61BB";

// Key names in use.
inline constexpr std::string_view kKeyNone = "NONE";
inline constexpr std::string_view kKeyAdmin = "Admin";

// Encrypt: the text's bytes enciphered and written in Base64. Decrypt: the reverse; a text
// that is not Base64 gives an empty text, as a damaged secret cannot be read anyway.
std::string EncryptSettingText(std::string_view text, std::string_view key_name, bool encrypt,
                               std::string_view key_prefix = kDefaultKeyPrefix);

// True for a key prefix of the required form: 8-4-4-4-12 upper-case hexadecimal digits.
bool IsValidKeyPrefix(std::string_view prefix);

}  // namespace vtx
