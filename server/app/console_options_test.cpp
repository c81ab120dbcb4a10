#include "server/app/console_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/locks.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/station_edit.h"
#include "server/retention/retention_run.h"

namespace vtx {
namespace {

using testing::FileText;
using testing::TempFolder;
using testing::WriteText;

constexpr char kPassword[] = "Zażółć gęślą";

// The options of a real catalog in a temporary folder, with the server's side recorded.
class ConsoleOptionsTest : public ::testing::Test {
 protected:
  ConsoleOptionsTest() {
    hooks_.apply_speed_limit = [this](int64_t megabits) { applied_.push_back(megabits); };
    hooks_.write_password_hash = [this](const std::string& hash) { hash_ = hash; };
    hooks_.archives = registry_;
  }

  nlohmann::json Password(nlohmann::json body) {
    return ChangeConsolePassword(body, hash_, guard_, "127.0.0.1", hooks_,
                                 kMinConsolePasswordIterations);
  }

  // Archives of two stations in the current store: {path: content}.
  std::map<std::string, std::string> SomeArchives(const std::string& root) {
    std::map<std::string, std::string> made;
    for (const char* station : {"BIURO1.VTF", "BIURO2.VTF"}) {
      fs::ForceFolders(root + "/" + station);
      for (const char* name :
           {"(CODZIENNA)20261201vtx213000000.zip", "(CODZIENNA)20261202vtx213000000.zip"}) {
        const std::string path = root + "/" + station + "/" + name;
        made[path] = std::string(station) + name + std::string(1000, 'z');
        WriteText(path, made[path]);
      }
    }
    WriteText(root + "/BIURO1.VTF/notatka.txt", "nie archiwum");
    return made;
  }

