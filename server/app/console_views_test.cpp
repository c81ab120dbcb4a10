#include "server/app/console_views.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/catalog_test_support.h"
#include "server/catalog/catalog_views.h"
#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

TaskDeclaration OnDemandTask(std::string name, std::string folder) {
  TaskDeclaration task;
  task.task_name = std::move(name);
  task.includes = {std::move(folder)};
  return task;
}

class ConsoleViewsTest : public ::testing::Test {
 protected:
  TempFolder home_;
  CatalogEnvironment env_ = vtx::testing::TestEnvironment(vtx::testing::NewCatalog(home_));
  TVTXDBAbstractionLayer db_{env_};
};

TEST_F(ConsoleViewsTest, StationsComeWithTheirTasksAndWithoutTemplates) {
  CatalogAdmin admin(env_);
  admin.DeclareStationTask("BIURO1", OnDemandTask("CODZIENNA", "/home"));
  admin.DeclareStationTask("BIURO1", OnDemandTask("TYGODNIOWA", "/etc"));
  TWorkerPeerList peers;
  TWarList warnings;
  warnings.Add("BIURO1");
  nlohmann::json view = StationsView(db_, peers, warnings)["stations"];
  ASSERT_EQ(view.size(), 1u) << view.dump();
  EXPECT_EQ(view[0]["station"], "BIURO1");
  EXPECT_EQ(view[0]["caption"], "Brak połączenia");
  EXPECT_EQ(view[0]["status"], kWarningMark);
  ASSERT_EQ(view[0]["tasks"].size(), 2u);
  EXPECT_EQ(view[0]["tasks"][0]["task"], "CODZIENNA");
  EXPECT_EQ(view[0]["tasks"][0]["delta_text"], "---");
  EXPECT_EQ(view[0]["tasks"][0]["next_term"], "---");
  EXPECT_EQ(view[0]["tasks"][0]["schedule"], "Na żądanie");
}

TEST(ConsoleWorkersView, TheAddressSortsInItsHexFormAndShowsInDecimal) {
  struct Case {
    const char* ip;
    const char* sort_form;
    const char* shown;
  } cases[] = {
      {"192.168.1.2", "$C0.$A8.$01.$02", "192.168.1.2"},
      {"10.0.0.17", "$0A.$00.$00.$11", "10.0.0.17"},
      {"::ffff:127.0.0.1", "$7F.$00.$00.$01", "127.0.0.1"},
      {"", "$FF.$FF.$FF.$FF", "255.255.255.255"},
      {"256.1.1.1", "$FF.$FF.$FF.$FF", "255.255.255.255"},
      {"1.2.3", "$FF.$FF.$FF.$FF", "255.255.255.255"},
      {"1.2.3.4.5", "$FF.$FF.$FF.$FF", "255.255.255.255"},
      {"stacja", "$FF.$FF.$FF.$FF", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IpSortForm(c.ip), c.sort_form) << c.ip;
    EXPECT_EQ(IpShownForm(IpSortForm(c.ip)), c.shown) << c.ip;
  }
  // Sorted as text, the hex forms come in the addresses' order (decimal text would not).
  EXPECT_LT(IpSortForm("10.0.0.9"), IpSortForm("10.0.0.10"));
}

// Ten one-second slots, their sum divided by 9 (not 10), then by 1024, times 8, in whole
// numbers; a slot older than ten ticks is gone.
TEST(ConsoleWorkersView, TheReadRateCountsTheLastTenTicks) {
  testing::FakeCatalogStore store;
  TWorkerPeerList peers;
  auto peer = TWorkerPeer::Create(peers, {"10.0.0.17", "1.0", "PC1"},
                                  std::make_shared<testing::RecordingConnection>(),
                                  testing::FakeCatalogs(store));
  WorkerReadRates rates;
  peer->AddBytesReceived(9 * 1024 * 100);
  rates.Tick(peers);
  EXPECT_EQ(rates.KilobitsPerSecond(peer->Id()), 800);
  peer->AddBytesReceived(9 * 1024 - 1);  // the fraction is dropped at each division
  rates.Tick(peers);
  EXPECT_EQ(rates.KilobitsPerSecond(peer->Id()), 800);
  for (int i = 0; i < 9; ++i) rates.Tick(peers);
  EXPECT_EQ(rates.KilobitsPerSecond(peer->Id()), 0);  // the first slot was overwritten
  peer->AddBytesReceived(9 * 1024 * 3);
  rates.Tick(peers);
  EXPECT_EQ(rates.KilobitsPerSecond(peer->Id()), 24);

  nlohmann::json row = WorkersView(peers, rates)["workers"][0];
  EXPECT_EQ(row["ip"], "10.0.0.17");
  EXPECT_EQ(row["ip_sort"], "$0A.$00.$00.$11");
  EXPECT_EQ(row["read_text"], "24 kb/s");
}

TEST(ConsoleWorkersView, TheReadRateIsGroupedByThousands) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 kb/s"}, {999, "999 kb/s"}, {1000, "1 000 kb/s"}, {1234567, "1 234 567 kb/s"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(ReadRateText(rate), text);
}

}  // namespace
}  // namespace vtx
