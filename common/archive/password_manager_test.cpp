/*
 * Pins down the order in which passwords are offered and the round trips of the stored list. The
 * manager tests feed it bare comma text; the list tests go through triples and the protected form.
 */
#include <gtest/gtest.h>

#include "common/archive/password_manager.h"
#include "common/settings_cipher.h"

namespace vtx {
namespace {

// Plays an entry that no password opens, collecting all that is offered.
std::vector<std::string> Tries(TZipPwdManager& manager, const std::string& entry) {
  std::vector<std::string> out;
  std::string password;
  while (manager.NextPassword(password, entry)) {
    out.push_back(password);
    // Stops a manager that never returns false, so the test fails instead of hanging.
    if (out.size() > 20) break;
  }
  return out;
}

TEST(ZipPwdManager, StartsEachEntryWithThePasswordThatOpenedThePreviousOne) {
  TZipPwdManager manager("A,B,C");
  std::string password;
  // The first entry: A fails, B fails, C opens it.
  ASSERT_TRUE(manager.NextPassword(password, "e1"));
  EXPECT_EQ(password, "A");
  ASSERT_TRUE(manager.NextPassword(password, "e1"));
  EXPECT_EQ(password, "B");
  ASSERT_TRUE(manager.NextPassword(password, "e1"));
  EXPECT_EQ(password, "C");
  // C comes first and once more at the end, after the index has gone round.
  EXPECT_EQ(Tries(manager, "e2"), (std::vector<std::string>{"C", "A", "B", "C"}));
}

TEST(ZipPwdManager, GivesCountPlusOneTriesAndNoneForAnEmptyList) {
  TZipPwdManager four("p1,p2,p3,p4");
  // The count runs from 0 to 4 before it exceeds four passwords, hence five tries.
  EXPECT_EQ(Tries(four, "x").size(), 5u);
  TZipPwdManager empty("");
  EXPECT_TRUE(Tries(empty, "x").empty());
  // Without the reset, the same path "x" would count as a further try and be refused.
  four.Reset();
  std::string password;
  ASSERT_TRUE(four.NextPassword(password, "x"));
  EXPECT_EQ(password, "p1");
}

TEST(PasswordList, ReadsTriplesAndRefusesADamagedList) {
  std::vector<ZipPassword> list = {{"pierwsze hasło", "2024-05-17", "kot"},
                                   {"drugie,\"x\"", "2023-01-02", ""}};
  std::string stored = WritePasswordList(list);
  auto back = ParsePasswordList(stored);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].password, "drugie,\"x\"");
  EXPECT_EQ((*back)[0].hint, "kot");
  EXPECT_EQ(CurrentPassword(stored), "pierwsze hasło");
  EXPECT_EQ(PasswordListText(stored), "\"pierwsze hasło\",\"drugie,\"\"x\"\"\"");
  EXPECT_FALSE(ParsePasswordList("a,b,c,d").has_value());
  EXPECT_EQ(CurrentPassword(""), "");
  // Moving the second row up makes it the one that encrypts.
  std::swap(list[0], list[1]);
  EXPECT_EQ(CurrentPassword(WritePasswordList(list)), "drugie,\"x\"");
}

TEST(PasswordList, IsKeptProtectedAndAnOlderPlainListIsStillRead) {
  std::string plain = WritePasswordList({{"tajne", "2024-05-17", "podpowiedź"}});
  std::string stored = ProtectPasswordList(plain);
  EXPECT_EQ(stored.find("tajne"), std::string::npos);
  EXPECT_EQ(stored, EncryptSettingText(plain, "NONE", true));
  EXPECT_EQ(UnprotectPasswordList(stored), plain);
  // The plain list comes back unchanged, as it does not pass for protected text.
  EXPECT_EQ(UnprotectPasswordList(plain), plain);
  EXPECT_EQ(UnprotectPasswordList(""), "");
}

}  // namespace
}  // namespace vtx
