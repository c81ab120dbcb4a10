// Retention behind the real VTXServer: each backup of a task that keeps rotating copies, made
// by the real VTXWorker, is followed by retention on the server's own thread, which leaves the
// task's newest archives and reports what it deleted under "*POMOCNIK*".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/archive/archive_store.h"
#include "server/catalog/sqlite.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::HourAgo;
using testing::ProgramResult;
using testing::RunProgram;
using testing::ServerHome;
using testing::TempFolder;
using testing::WaitFor;
using testing::WorkerHome;

constexpr char kStation[] = "STACJA-ROTACJA";
constexpr char kTask[] = "ROTACJA";

class RetentionServerEndToEnd : public ::testing::Test {
 protected:
  ProgramResult Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--catalog", home_.Path()});
    return RunProgram(testing::kToolProgram, arguments);
  }
  std::string StationFolder() const { return home_ / "archiwa" + "/" + kStation + ".VTF"; }
  std::vector<std::string> Archives() const {
    std::vector<std::string> out;
    ListArchives(StationFolder(), ArchiveMask(kTask), &out, true);
    return out;
  }
  size_t Count(const std::string& name, const std::string& text) const {
    return home_.CountLog(name, text);
  }
  void SetTaskValue(const std::string& column, int64_t value) {
    sql::Database db(home_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("UPDATE Tasks SET " + sql::QuoteIdentifier(column) +
                          " = ? WHERE StationName = ? AND TaskName = ?");
    row.BindAll(value, std::string(kStation), std::string(kTask));
    row.Run();
  }

  ServerHome home_;
  TempFolder data_;
};

TEST_F(RetentionServerEndToEnd, EachBackupOfARotatingTaskIsFollowedByRetention) {
  const std::string source = data_ / "zrodlo";
  fs::ForceFolders(source);
  std::ofstream(source + "/a.txt") << "dane stacji\n";
  ASSERT_EQ(Tool({"store", "set", home_ / "archiwa"}).exit_code, 0);
  ProgramResult added = Tool({"station", "add", kStation, "--include", source, "--task", kTask,
                              "--at", HourAgo(), "--type", "1"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  SetTaskValue("RotationBackup", 1);
  auto server = home_.Start();
  WorkerHome worker_home(home_.Port(), kStation);
  auto worker = worker_home.Start();
  ASSERT_TRUE(home_.WaitForLog(kStation, "Nawiązano połączenie.")) << server->Output();

  const std::string folder = StationFolder();
  const std::string ended = "Zwalnianie miejsca na dysku (" + folder + ") zakończone.";
  std::vector<std::string> made;
  for (size_t backup = 1; backup <= 2; ++backup) {
    ProgramResult started = Tool({"server", "backup", kStation, kTask});
    ASSERT_EQ(started.exit_code, 0) << started.output;
    ASSERT_TRUE(WaitFor([&] { return Count("*POMOCNIK*", ended) >= backup; })) << server->Output();
    std::vector<std::string> now = Archives();
    ASSERT_EQ(now.size(), 1u);
    made.push_back(now.back());
  }
  ASSERT_NE(made[0], made[1]);
  EXPECT_EQ(Count("*POMOCNIK*", "Zwalnianie miejsca na dysku (" + folder + ")..."), 2u);
  const std::string first = made[0].substr(made[0].rfind('/') + 1);
  EXPECT_EQ(Count("*POMOCNIK*", "Usunięto plik: " + first + "."), 1u);
  worker->Stop();
  server->Stop();
}

}  // namespace
}  // namespace vtx
