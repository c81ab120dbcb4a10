#include "server/app/console_password.h"

#include <gcrypt.h>

#include <charconv>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/errors.h"
#include "common/block_cipher.h"

namespace vtx {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string RandomBytes(size_t count) {
  EnsureCryptoReady();
  std::string bytes(count, '\0');
  gcry_randomize(bytes.data(), bytes.size(), GCRY_STRONG_RANDOM);
  return bytes;
}

std::string Derive(std::string_view password, std::string_view salt, int iterations) {
  EnsureCryptoReady();
  std::string key(kHashBytes, '\0');
  gcry_error_t error = gcry_kdf_derive(
      password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt.data(), salt.size(),
      static_cast<unsigned long>(iterations), key.size(), key.data());
  if (error != 0)
    throw EVTXException(0, std::string("Nie można obliczyć skrótu hasła: ") + gcry_strerror(error));
  return key;
}

struct StoredHash {
  int iterations = 0;
  std::string salt;
  std::string hash;
};

std::vector<std::string> SplitAtDollar(std::string_view text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '$')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

std::optional<StoredHash> ParseStored(std::string_view stored) {
  std::vector<std::string> parts = SplitAtDollar(stored);
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  StoredHash out;
  const std::string& count = parts[1];
  auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), out.iterations);
  if (error != std::errc() || end != count.data() + count.size() ||
      out.iterations < kMinConsolePasswordIterations)
    return std::nullopt;
  std::optional<std::string> salt = Base64Decode(parts[2]), hash = Base64Decode(parts[3]);
  if (!salt || !hash || salt->size() < kSaltBytes || hash->size() != kHashBytes)
    return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

std::string HashConsolePassword(std::string_view password, int iterations) {
  if (iterations < kMinConsolePasswordIterations)
    throw EVTXException(0, "Za mała liczba powtórzeń skrótu hasła.");
  std::string salt = RandomBytes(kSaltBytes);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + Base64Encode(salt) + "$" +
         Base64Encode(Derive(password, salt, iterations));
}

bool CheckConsolePassword(std::string_view stored, std::string_view password) {
  std::optional<StoredHash> parsed = ParseStored(stored);
  if (!parsed) return false;
  return SameSecret(Derive(password, parsed->salt, parsed->iterations), parsed->hash);
}

std::string RandomToken(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = RandomBytes(bytes), text;
  for (unsigned char c : raw) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

bool SameSecret(std::string_view a, std::string_view b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return differ == 0;
}

}  // namespace vtx
