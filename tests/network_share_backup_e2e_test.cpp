// A backup into a store on a network drive that the server connects by itself: the share of a
// private smbd on 127.0.0.1, mounted by the machine's mounter, with a real worker.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/host_events.h"
#include "platform/mounter.h"
#include "server/app/server_controller.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/tasks/network_resources.h"
#include "tests/in_process_server_test_support.h"
#include "tests/network_share_test_support.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::InProcessServer;
using testing::ProgramResult;
using testing::RunProgram;
using testing::TempFolder;
using namespace std::chrono_literals;

constexpr char kStation[] = "SIECIOWA";
constexpr char kPassword[] = "kopie na udziale";
constexpr int64_t kKindResult = 1500;
constexpr auto kJobWait = 60s;

class BackupOnShare : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::FuseMountUnavailable();
    if (why.empty()) why = testing::SmbServer::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const std::string& program : {testing::kWorkerProgram, testing::kToolProgram})
      ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing: build it first";
    fs::ForceFolders(data_ / "served");
    smb_ = std::make_unique<testing::SmbServer>(data_, data_ / "served", testing::ThisUser(),
                                                kPassword);
    ASSERT_EQ(smb_->Error(), "");
    fs::ForceFolders(data_ / "zrodlo");
    testing::WriteText(data_ / "zrodlo/umowa.txt", "umowa z klientem\n");
    ProgramResult added = Tool({"station", "add", kStation, "--include", data_ / "zrodlo", "--task",
                                "DZIENNA", "--at", testing::HourAgo(), "--type", "1"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    {
      TVTXDBAbstractionLayer db(testing::TestEnvironment(home_.Path()));
      db.SetDestationFolder(mounter_->MountPoint("X:") + "/archiwa");
      SaveNetworkResources(db, {{"X:", "\\\\127.0.0.1:" + std::to_string(smb_->Port()) + "\\dane",
                                 testing::ThisUser(), kPassword, "magazyn"}});
    }
    server_ = std::make_unique<InProcessServer>(home_.Path(), home_.Port(), mounter_);
    ASSERT_TRUE(server_->Running());
    worker_ = worker_home_.Start();
    ASSERT_TRUE(home_.WaitForLog(kStation, "Nawiązano połączenie.")) << LogText();
  }
  void TearDown() override {
    if (worker_) worker_->Stop();
    server_.reset();
  }

  ProgramResult Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--catalog", home_.Path()});
    return RunProgram(testing::kToolProgram, arguments);
  }
  size_t Results() const {
    size_t n = 0;
    for (const auto& row : home_.Entries())
      if (row.name == kStation && row.kind == kKindResult) ++n;
    return n;
  }
  std::string LogText() const {
    std::string text;
    for (const auto& row : home_.Entries())
      text +=
          row.name + " [" + row.task + "] " + std::to_string(row.level) + ": " + row.text + "\n";
    return text;
  }

  testing::ServerHome home_;
  TempFolder data_;
  std::unique_ptr<testing::SmbServer> smb_;
  std::shared_ptr<SystemMounter> mounter_ = std::make_shared<SystemMounter>(data_ / "mnt");
  testing::DriveGuard guard_{*mounter_, "X:"};
  testing::WorkerHome worker_home_{home_.Port(), kStation};
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<testing::ProgramProcess> worker_;
};

TEST_F(BackupOnShare, TheArchiveLandsOnTheShareThatTheServerConnected) {
  ProgramResult started = Tool({"server", "backup", kStation, "DZIENNA"});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(testing::WaitFor([&] { return Results() >= 1; }, kJobWait)) << LogText();
  EXPECT_EQ(home_.CountLog("*SERWER*", "Podłączanie: X: -> \\\\127.0.0.1:" +
                                           std::to_string(smb_->Port()) + "\\dane"),
            1u)
      << LogText();
  ASSERT_TRUE(mounter_->Mounted("X:"));

  const std::string served = data_ / ("served/archiwa/" + std::string(kStation) + ".VTF");
  ASSERT_TRUE(fs::FolderExists(served)) << LogText();
  std::vector<fs::FolderEntry> archives = fs::ListFolder(served, "*.zip");
  ASSERT_EQ(archives.size(), 1u) << LogText();
  CapturedRun listed = RunCaptured(std::string(testing::kDebianPython) + " -m zipfile -l " +
                                       ShellQuote(served + "/" + archives[0].name),
                                   10000);
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find("umowa.txt"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace vtx
