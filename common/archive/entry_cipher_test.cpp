/*
 * These tests check encrypted archive entries against ciphers from outside this code: the openssl
 * program for AES, and a hand-written CFB-8 loop over libgcrypt for Serpent and Twofish. MakeEntry
 * writes a one-entry archive and cuts out its enciphered bytes, an outside tool deciphers them,
 * and ExpectPlainEntry compares the time word and the inflated content. The remaining tests cover
 * the search through several passwords and the refusal of unknown methods when writing and
 * reading. The comparisons with outside ciphers are skipped where openssl cannot be run.
 */
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/byte_order.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_format.h"
#include "common/block_cipher.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::TextBytes;

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, which the callers' size or content checks
  // then reject.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before an openssl process reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> RawInflate(const std::vector<uint8_t>& in, size_t size) {
  std::vector<uint8_t> out(size);
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer has exactly the expected size. Longer output keeps inflate from reaching the
  // stream's end, and shorter output leaves zeros at the tail for the caller's comparison to find.
  int result = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

// An archive of one entry and the bytes of its data area after the method word: the check
// word and the compressed data, as one CFB-8 stream.
struct EncryptedEntry {
  std::vector<uint8_t> archive;
  std::vector<uint8_t> content;
  // Read from the start of the data area, where it stands unenciphered, low byte first.
  uint32_t method_word = 0;
  std::vector<uint8_t> stream;
  // The value that the first two deciphered bytes of `stream` must give.
  uint16_t time_word = 0;
  uint64_t size = 0;
};

EncryptedEntry MakeEntry(int32_t method, const std::string& password) {
  EncryptedEntry e;
  e.content = TextBytes(20000, 9);
  ZipWriterOptions options;
  options.crypto_method = method;
  options.password = password;
  e.archive = testing::WriteArchive({testing::MemorySource("dane/a.txt", e.content)}, options);
  // The archive is read back through ZipReader to learn the entry's compressed size and time word,
  // which the writer chose.
  ZipReader reader(std::make_unique<TMemoryStream>(e.archive));
  const ZipEntry& entry = reader.Entries().at(0);
  EXPECT_TRUE(entry.IsEncrypted());
  // The data area follows the fixed local header and the name directly; an extra field in the
  // local header would shift this offset.
  size_t start = zip::kLocalHeaderSize + entry.name.size();
  e.method_word = LoadLE<uint32_t>(e.archive.data() + start);
  // `compressed_size` counts neither the 4 bytes of the method word nor the 2 check bytes. With a
  // compressed size of 100 the stream runs from start + 4 to start + 106, which is 102 bytes.
  e.stream.assign(e.archive.begin() + start + 4,
                  e.archive.begin() + start + 6 + entry.compressed_size);
  e.time_word = entry.TimeWord();
  e.size = entry.uncompressed_size;
  return e;
}

// CFB-8 written out by hand over the block cipher alone, with the key taken by openssl.
std::vector<uint8_t> Cfb8DecryptByHand(int algorithm, const std::vector<uint8_t>& key,
                                       std::vector<uint8_t> data) {
  gcry_cipher_hd_t h = nullptr;
  EXPECT_EQ(gcry_cipher_open(&h, algorithm, GCRY_CIPHER_MODE_ECB, 0), 0u);
  gcry_cipher_setkey(h, key.data(), key.size());
  std::array<uint8_t, 16> reg{};
  // With no input buffer given, libgcrypt enciphers in place, so the zeroed register becomes the
  // start vector.
  gcry_cipher_encrypt(h, reg.data(), 16, nullptr, 0);  // the start vector: E(0)
  for (auto& byte : data) {
    std::array<uint8_t, 16> out{};
    // Only the first byte of each enciphered register serves as key stream, so every data byte
    // costs one block operation.
    gcry_cipher_encrypt(h, out.data(), 16, reg.data(), 16);
    // Saved before the XOR because the register must take in the enciphered byte, not the plain
    // one; otherwise the following bytes would decipher wrongly.
    uint8_t cipher_byte = byte;
    byte ^= out[0];
    std::memmove(reg.data(), reg.data() + 1, 15);
    reg[15] = cipher_byte;
  }
  gcry_cipher_close(h);
  return data;
}

std::vector<uint8_t> OpensslSha256(const vtx::testing::TempFolder& dir, const std::string& text) {
  // The password travels in a file, so the shell never has to quote its bytes. `-binary` makes
  // openssl write the raw 32-byte digest instead of hex text.
  WriteFileBytes(dir / "pw", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(
      std::system(("openssl dgst -sha256 -binary " + dir / "pw" + " > " + dir / "key").c_str()), 0);
  return ReadFileBytes(dir / "key");
}

bool HaveOpenssl() {
  return std::system("openssl version > /dev/null 2>&1") == 0;
}

void ExpectPlainEntry(const EncryptedEntry& e, const std::vector<uint8_t>& plain) {
  // A fatal check, since the next lines index the first two bytes and step past them.
  ASSERT_GE(plain.size(), 2u);
  EXPECT_EQ(plain[0] | (plain[1] << 8), e.time_word);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 20000-byte vectors.
  EXPECT_TRUE(RawInflate({plain.begin() + 2, plain.end()}, e.size) == e.content);
}

TEST(EntryCipher, AesEntryMatchesOpensslCfb8) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing";
  vtx::testing::TempFolder dir;
  EncryptedEntry e = MakeEntry(cmRijndael, "Zażółć gęślą jaźń");
  EXPECT_EQ(e.method_word, 1u);
  std::string key = Hex(OpensslSha256(dir, "Zażółć gęślą jaźń"));
  WriteFileBytes(dir / "zero", std::vector<uint8_t>(16, 0));
  // One ECB block of zeros gives the start vector. Without `-nopad` openssl would add a padding
  // block and the file would hold 32 bytes instead of 16.
  ASSERT_EQ(std::system(("openssl enc -aes-256-ecb -nopad -K " + key + " -in " + dir / "zero" +
                         " -out " + dir / "iv")
                            .c_str()),
            0);
  std::string iv = Hex(ReadFileBytes(dir / "iv"));
  WriteFileBytes(dir / "data", e.stream);
  ASSERT_EQ(std::system(("openssl enc -d -aes-256-cfb8 -nopad -K " + key + " -iv " + iv + " -in " +
                         dir / "data" + " -out " + dir / "plain")
                            .c_str()),
            0);
  ExpectPlainEntry(e, ReadFileBytes(dir / "plain"));
}

