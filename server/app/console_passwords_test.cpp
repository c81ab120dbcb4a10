#include "server/app/console_passwords.h"

#include <gtest/gtest.h>

#include "common/archive/password_manager.h"
#include "platform/folder_test_support.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

class ConsolePasswordsTest : public ::testing::Test {
 protected:
  ConsolePasswordsTest() {
    db_.SetZipPasswords(
        WritePasswordList({{"pierwsze", "2024-01-02", "stare"}, {"drugie", "2024-02-03", ""}}));
  }
  std::vector<ZipPassword> Stored() { return ParsePasswordList(db_.GetZipPasswords()).value(); }

  TempFolder home_;
  TVTXDBAbstractionLayer db_{vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_))};
  ConsolePasswords passwords_;
};

TEST_F(ConsolePasswordsTest, TheRowsNeverCarryAPassword) {
  const nlohmann::json rows = passwords_.Rows(db_);
  const std::string text = rows.dump();
  EXPECT_EQ(text.find("pierwsze"), std::string::npos) << text;
  EXPECT_EQ(text.find("drugie"), std::string::npos) << text;
  ASSERT_EQ(rows["rows"].size(), 2u);
  EXPECT_EQ(rows["rows"][0]["hint"], "stare");
  EXPECT_EQ(rows["rows"][1]["created"], "2024-02-03");
  EXPECT_FALSE(rows["damaged"]);
}

TEST_F(ConsolePasswordsTest, MovedDeletedAndAddedRowsAreStoredInTheirNewOrder) {
  const std::string stamp = passwords_.Rows(db_)["stamp"];
  passwords_.Save(db_,
                  {{"stamp", stamp},
                   {"rows", {{{"existing", 1}}, {{"password", "trzecie"}, {"hint", "nowe"}}}}});
  const std::vector<ZipPassword> list = Stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].password, "drugie");
  EXPECT_EQ(list[0].created, "2024-02-03");
  EXPECT_EQ(list[1].password, "trzecie");
  EXPECT_EQ(list[1].hint, "nowe");
  EXPECT_EQ(db_.CurrentPassword(), "drugie");
}

TEST_F(ConsolePasswordsTest, RefusedSavesLeaveTheListAsItWas) {
  const std::string stamp = passwords_.Rows(db_)["stamp"];
  const nlohmann::json cases[] = {
      {{"stamp", "0000"}, {"rows", nlohmann::json::array()}},
      {{"stamp", stamp}, {"rows", {{{"existing", 2}}}}},
      {{"stamp", stamp}, {"rows", {{{"password", ""}}}}},
      {{"stamp", stamp}, {"rows", {{{"existing", 0}}, {{"password", "pierwsze"}}}}},
      {{"rows", nlohmann::json::array()}},
  };
  for (const nlohmann::json& body : cases)
    EXPECT_THROW(passwords_.Save(db_, body), EVTXBase) << body;
  // A stamp of the list before a change made elsewhere is refused too.
  db_.SetZipPasswords(WritePasswordList({{"inne", "2024-03-04", ""}}));
  EXPECT_THROW(passwords_.Save(db_, {{"stamp", stamp}, {"rows", nlohmann::json::array()}}),
               EVTXBase);
  EXPECT_EQ(Stored().size(), 1u);
}

}  // namespace
}  // namespace vtx
