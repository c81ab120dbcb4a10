// Folder listings and restored files between the server's connection handling and the real
// VTXWorker program over 127.0.0.1.
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "server/net/connection_context.h"
#include "server/net/folder_listing_request.h"
#include "server/net/net_test_support.h"
#include "server/net/restore_sender.h"
#include "server/net/tcp_server.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

// These tests connect a real worker program to a server in the test process, then ask it for
// folder listings and send it a file. SetUp writes the ini, starts the worker and waits until
// peers_ shows the station, so a test body can begin with its request. The worker runs on the same
// machine, so the tests prepare and check its files directly in disk_.
constexpr char kStation[] = "STACJA-ODZYSK";
const std::string kWorkerProgram = std::string(VTX_BIN_DIR) + "/VTXWorker";

class RestoreAndListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kWorkerProgram.c_str(), X_OK), 0) << kWorkerProgram << " is missing";
    TSettings settings;
    settings.TIMESYNC = false;
    settings.Worker.RECONNECTINTERVAL = 200;
    store_.AddStation(kStation, settings);
    server_.Start("127.0.0.1", 0);
    // The ini needs the port chosen by Start, and the worker needs the finished ini, so the order
    // is server, ini, program.
    IniFile ini(home_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteInteger("CONNECTION", "PORT", server_.Port());
    ini.WriteString("CONNECTION", "VIRTUALNAME", kStation);
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 200);
    worker_ = std::make_unique<testing::ProgramProcess>(
        kWorkerProgram, std::vector<std::string>{},
        std::vector<std::string>{"VTX_WORKER_HOME=" + home_.Path()}, home_ / "worker.out");
    ASSERT_TRUE(worker_->Started());
    // At most 1500 pauses of 10 ms, about 15 s, for the worker to connect and register under its
    // name.
    for (int i = 0; i < 1500 && !peers_.IsConnected(kStation); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(peers_.IsConnected(kStation)) << worker_->Output();
  }
  void TearDown() override {
    // The program is stopped while its server still runs, and only then is the server stopped.
    worker_.reset();
    server_.Stop();
  }

  testing::FakeCatalogStore store_;
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  TTransfCounter counter_{250, 10};
  ConnectionServices services_{
      .peers = peers_,
      .bus = bus_,
      .counter = counter_,
      .catalogs = testing::FakeCatalogs(store_),
      .log_unregistered = [](const std::string&, int32_t, const std::string&) {},
      .report_lost_event = {},
      .offer_upgrade = {},
      .routes = {},
      .application_mode = true,
      .max_packet_size = 4 << 20,
  };
  TcpServer server_{ConnectionHandler(services_)};
  testing::TempFolder home_;
  // Kept apart from home_, so the worker's own ini and output file cannot turn up in a listing.
  // Both folders are declared before worker_ and therefore outlive the program.
  testing::TempFolder disk_;
  std::unique_ptr<testing::ProgramProcess> worker_;
};

TEST_F(RestoreAndListingTest, TwoListingsAskedAtOnceEachReachTheirAsker) {
  ASSERT_TRUE(fs::CreateFolder(disk_ / "a"));
  ASSERT_TRUE(fs::CreateFolder(disk_ / "b"));
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(fs::ReplaceFileContents(disk_ / ("a/plik-a" + std::to_string(i) + ".txt"), "a"));
  ASSERT_TRUE(fs::ReplaceFileContents(disk_ / "b/jedyny-b.dat", "bb"));
  auto ask = [&](const std::string& folder) {
    // std::launch::async gives each request its own thread, so the two can be under way together;
    // a deferred call would run only at get(), one after the other. The folder is captured by
    // value because the parameter is gone once the lambda returns.
    return std::async(std::launch::async, [&, folder] {
      return RequestFolderListing(peers_, kStation, folder, 30s, {});
    });
  };
  auto first = ask(disk_ / "a");
  auto second = ask(disk_ / "b");
  RemoteListing a = first.get();
  RemoteListing b = second.get();
  ASSERT_EQ(a.error, "") << worker_->Output();
  ASSERT_EQ(b.error, "") << worker_->Output();
  // The two folders differ in file names and in count, 50 against 1, so answers that were swapped
  // or mixed would show in these checks.
  EXPECT_EQ(a.entries.size(), 50u);
  for (const ListingEntry& e : a.entries) EXPECT_EQ(e.name.rfind("plik-a", 0), 0u) << e.name;
  ASSERT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.entries[0].name, "jedyny-b");
  EXPECT_EQ(b.entries[0].extension, "dat");
  // The file holds "bb", two bytes, and the size comes back as text.
  EXPECT_EQ(b.entries[0].info, "2");
}

TEST_F(RestoreAndListingTest, ASentFileIsWrittenWithTheSameBytes) {
  // The length is 2.5 times 1,048,576 plus 17 bytes, so the end of the file does not fall on a
  // round block.
  std::string bytes(2'621'440 + 17, '\0');
  // The i / 1000 term keeps the pattern from simply repeating every 256 bytes: at i = 1000 the sum
  // is 7001 and the byte is 89, where i * 7 alone would give 88. Pieces that are lost or out of
  // order therefore change the content.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
  const std::string source = disk_ / "zrodlo.bin";
  ASSERT_TRUE(fs::ReplaceFileContents(source, bytes));
  ASSERT_TRUE(fs::ReplaceFileContents(disk_ / "cel.bin", "stara zawartość"));
  const std::string target = disk_ / "cel.bin";
  SendFileToStation(peers_, kStation, source, target, kRestoreOverwrite, {});
  // The old content stays until the last piece has come, then the new one replaces it whole.
  for (int i = 0; i < 3000 && fs::ReadSmallFile(target) != bytes; ++i)
    std::this_thread::sleep_for(10ms);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary strings of 2.6 million
  // bytes each.
  EXPECT_TRUE(fs::ReadSmallFile(target) == bytes) << worker_->Output();
}

TEST_F(RestoreAndListingTest, AStationThatIsNotConnectedGetsNoListing) {
  // A missing connection is reported in the error field and not by an exception, so callers have
  // to check it before using the entries.
  EXPECT_EQ(RequestFolderListing(peers_, "INNA-STACJA", "/", 1s, {}).error, "Brak połączenia.");
}

}  // namespace
}  // namespace vtx