TEST(EntryCipher, SerpentAndTwofishEntriesMatchHandWrittenCfb8) {
  if (!HaveOpenssl()) GTEST_SKIP() << "openssl is missing";
  EnsureCryptoReady();
  vtx::testing::TempFolder dir;
  struct Case {
    int32_t method;
    int algorithm;
    const char* zero_key_vector;  // ECB of a zero block under a zero key
  } cases[] = {
      // The reference vector with its bytes in the order of the NESSIE test set.
      {cmSerpent, GCRY_CIPHER_SERPENT256, "49672ba898d98df95019180445491089"},
      {cmTwofish, GCRY_CIPHER_TWOFISH, "57ff739d4dc92c1bd7fc01700cc8216f"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> zero_block(16, 0);
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, c.algorithm, GCRY_CIPHER_MODE_ECB, 0);
    gcry_cipher_setkey(h, std::vector<uint8_t>(32, 0).data(), 32);
    gcry_cipher_encrypt(h, zero_block.data(), 16, nullptr, 0);
    gcry_cipher_close(h);
    // Checks the bare block cipher before the archive, so that a later mismatch points to the
    // CFB-8 or key steps and not to libgcrypt.
    EXPECT_EQ(Hex(zero_block), c.zero_key_vector);
    EncryptedEntry e = MakeEntry(c.method, "hasło");
    EXPECT_EQ(e.method_word, static_cast<uint32_t>(c.method));
    ExpectPlainEntry(e, Cfb8DecryptByHand(c.algorithm, OpensslSha256(dir, "hasło"), e.stream));
  }
}

TEST(EntryCipher, EachMethodRoundTripsAndAWrongPasswordFallsThroughToTheNext) {
  for (int32_t method : {cmRijndael, cmSerpent, cmTwofish}) {
    EncryptedEntry e = MakeEntry(method, "dobre");
    ZipReader reader(std::make_unique<TMemoryStream>(e.archive));
    const ZipEntry& entry = reader.Entries().at(0);
    std::vector<std::string> tried;
    auto source = testing::Passwords({"złe", "też złe", "dobre", "nieużyte"});
    // Wraps the password source and notes just the passwords it really supplied; the final call,
    // which answers that there are none left, adds nothing.
    auto recording = [&](const ZipEntry& en, std::string& pw) {
      bool more = source(en, pw);
      if (more) tried.push_back(pw);
      return more;
    };
    EXPECT_TRUE(testing::ExtractBytes(reader, entry, recording) == e.content) << method;
    // The last password is missing from the list because the reader stops asking once one fits.
    EXPECT_EQ(tried, (std::vector<std::string>{"złe", "też złe", "dobre"}));
    // Running out of passwords and having no password source at all end in the same exception.
    EXPECT_THROW(testing::ExtractBytes(reader, entry, testing::Passwords({"złe"})), EZipNoPassword);
    EXPECT_THROW(testing::ExtractBytes(reader, entry), EZipNoPassword);
  }
}

TEST(EntryCipher, UnknownMethodsAreRefused) {
  EXPECT_EQ(CryptoMethodName(0), "Brak");
  EXPECT_EQ(CryptoMethodName(1), "Rijndael (AES) 256-bit");
  EXPECT_EQ(CryptoMethodName(2), "Serpent 256-bit");
  EXPECT_EQ(CryptoMethodName(3), "Twofish 256-bit");
  // The values just outside 0..3 on both sides, and one far away.
  for (int32_t bad : {-1, 4, 77}) {
    try {
      EntryCipher cipher(bad, "x");
      ADD_FAILURE();
    } catch (const EUnknownCryptoMethod& e) {
      EXPECT_STREQ(e.what(), "Nieznana metoda szyfrowania");
    }
  }
  ZipWriterOptions options;
  options.crypto_method = 9;
  TMemoryStream out;
  // The writer's constructor itself has to refuse the method, before any entry is added.
  EXPECT_THROW(ZipWriter(out, options), EUnknownCryptoMethod);
  try {
    RequireCipher(nullptr);
    ADD_FAILURE();
  } catch (const EVTXBase& e) {
    EXPECT_STREQ(e.what(), "Cipher hasn't been created!");
  }
}

TEST(EntryCipher, AnArchiveWithAnUnknownMethodWordIsRefusedByTheReader) {
  EncryptedEntry e = MakeEntry(cmTwofish, "x");
  size_t start = zip::kLocalHeaderSize + std::string("dane/a.txt").size();
  // The method word is stored low byte first, so changing its first byte turns 3 into 7.
  e.archive[start] = 7;
  ZipReader reader(std::make_unique<TMemoryStream>(e.archive));
  // The reader is built outside the expectation: opening the archive must succeed, and only
  // extraction may raise, although the password is right.
  EXPECT_THROW(testing::ExtractBytes(reader, reader.Entries()[0], testing::Passwords({"x"})),
               EUnknownCryptoMethod);
}

}  // namespace
}  // namespace vtx
