// Network drives against real servers on 127.0.0.1: a share of a private smbd and an FTP site,
// connected through the machine's mounter at a mount root in a temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mounter.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/tasks/network_resources.h"
#include "tests/network_share_test_support.h"

namespace vtx {
namespace {

using testing::FileText;
using ::testing::IsEmpty;
using testing::TempFolder;
using testing::WriteText;

constexpr char kPassword[] = "ta jne#7";

class NetworkDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = testing::FuseMountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    fs::ForceFolders(served_);
  }

  // Writes through the drive, sees the file in the served folder, and disconnects.
  void WriteThroughAndDisconnect(const std::string& drive) {
    ASSERT_TRUE(mounter_.Mounted(drive));
    const std::string point = mounter_.MountPoint(drive);
    WriteText(point + "/raport.txt", "zawartość raportu\n");
    EXPECT_EQ(FileText(served_ + "/raport.txt"), "zawartość raportu\n");
    EXPECT_THAT(testing::CommandLinesHolding(kPassword), IsEmpty());

    EXPECT_EQ(mounter_.Unmap(drive).code, 0);
    EXPECT_FALSE(mounter_.Mounted(drive));
    // The program that served the mount ends with it.
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::CommandLinesHolding(point).empty(); }))
        << testing::CommandLinesHolding(point)[0];
  }

  TempFolder temp_;
  std::string served_ = temp_ / "served";
  SystemMounter mounter_{temp_ / "mnt"};
};

TEST_F(NetworkDrive, ShareWithALoginTakesWritesUntilItIsDisconnected) {
  std::string why = testing::SmbServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  testing::SmbServer server(temp_, served_, testing::ThisUser(), kPassword);
  ASSERT_EQ(server.Error(), "");
  testing::DriveGuard guard(mounter_, "S:");
  const std::string share = "\\\\127.0.0.1:" + std::to_string(server.Port()) + "\\dane";

  MountResult result = mounter_.MapDrive("S:", share, testing::ThisUser(), kPassword);
  ASSERT_EQ(result.code, 0) << result.text;
  EXPECT_EQ(mounter_.MapDrive("s:", share, testing::ThisUser(), kPassword).code,
            0);  // already there
  WriteThroughAndDisconnect("S:");
}

TEST_F(NetworkDrive, FtpSiteWithALoginTakesWritesAndAWrongPasswordIsRefused) {
  std::string why = testing::FtpServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  testing::FtpServer server(temp_, served_, "jan", kPassword);
  ASSERT_EQ(server.Error(), "");
  testing::DriveGuard guard(mounter_, "F:");
  testing::DriveGuard wrong_guard(mounter_, "G:");
  const std::string site = "127.0.0.1:" + std::to_string(server.Port());

  MountResult refused = mounter_.MapFtp({"G:", site, "zle-haslo", "jan"});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.text, ::testing::HasSubstr("530"));
  EXPECT_FALSE(mounter_.Mounted("G:"));

  // What lies in the bare mount point is covered, as by any mount.
  fs::ForceFolders(mounter_.MountPoint("F:"));
  WriteText(mounter_.MountPoint("F:") + "/lokalny.txt", "na dysku lokalnym\n");
  MountResult result = mounter_.MapFtp({"F:", site, kPassword, "jan"});
  ASSERT_EQ(result.code, 0) << result.text;
  WriteThroughAndDisconnect("F:");
}

// The server connects a drive of its resource list by itself when a path on it is missing.
TEST_F(NetworkDrive, MissingPathOnAnFtpDriveOfTheResourceListConnectsIt) {
  std::string why = testing::FtpServer::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  testing::FtpServer server(temp_, served_, "jan", kPassword);
  ASSERT_EQ(server.Error(), "");
  fs::ForceFolders(served_ + "/kopie");
  TVTXDBAbstractionLayer db(testing::TestEnvironment(testing::NewCatalog(temp_)));
  SaveNetworkResources(
      db, {{"K:", "127.0.0.1:" + std::to_string(server.Port()), "jan", kPassword, "kopie"}});
  testing::DriveGuard guard(mounter_, "K:");
  NetworkPaths paths(mounter_);
  const std::string path = mounter_.MountPoint("K:") + "/kopie";

  EXPECT_TRUE(paths.Reachable(path, db, db));
  ASSERT_TRUE(mounter_.Mounted("K:"));
  WriteText(path + "/BIURO.txt", "kopia\n");
  EXPECT_EQ(FileText(served_ + "/kopie/BIURO.txt"), "kopia\n");
}

}  // namespace
}  // namespace vtx
