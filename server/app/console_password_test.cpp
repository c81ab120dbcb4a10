#include "server/app/console_password.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace vtx {
namespace {

constexpr int kFewRounds = kMinConsolePasswordIterations;  // fast, and still a valid text

TEST(ConsolePassword, OnlyTheExactPasswordChecks) {
  const std::string stored = HashConsolePassword("Tajne hasło 1", kFewRounds);
  struct Case {
    const char* typed;
    bool accepted;
  } cases[] = {{"Tajne hasło 1", true},
               {"tajne hasło 1", false},
               {"Tajne hasło", false},
               {"Tajne hasło 12", false},
               {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(CheckConsolePassword(stored, c.typed), c.accepted) << c.typed;
}

TEST(ConsolePassword, EqualPasswordsGiveDifferentTextsThatHoldNoPassword) {
  const std::string password = "Tajne hasło 1";
  const std::string a = HashConsolePassword(password, kFewRounds);
  const std::string b = HashConsolePassword(password, kFewRounds);
  EXPECT_NE(a, b);
  for (const std::string& stored : {a, b}) {
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(stored.find(Base64Encode(password)), std::string::npos);
    EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$1000$")) << stored;
    EXPECT_TRUE(CheckConsolePassword(stored, password));
  }
}

TEST(ConsolePassword, ATextNotOfOurFormIsRefused) {
  const std::string good = HashConsolePassword("x", kFewRounds);
  const std::string salt_and_hash = good.substr(good.find('$', 14));
  const std::string cases[] = {
      "",
      "x",
      "pbkdf2-sha1" + good.substr(13),
      "pbkdf2-sha256$999" + salt_and_hash,
      "pbkdf2-sha256$abc" + salt_and_hash,
      good.substr(0, good.size() - 4),
      good + "$",
  };
  for (const std::string& stored : cases) EXPECT_FALSE(CheckConsolePassword(stored, "x")) << stored;
  EXPECT_THROW(HashConsolePassword("x", kFewRounds - 1), std::exception);
}

TEST(ConsolePassword, TokensAreFreshHexAndSecretsCompareWhole) {
  const std::string a = RandomToken(), b = RandomToken();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(SameSecret(a, a));
  EXPECT_FALSE(SameSecret(a, b));
  EXPECT_FALSE(SameSecret(a, a.substr(0, 63)));
  EXPECT_FALSE(SameSecret("", a));
}

}  // namespace
}  // namespace vtx
