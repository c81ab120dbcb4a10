/*
 * Runs one of three block ciphers through libgcrypt, with SHA-256 hashing beside them. Both the
 * streaming class and the one-shot block call get a keyed handle from Open, which initialises the
 * library first; libgcrypt errors then pass through Check and surface as EVTXBase. The class keeps
 * its handle for its lifetime, so the chaining state left by one call feeds the next and the order
 * of calls matters, while the block call opens and closes its own.
 */
#include "common/block_cipher.h"

#include <gcrypt.h>

#include <stdexcept>

#include "base/errors.h"

namespace vtx {
namespace {

int GcryAlgorithm(CipherAlgorithm algorithm) {
  switch (algorithm) {
    case CipherAlgorithm::kAes256:
      return GCRY_CIPHER_AES256;
    case CipherAlgorithm::kSerpent256:
      return GCRY_CIPHER_SERPENT256;
    case CipherAlgorithm::kTwofish256:
      return GCRY_CIPHER_TWOFISH;
  }
  return GCRY_CIPHER_AES256;
}

void Check(gcry_error_t err, const char* what) {
  if (err)
    throw EVTXBase(std::string("Błąd wewnętrzny CRY01 - ") + what + ": " + gcry_strerror(err));
}

gcry_cipher_hd_t Open(CipherAlgorithm algorithm, int mode, const Key256& key) {
  EnsureCryptoReady();
  gcry_cipher_hd_t h = nullptr;
  Check(gcry_cipher_open(&h, GcryAlgorithm(algorithm), mode, 0), "cipher_open");
  gcry_error_t err = gcry_cipher_setkey(h, key.data(), key.size());
  if (err) {
    // Close before Check throws, since the caller never receives this handle and could not release
    // it.
    gcry_cipher_close(h);
    Check(err, "setkey");
  }
  return h;
}

}  // namespace

void EnsureCryptoReady() {
  // The static initialiser runs once, even with several threads calling; if it throws, the next
  // call tries again.
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) throw EVTXBase("Błąd wewnętrzny CRY00 - libgcrypt");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

Key256 Sha256(std::string_view bytes) {
  EnsureCryptoReady();
  Key256 digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return digest;
}

Cfb8Cipher::Cfb8Cipher(CipherAlgorithm algorithm, const Key256& key, const Block128& iv) {
  auto h = Open(algorithm, GCRY_CIPHER_MODE_CFB8, key);
  handle_ = h;
  Check(gcry_cipher_setiv(h, iv.data(), iv.size()), "setiv");
}

Cfb8Cipher::~Cfb8Cipher() {
  gcry_cipher_close(static_cast<gcry_cipher_hd_t>(handle_));
}

void Cfb8Cipher::Encrypt(std::span<uint8_t> data) {
  if (data.empty()) return;
  // A null input of length 0 makes libgcrypt work in place on the output buffer.
  Check(gcry_cipher_encrypt(static_cast<gcry_cipher_hd_t>(handle_), data.data(), data.size(),
                            nullptr, 0),
        "encrypt");
}

void Cfb8Cipher::Decrypt(std::span<uint8_t> data) {
  if (data.empty()) return;
  Check(gcry_cipher_decrypt(static_cast<gcry_cipher_hd_t>(handle_), data.data(), data.size(),
                            nullptr, 0),
        "decrypt");
}

Block128 EncryptBlock(CipherAlgorithm algorithm, const Key256& key, const Block128& block) {
  gcry_cipher_hd_t h = Open(algorithm, GCRY_CIPHER_MODE_ECB, key);
  Block128 out{};
  gcry_error_t err = gcry_cipher_encrypt(h, out.data(), out.size(), block.data(), block.size());
  // Released before the error is checked, so a throw leaves no open handle.
  gcry_cipher_close(h);
  Check(err, "encrypt block");
  return out;
}

}  // namespace vtx
