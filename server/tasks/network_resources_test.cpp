#include "server/tasks/network_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mounter_test_support.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"

namespace vtx {
namespace {

using ::testing::ElementsAre;
using testing::RecordingMounter;
using testing::TempFolder;

const TNetworkResourceList kList = {
    {"X:", "\\\\nas\\kopie", "jan", "tajne, \"hasło\"", "magazyn"},
    {"", "\\\\nas\\kopie\\dzial", "ewa", "p2", ""},
    {"F:", "ftp.example.com", "ftpuser", "fp", "ftp"},
};

TEST(NetworkResources, KindsFollowFromTheNames) {
  EXPECT_EQ(ResourceKind(kList[0]), kResourceDrive);
  EXPECT_EQ(ResourceKind(kList[1]), kResourceShare);
  EXPECT_EQ(ResourceKind(kList[2]), kResourceFtp);
}

TEST(NetworkResources, ListSurvivesTheEncipheredSettingAndADamagedOneFails) {
  TempFolder folder;
  TVTXDBAbstractionLayer db(testing::TestEnvironment(testing::NewCatalog(folder)));
  SaveNetworkResources(db, kList);
  EXPECT_EQ(LoadNetworkResources(db), kList);
  // Kept enciphered: the password is not in the catalog's row.
  auto row = db.Database().Connection().Prepare("SELECT NetworkRes FROM SETTINGS");
  ASSERT_TRUE(row.Step());
  EXPECT_EQ(row.Text(0).find("tajne"), std::string::npos);

  db.SetNetworkResources("a,b,c,d,e,f,g,h,i,j,k");
  EXPECT_THROW(
      {
        try {
          LoadNetworkResources(db);
        } catch (const EParseError& e) {
          EXPECT_STREQ(e.what(), "Nieprawidłowa liczba pól");
          throw;
        }
      },
      EParseError);
}

TEST(NetworkResources, UserNameLosesItsDomain) {
  EXPECT_EQ(CollectedUserName("BIURO\\jan"), "jan");
  EXPECT_EQ(CollectedUserName("jan"), "jan");
}

TEST(NetworkResources, PathsFindTheirResource) {
  RecordingMounter mounter;  // "X:" is /mnt/vtx/X
  struct Case {
    const char* path;
    int index;
  } cases[] = {
      {"/mnt/vtx/X", 0},
      {"/mnt/vtx/x/kopie/BIURO.VTF", 0},
      {"/mnt/vtx/XY/kopie", -1},  // another folder that only begins alike
      {"\\\\NAS\\kopie\\dzial", 1},
      {"//nas/kopie/dzial", 1},
      {"\\\\nas\\kopie\\dzial\\sub", -1},  // a subfolder of a share is not the share
      {"\\\\nas\\kopie", 0},
      {"/mnt/vtx/F/a", 2},
      {"/srv/kopie", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindResource(kList, c.path, mounter), c.index) << c.path;
}

TEST(MapLimit, APathWaitsAMinuteAndAFullTableStoresNoMore) {
  std::chrono::steady_clock::time_point now{};
  TMapLimit limit([&] { return now; });
  for (size_t i = 0; i < TMapLimit::kEntries; ++i)
    EXPECT_TRUE(limit.Admit("/p" + std::to_string(i)));
  EXPECT_FALSE(limit.Admit("/p0"));
  EXPECT_TRUE(limit.Admit("/nowa"));
  EXPECT_TRUE(limit.Admit("/nowa"));  // not stored: the table is full
  now += TMapLimit::kPause;
  EXPECT_FALSE(limit.Admit("/p1"));  // exactly a minute later: still held back
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(limit.Admit("/p1"));
}

class EnsurePath : public ::testing::Test {
 protected:
  EnsurePath() : db_(testing::TestEnvironment(testing::NewCatalog(folder_))) {
    SaveNetworkResources(db_, kList);
  }
  std::vector<std::string> Logged() {
    auto q = db_.Database().Connection().Prepare("SELECT NAME, LVL, LOGTYPE, TEXT FROM LOG");
    std::vector<std::string> rows;
    while (q.Step())
      rows.push_back(q.Text(0) + "|" + std::to_string(q.Integer(1)) + "|" +
                     std::to_string(q.Integer(2)) + "|" + q.Text(3));
    return rows;
  }

  TempFolder folder_;
  TVTXDBAbstractionLayer db_;
  RecordingMounter mounter_;
  std::chrono::steady_clock::time_point now_{};
  NetworkPaths paths_{mounter_, [this] { return now_; }};
};

TEST_F(EnsurePath, AMissingPathConnectsItsResourceOnceAMinute) {
  EXPECT_TRUE(paths_.EnsureNetworkPath("/mnt/vtx/X/kopie", db_, db_));
  now_ += std::chrono::seconds(59);
  EXPECT_FALSE(paths_.EnsureNetworkPath("/mnt/vtx/X/kopie", db_, db_));
  now_ += std::chrono::seconds(2);
  EXPECT_TRUE(paths_.EnsureNetworkPath("/mnt/vtx/X/kopie", db_, db_));
  EXPECT_THAT(mounter_.calls, ElementsAre("share X: \\\\nas\\kopie jan tajne, \"hasło\"",
                                          "share X: \\\\nas\\kopie jan tajne, \"hasło\""));
  EXPECT_THAT(Logged(), ElementsAre("*SERWER*|2000|100|Podłączanie: X: -> \\\\nas\\kopie",
                                    "*SERWER*|2000|100|Podłączanie: X: -> \\\\nas\\kopie"));
}

TEST_F(EnsurePath, ExistingOrUnknownPathsConnectNothing) {
  EXPECT_FALSE(paths_.EnsureNetworkPath(folder_.Path(), db_, db_));
  EXPECT_FALSE(paths_.EnsureNetworkPath("/srv/nie-ma-takiego", db_, db_));
  EXPECT_TRUE(mounter_.calls.empty());
  EXPECT_TRUE(Logged().empty());
}

TEST_F(EnsurePath, FailuresAreLoggedWithTheReason) {
  mounter_.answer = {13, "mount error(13): Permission denied"};
  EXPECT_FALSE(paths_.EnsureNetworkPath("/mnt/vtx/F/kopie", db_, db_));
  EXPECT_FALSE(paths_.EnsureNetworkPath("\\\\nas\\kopie\\dzial", db_, db_));
  EXPECT_THAT(mounter_.calls, ElementsAre("ftp F: ftp.example.com ftpuser fp"));
  const std::vector<std::string> logged = Logged();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[1],
            "*SERWER*|5000|100|Nie można podłączyć zasobu. mount error(13): Permission denied");
  EXPECT_THAT(logged[3], ::testing::StartsWith("*SERWER*|5000|100|Nie można podłączyć zasobu. "
                                               "Udział sieciowy bez lokalnej litery"));
}

// An unmounted mount point is a folder of the local disk: it counts as missing, and nothing
// may be written on it until its resource is connected.
TEST(NetworkPathsOnMountPoints, AnUnmountedDriveIsConnectedAndReachableOnlyOnceMounted) {
  TempFolder folder;
  TVTXDBAbstractionLayer db(testing::TestEnvironment(testing::NewCatalog(folder)));
  SaveNetworkResources(db, kList);
  RecordingMounter mounter(folder / "mnt");
  fs::ForceFolders(mounter.MountPoint("X:") + "/kopie");  // there, but not mounted
  std::chrono::steady_clock::time_point now{};
  NetworkPaths paths(mounter, [&] { return now; });

  mounter.answer = {13, "odmowa"};
  EXPECT_FALSE(paths.Reachable(mounter.MountPoint("X:") + "/kopie", db, db));
  EXPECT_EQ(mounter.calls.size(), 1u);
  EXPECT_TRUE(paths.Reachable(folder.Path(), db, db));  // on no resource's drive

  now += std::chrono::minutes(2);
  mounter.answer = {};
  EXPECT_TRUE(paths.Reachable(mounter.MountPoint("X:") + "/kopie", db, db));
  EXPECT_EQ(mounter.calls.size(), 2u);
  // Mounted now: an existing folder needs no connection.
  now += std::chrono::minutes(2);
  EXPECT_FALSE(paths.EnsureNetworkPath(mounter.MountPoint("X:") + "/kopie", db, db));
  EXPECT_EQ(mounter.calls.size(), 2u);
}

}  // namespace
}  // namespace vtx
