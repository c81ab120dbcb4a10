// The server's controller in this process with a real worker: its store on a network drive
// that a mounter of the test connects, the folder replication after each backup, and
// "Replikuj teraz" and its cancel from vtxtool through the administration channel.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "platform/host_events.h"
#include "platform/mounter.h"
#include "server/app/server_controller.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/tasks/network_resources.h"
#include "tests/in_process_server_test_support.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::InProcessServer;

using testing::ProgramResult;
using testing::RunProgram;
using testing::TempFolder;
using testing::WaitFor;
using namespace std::chrono_literals;

constexpr char kStation[] = "REPLIKA1";
constexpr char kHdd[] = "*REPLIKATOR_HDD*";
constexpr int64_t kKindResult = 1500;
constexpr auto kJobWait = 120s;

// Drive "X:" mounts (its folder appears, as a share would); every other drive fails, as an
// unreachable share does. Requests come from job threads.
class TestMounter : public Mounter {
 public:
  explicit TestMounter(std::string root) : root_(std::move(root)) {}
  std::string MountPoint(std::string_view drive) const override {
    return root_ + "/" + std::string(drive.substr(0, 1));
  }
  MountResult MapDrive(std::string_view drive, std::string_view, std::string_view,
                       std::string_view) override {
    std::lock_guard guard(lock_);
    requests_.push_back(std::string(drive));
    if (drive != "X:") return {112, "mount error(112): Host is down"};
    fs::ForceFolders(MountPoint(drive));
    mounted_.insert("X");
    return {};
  }
  MountResult MapFtp(const FtpDrive& ftp) override { return MapDrive(ftp.drive, "", "", ""); }
  bool Mounted(std::string_view drive) const override {
    std::lock_guard guard(lock_);
    return mounted_.count(std::string(drive.substr(0, 1))) > 0;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  std::string root_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::set<std::string> mounted_;
};

class ReplicationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& program : {testing::kWorkerProgram, testing::kToolProgram})
      ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing: build it first";
    WriteSource("a.txt", "pierwszy plik\n");
    ProgramResult added = Tool({"station", "add", kStation, "--include", Source(), "--task",
                                "DZIENNA", "--at", testing::HourAgo(), "--type", "1"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    {
      TVTXDBAbstractionLayer db(testing::TestEnvironment(home_.Path()));
      // The store lies on drive Y:, which cannot be connected, until the test moves it.
      db.SetDestationFolder(Drive("Y") + "/archiwa");
      SaveNetworkResources(db, {{"X:", "\\\\nas\\kopie", "jan", "tajne", ""},
                                {"Y:", "\\\\wylaczony\\kopie", "jan", "tajne", ""}});
      ReplicationSettings r;
      r.mode = 1;  // after each backup
      r.target = Replica();
      db.SetReplication(ReplicationKind::kRemote, r);
    }
    fs::ForceFolders(Drive("Y"));  // the mount point of Y: is there, nothing is mounted on it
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
  std::string Drive(const std::string& letter) const { return data_ / ("mnt/" + letter); }
  std::string Source() const { return data_ / "zrodlo"; }
  std::string Replica() const { return data_ / "replika"; }
  std::string StationFolder(const std::string& root) const {
    return root + "/" + kStation + ".VTF";
  }
  void WriteSource(const std::string& name, const std::string& text) const {
    fs::ForceFolders(Source());
    testing::WriteText(Source() + "/" + name, text);
  }
  size_t Results() const {
    size_t n = 0;
    for (const auto& row : home_.Entries())
      if (row.name == kStation && row.kind == kKindResult) ++n;
    return n;
  }
  size_t Count(const std::string& name, const std::string& text) const {
    return home_.CountLog(name, text);
  }
  // The archives of a station folder, by name, with their bytes.
  std::map<std::string, std::string> Archives(const std::string& folder) const {
    std::map<std::string, std::string> found;
    if (!fs::FolderExists(folder)) return found;
    for (const auto& entry : fs::ListFolder(folder, "*.zip"))
      found[entry.name] = testing::FileText(folder + "/" + entry.name);
    return found;
  }
  void Backup() {
    const size_t results = Results() + 1;
    ProgramResult started = Tool({"server", "backup", kStation, "DZIENNA"});
    ASSERT_EQ(started.exit_code, 0) << started.output;
    ASSERT_TRUE(WaitFor([&] { return Results() >= results; }, kJobWait)) << LogText();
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
  std::shared_ptr<TestMounter> mounter_ = std::make_shared<TestMounter>(data_ / "mnt");
  testing::WorkerHome worker_home_{home_.Port(), kStation};
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<testing::ProgramProcess> worker_;
};

TEST_F(ReplicationEndToEnd, TheStoreOnANetworkDriveIsConnectedAndMirroredAfterEachBackup) {
  // Y: cannot be connected: nothing is made on its bare mount point, the job fails.
  ProgramResult started = Tool({"server", "backup", kStation, "DZIENNA"});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  const std::string y_folder = StationFolder(Drive("Y") + "/archiwa");
  ASSERT_TRUE(home_.WaitForLog(
      kStation, "Nie można przeprowadzić archiwizacji. Nie można utworzyć katalogu docelowego " +
                    y_folder + "."))
      << LogText();
  EXPECT_TRUE(fs::ListFolder(Drive("Y")).empty());
  EXPECT_EQ(Count("*SERWER*", "Nie można podłączyć zasobu. mount error(112): Host is down"), 1u)
      << LogText();

  // On X: the first try connects the drive, and the replica follows the store.
  const std::string store = Drive("X") + "/archiwa";
  {
    TVTXDBAbstractionLayer db(testing::TestEnvironment(home_.Path()));
    db.SetDestationFolder(store);
  }
  Backup();
  ASSERT_TRUE(home_.WaitForLog(kHdd, "Replikacja zadania REPLIKA1 DZIENNA zakończona."))
      << LogText();
  EXPECT_EQ(Count("*SERWER*", "Podłączanie: X: -> \\\\nas\\kopie"), 1u) << LogText();
  const auto first = Archives(StationFolder(store));
  ASSERT_EQ(first.size(), 1u) << LogText();
  EXPECT_EQ(Archives(StationFolder(Replica())), first);

  WriteSource("b.txt", "drugi plik\n");
  Backup();
  ASSERT_TRUE(home_.WaitForLog(kHdd, "Replikacja zadania REPLIKA1 DZIENNA zakończona.", 2))
      << LogText();
  EXPECT_EQ(Archives(StationFolder(Replica())), Archives(StationFolder(store)));
  EXPECT_EQ(Archives(StationFolder(store)).size(), 2u);

  // "Replikuj teraz" after an archive left the store: the replica loses it as well.
  fs::DeleteFile(StationFolder(store) + "/" + first.begin()->first);
  ProgramResult now = Tool({"replicate", "now"});
  ASSERT_EQ(now.exit_code, 0) << now.output;
  ASSERT_TRUE(home_.WaitForLog(kHdd, "Replikacja zakończona.")) << LogText();
  EXPECT_EQ(Archives(StationFolder(Replica())), Archives(StationFolder(store)));
  EXPECT_EQ(Count(kHdd, "Usuwanie: " + StationFolder(Replica()) + "/" + first.begin()->first), 1u)
      << LogText();

  ProgramResult cancelled = Tool({"replicate", "cancel"});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.output;
  ProgramResult wrong = Tool({"replicate", "now", "--kind", "9"});
  EXPECT_NE(wrong.exit_code, 0);
}

}  // namespace
}  // namespace vtx
