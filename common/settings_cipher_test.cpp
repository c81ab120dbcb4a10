/*
 * Checks the settings cipher against the openssl command and by round trips, and with it the
 * Base64 coder and the block ciphers. The outside comparison pins the stored format: a change made
 * alike to encryption and decryption would pass the round trips but not this test. It needs a
 * shell with openssl and base64.
 */
#include "common/settings_cipher.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "common/block_cipher.h"

namespace vtx {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string RunShell(const std::string& command) {
  // With pclose as the deleter, leaving the function also waits for the command to end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  return out;
}

// The same bytes through openssl's AES-256-CFB8 with the key and start vector derived by hand.
TEST(SettingsCipher, MatchesOpensslAes256Cfb8) {
  const std::string text = "Zażółć gęślą jaźń; net use X: \\\\srv\\share \"hasło\"";
  const std::string key_name = "STACJA-01";
  Key256 key = Sha256(std::string(kDefaultKeyPrefix) + key_name);
  Block128 iv = EncryptBlock(CipherAlgorithm::kAes256, key, Block128{});
  char path[] = "/tmp/vtxcipherXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  { std::ofstream(path, std::ios::binary) << text; }
  // The block above closes the stream, so openssl reads the whole text; -w0 keeps base64 from
  // adding line breaks, which would spoil the comparison.
  std::string expected =
      RunShell("openssl enc -aes-256-cfb8 -nopad -nosalt -K " + Hex(key.data(), 32) + " -iv " +
               Hex(iv.data(), 16) + " -in " + path + " | base64 -w0");
  ::close(fd);
  std::remove(path);
  // A missing openssl gives no output and fails here rather than as a mismatch.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(EncryptSettingText(text, key_name, true), expected);
}

TEST(SettingsCipher, RoundTripsAndDependsOnKey) {
  // The samples include a single byte, a text that equals the key name, and a zero byte, which
  // needs the explicit length 3 to get into the string.
  for (std::string text :
       std::vector<std::string>{"a", "NONE", "MAP X: \\\\serwer\\dane;jan;tajne",
                                std::string(5000, 'x'), std::string("\0\1\2", 3)}) {
    std::string c = EncryptSettingText(text, "NONE", true);
    EXPECT_NE(c, text);
    EXPECT_EQ(EncryptSettingText(c, "NONE", false), text);
    EXPECT_EQ(EncryptSettingText(text, "NONE", true), c) << "deterministic";
    EXPECT_NE(EncryptSettingText(text, "Admin", true), c);
    EXPECT_NE(EncryptSettingText(text, "NONE", true, "00000000-0000-0000-0000-000000000000"), c);
  }
  EXPECT_EQ(EncryptSettingText("", "NONE", true), "");
  EXPECT_EQ(EncryptSettingText("", "NONE", false), "");
  EXPECT_EQ(EncryptSettingText("!!not base64", "NONE", false), "");
}

// The bad forms are an empty text, lower-case digits, added braces, missing hyphens and a last
// group of 11 digits.
TEST(SettingsCipher, KeyPrefixForm) {
  EXPECT_TRUE(IsValidKeyPrefix(kDefaultKeyPrefix));
  for (const char* bad :
       {"", "5af0b1d7-6e19-4a7b-8c0f-27d4e95a61bb", "{5AF0B1D7-6E19-4A7B-8C0F-27D4E95A61BB}",
        "5AF0B1D76E194A7B8C0F27D4E95A61BB", "5AF0B1D7-6E19-4A7B-8C0F-27D4E95A61B"})
    EXPECT_FALSE(IsValidKeyPrefix(bad)) << bad;
}

TEST(Base64, KnownVectorsAndDamage) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    // The fallback "?" keeps a failed decoding apart from the empty text of the first case.
    EXPECT_EQ(Base64Decode(c.coded).value_or("?"), c.plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value_or("?"), "foobar");
  // One character carries 6 bits, too few for a byte; in the next line, padding is followed by
  // more text.
  EXPECT_FALSE(Base64Decode("Z").has_value());
  EXPECT_FALSE(Base64Decode("Zg==Zg==").has_value());
}

TEST(BlockCiphers, EachRoundTripsInPieces) {
  Key256 key = Sha256("klucz");
  Block128 iv{};
  iv[3] = 7;
  for (auto algorithm :
       {CipherAlgorithm::kAes256, CipherAlgorithm::kSerpent256, CipherAlgorithm::kTwofish256}) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    auto original = data;
    Cfb8Cipher whole(algorithm, key, iv);
    whole.Encrypt(data);
    EXPECT_NE(data, original);
    Cfb8Cipher pieces(algorithm, key, iv);
    std::span<uint8_t> all(data);
    // 333 is 20 blocks of 16 and 13 bytes over, so the second call must go on from the state the
    // first one left.
    pieces.Decrypt(all.subspan(0, 333));
    pieces.Decrypt(all.subspan(333));
    EXPECT_EQ(data, original);
  }
}

}  // namespace
}  // namespace vtx