  // Runs the change and waits for its operation; the operation's final status.
  nlohmann::json ChangeAndWait(nlohmann::json body) {
    nlohmann::json answer = ChangeStore(db_, body, operations_, hooks_, catalogs_);
    if (!answer.contains("operation")) return answer;
    const int64_t id = answer["operation"]["id"];
    for (int i = 0; i < 500 && !operations_.Status(id)["done"]; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return operations_.Status(id);
  }

  TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TVTXDBAbstractionLayer db_{env_};
  std::shared_ptr<ArchiveRegistry> registry_ = std::make_shared<ArchiveRegistry>();
  ConsoleOptionsHooks hooks_;
  OptionsCatalogs catalogs_ = [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); };
  ConsoleOperations operations_;
  SignInGuard guard_;
  std::vector<int64_t> applied_;
  std::string hash_;
};

TEST_F(ConsoleOptionsTest, EachOptionIsWrittenAtOnceAndReadBack) {
  nlohmann::json view = OptionsView(db_, false, hooks_);
  EXPECT_EQ(view["max_log_records"], 10000);
  EXPECT_EQ(view["speed_limit_value"], 20);
  EXPECT_FALSE(view["speed_limit_enabled"]);
  EXPECT_FALSE(view["dont_close_if_active"]);
  EXPECT_EQ(view["store"], home_ / "store");
  const nlohmann::json changes[] = {{{"dont_close_if_active", true}},
                                    {{"max_log_records", 250}},
                                    {{"speed_limit_value", 30}},
                                    {{"speed_limit_enabled", true}}};
  for (const nlohmann::json& change : changes) {
    SaveOptions(db_, change, hooks_);
    view = OptionsView(db_, false, hooks_);
    for (const auto& [key, value] : change.items()) EXPECT_EQ(view[key], value) << key;
  }
  // The value is applied only while the box is on: off first (0), then 30 Mb/s.
  EXPECT_EQ(applied_, (std::vector<int64_t>{0, 30}));
  SaveOptions(db_, {{"speed_limit_enabled", false}}, hooks_);
  EXPECT_EQ(applied_.back(), 0);
}

TEST_F(ConsoleOptionsTest, AValueOutOfRangeIsRefusedInPolishAndNothingOfTheRequestIsWritten) {
  const nlohmann::json refused[] = {
      {{"max_log_records", 99}},
      {{"max_log_records", 10000001}},
      {{"max_log_records", "dużo"}},
      {{"max_log_records", 250.5}},
      {{"max_log_records", 1e300}},
      {{"speed_limit_value", 0}},
      {{"speed_limit_value", 100001}},
      {{"dont_close_if_active", 1}},
      {{"dont_close_if_active", true}, {"speed_limit_value", -5}},
  };
  for (const nlohmann::json& body : refused) {
    try {
      SaveOptions(db_, body, hooks_);
      ADD_FAILURE() << body.dump();
    } catch (const EVTXBase& e) {
      EXPECT_TRUE(std::string(e.what()).find("musi") != std::string::npos ||
                  std::string(e.what()).find("Niepoprawna") != std::string::npos)
          << e.what();
    }
  }
  nlohmann::json view = OptionsView(db_, false, hooks_);
  EXPECT_EQ(view["max_log_records"], 10000);
  EXPECT_EQ(view["speed_limit_value"], 20);
  EXPECT_FALSE(view["dont_close_if_active"]);
  EXPECT_TRUE(applied_.empty());
}

TEST_F(ConsoleOptionsTest, ThePasswordIsChangedOnlyWithTheCurrentOneAndNeverStoredAsTyped) {
  Password({{"password", kPassword}, {"repeat", kPassword}});
  ASSERT_TRUE(CheckConsolePassword(hash_, kPassword));
  EXPECT_EQ(hash_.find(kPassword), std::string::npos);
  struct Case {
    nlohmann::json body;
    const char* refusal;
  } cases[] = {
      {{{"password", "nowe"}, {"repeat", "nowe"}}, "Nieprawidłowe bieżące hasło"},
      {{{"current", "zle"}, {"clear", true}}, "Nieprawidłowe bieżące hasło"},
      {{{"current", kPassword}, {"password", "nowe"}, {"repeat", "inne"}}, "nie odpowiadają"},
      {{{"current", kPassword}, {"password", ""}, {"repeat", ""}}, "nie może być puste"},
      {{{"current", kPassword},
        {"password", std::string(261, 'a')},
        {"repeat", std::string(261, 'a')}},
       "najwyżej 260"},
  };
  for (const Case& c : cases) {
    const std::string before = hash_;
    try {
      Password(c.body);
      ADD_FAILURE() << c.body.dump();
    } catch (const EVTXBase& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    EXPECT_EQ(hash_, before);
  }
  // The limit counts characters: 260 Polish letters are 520 bytes.
  std::string polish;
  for (int i = 0; i < 260; ++i) polish += "ż";
  Password({{"current", kPassword}, {"password", polish}, {"repeat", polish}});
  EXPECT_TRUE(CheckConsolePassword(hash_, polish));
  EXPECT_THROW(
      Password({{"current", polish}, {"password", polish + "a"}, {"repeat", polish + "a"}}),
      EVTXBase);
  Password({{"current", polish}, {"password", "drugie"}, {"repeat", "drugie"}});
  EXPECT_TRUE(CheckConsolePassword(hash_, "drugie"));
  EXPECT_EQ(Password({{"current", "drugie"}, {"clear", true}})["password_set"], false);
  EXPECT_EQ(hash_, "");
}

TEST_F(ConsoleOptionsTest, WrongCurrentPasswordsLockTheAddressOutAsWrongSignInsDo) {
  Password({{"password", kPassword}, {"repeat", kPassword}});
  for (int i = 0; i < SignInGuard::kAllowedFailures; ++i)
    EXPECT_THROW(Password({{"current", "zle"}, {"clear", true}}), EVTXBase);
  try {
    Password({{"current", kPassword}, {"clear", true}});
    ADD_FAILURE() << "the right password was looked at during the pause";
  } catch (const EVTXBase& e) {
    EXPECT_NE(std::string(e.what()).find("Spróbuj ponownie za"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(CheckConsolePassword(hash_, kPassword));
}

TEST_F(ConsoleOptionsTest, ARelativeEmptyOrOverlongStoreFolderIsRefusedAndTheStoreStays) {
  std::string too_long;
  for (int i = 0; i < 50; ++i) too_long += "/" + std::string(100, 'k');
  const std::pair<std::string, const char*> cases[] = {
      {"", "musi być bezwzględna"},
      {"kopie", "musi być bezwzględna"},
      {"./kopie", "musi być bezwzględna"},
      {too_long, "dłuższa niż 4096 znaków"},
  };
  for (const auto& [typed, refusal] : cases) {
    try {
      ChangeStore(db_, {{"path", typed}}, operations_, hooks_, catalogs_);
      ADD_FAILURE() << typed;
    } catch (const EVTXBase& e) {
      EXPECT_NE(std::string(e.what()).find(refusal), std::string::npos) << e.what();
    }
    EXPECT_EQ(StoreFolder(db_), home_ / "store");
  }
}

TEST_F(ConsoleOptionsTest, ANewFolderAsksFirstAndNoLeavesTheArchivesWhereTheyAre) {
  const auto archives = SomeArchives(home_ / "store");
  nlohmann::json asked =
      ChangeStore(db_, {{"path", home_ / "nowy//"}}, operations_, hooks_, catalogs_);
  EXPECT_EQ(asked["ask"]["title"], "Aktualizacja archiwów");
  EXPECT_EQ(asked["ask"]["text"],
            "Zmieniłeś folder przechowywania archiwów z \"" + home_ / "store" + "\" na \"" +
                home_ / "nowy" + "\".\r\nCzy przenieść istniejące archiwa do nowej lokalizacji ?");
  EXPECT_EQ(StoreFolder(db_), home_ / "store");
  nlohmann::json no =
      ChangeStore(db_, {{"path", home_ / "nowy"}, {"move", false}}, operations_, hooks_, catalogs_);
  EXPECT_FALSE(no.contains("operation"));
  EXPECT_EQ(StoreFolder(db_), home_ / "nowy");
  for (const auto& [path, content] : archives) EXPECT_EQ(FileText(path), content);
  // The same folder again: nothing to ask.
  EXPECT_FALSE(
      ChangeStore(db_, {{"path", home_ / "nowy"}}, operations_, hooks_, catalogs_).contains("ask"));
}

// Where each archive is now: 1 when it is in exactly one of its two places, whole.
int PlacesHolding(const std::string& from, const std::string& to, const std::string& content) {
  const bool old_place = fs::FileExists(from), new_place = fs::FileExists(to);
  if (old_place == new_place) return old_place ? 2 : 0;
  return FileText(old_place ? from : to) == content ? 1 : -1;
}

std::string NewPlace(const std::string& path, const std::string& from, const std::string& to) {
  return to + path.substr(from.size());
}

TEST_F(ConsoleOptionsTest, YesMovesEveryStationsArchivesToTheSamePlaceUnderTheNewFolder) {
  const auto archives = SomeArchives(home_ / "store");
  nlohmann::json done = ChangeAndWait({{"path", home_ / "nowy"}, {"move", true}});
  ASSERT_TRUE(done["done"]) << done.dump();
  EXPECT_EQ(done["result"]["moved"], 4) << done.dump();
  EXPECT_EQ(done["result"]["problems"], nlohmann::json::array());
  for (const auto& [path, content] : archives) {
    EXPECT_FALSE(fs::FileExists(path));
    EXPECT_EQ(FileText(NewPlace(path, home_ / "store", home_ / "nowy")), content);
  }
  EXPECT_TRUE(fs::FileExists(home_ / "store/BIURO1.VTF/notatka.txt"));  // not an archive
  auto log = db_.Database().Connection().Prepare("SELECT NAME, TEXT FROM LOG ORDER BY rowid");
  std::vector<std::string> lines;
  while (log.Step()) lines.push_back(log.Text(0) + " " + log.Text(1));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "*SERWER* Zmiana głównego folderu przechowywania archiwów z \"" +
                           home_ / "store" + "\" na \"" + home_ / "nowy" + "\".",
                       "*POMOCNIK* Przenoszenie archiwów z \"" + home_ / "store" + "\" do \"" +
                           home_ / "nowy" + "\": przeniesiono 4, pozostało 0."}));
}

TEST_F(ConsoleOptionsTest, AMoveOntoAnExistingFileRefusesAndStopsWithEveryArchiveKept) {
  const auto archives = SomeArchives(home_ / "store");
  const std::string taken = home_ / "nowy/BIURO1.VTF/(CODZIENNA)20261202vtx213000000.zip";
  fs::ForceFolders(home_ / "nowy/BIURO1.VTF");
  WriteText(taken, "inne archiwum");
  nlohmann::json done = ChangeAndWait({{"path", home_ / "nowy"}, {"move", true}});
  EXPECT_EQ(done["result"]["moved"], 1);
  EXPECT_EQ(done["result"]["left"], 3);
  ASSERT_EQ(done["result"]["problems"].size(), 1u);
  EXPECT_NE(done["result"]["problems"][0].get<std::string>().find(
                "Nie można przenieść lub zmienić nazwy pliku"),
            std::string::npos);
  EXPECT_EQ(FileText(taken), "inne archiwum");
  for (const auto& [path, content] : archives) {
    if (NewPlace(path, home_ / "store", home_ / "nowy") == taken) continue;
    EXPECT_EQ(PlacesHolding(path, NewPlace(path, home_ / "store", home_ / "nowy"), content), 1);
  }
  EXPECT_EQ(FileText(home_ / "store/BIURO1.VTF/(CODZIENNA)20261202vtx213000000.zip"),
            archives.at(home_ / "store/BIURO1.VTF/(CODZIENNA)20261202vtx213000000.zip"));
}

TEST_F(ConsoleOptionsTest, ABusyStoreIsNotChangedAtAll) {
  const auto archives = SomeArchives(home_ / "store");
  const std::string held = home_ / "store/BIURO2.VTF/(CODZIENNA)20261201vtx213000000.zip";
  struct Case {
    std::function<std::string()> busy;
    bool read_archive;
    bool retention;
    const char* refusal;
  } cases[] = {
      {[] { return std::string("trwa archiwizacja stacji BIURO1"); }, false, false,
       "trwa archiwizacja stacji BIURO1"},
      {{}, true, false, "jest w użyciu"},
      {{}, false, true, "trwa porządkowanie archiwów"},
  };
  for (const Case& c : cases) {
    hooks_.store_busy = c.busy;
    std::optional<ArchiveRegistry::Hold> reading =
        c.read_archive ? registry_->TryRead(held) : std::nullopt;
    std::optional<InstanceLock> retention =
        c.retention ? ClaimSingleInstance(home_ / "store/BIURO2.VTF", kRetentionLockName)
                    : std::nullopt;
    try {
      ChangeStore(db_, {{"path", home_ / "nowy"}, {"move", true}}, operations_, hooks_, catalogs_);
      ADD_FAILURE() << "moved while busy: " << c.refusal;
    } catch (const EVTXBase& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    EXPECT_EQ(StoreFolder(db_), home_ / "store");
  }
  for (const auto& [path, content] : archives) EXPECT_EQ(FileText(path), content);
}

TEST_F(ConsoleOptionsTest, AnArchiveTakenDuringTheMoveStopsItWithEveryArchiveKept) {
  const auto archives = SomeArchives(home_ / "store");
  // A restore reads the second station's first archive; the move itself (without the page's
  // check before it starts) stops there.
  auto reading = registry_->TryRead(home_ / "store/BIURO2.VTF/(CODZIENNA)20261201vtx213000000.zip");
  StoreMove move{.from_root = home_ / "store", .to_root = home_ / "nowy", .archives = registry_};
  const int64_t id = operations_.Start(
      "test", "Test", [&](OperationProgress& p) { return MoveStoreArchives(move, p); })["id"];
  for (int i = 0; i < 500 && !operations_.Status(id)["done"]; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  nlohmann::json done = operations_.Status(id);
  EXPECT_EQ(done["result"]["moved"], 2);
  EXPECT_NE(done["result"]["problems"][0].get<std::string>().find("w użyciu"), std::string::npos);
  for (const auto& [path, content] : archives)
    EXPECT_EQ(PlacesHolding(path, NewPlace(path, home_ / "store", home_ / "nowy"), content), 1)
        << path;
}

TEST_F(ConsoleOptionsTest, AMoveStoppedHalfwayLeavesEveryArchiveExactlyOnceAndWhole) {
  for (bool copy : {false, true}) {
    const std::string from = home_ / (copy ? "kopia-z" : "zmiana-z");
    const std::string to = home_ / (copy ? "kopia-do" : "zmiana-do");
    const auto archives = SomeArchives(from);
    std::atomic<int64_t> id = 0;
    StoreMove move{.from_root = from,
                   .to_root = to,
                   .archives = registry_,
                   .always_copy = copy,
                   .on_moved = [&](size_t moved) {
                     if (moved == 2) operations_.Cancel(id);
                   }};
    id = operations_
             .Start("test", "Test",
                    [&](OperationProgress& p) {
                      while (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      return MoveStoreArchives(move, p);
                    })["id"]
             .get<int64_t>();
    for (int i = 0; i < 500 && !operations_.Status(id)["done"]; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nlohmann::json status = operations_.Status(id);
    EXPECT_TRUE(status["result"]["stopped"]) << status.dump();
    EXPECT_EQ(status["result"]["moved"], 2) << status.dump();
    for (const auto& [path, content] : archives) {
      const std::string there = NewPlace(path, from, to);
      EXPECT_EQ(PlacesHolding(path, there, content), 1) << path;
      EXPECT_FALSE(fs::FileExists(fs::MoveTemporaryName(there))) << there;
    }
  }
}

}  // namespace
}  // namespace vtx
