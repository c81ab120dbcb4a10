/*
 * Pins down how the command-line words and the ini values are read, above all what happens to
 * unusable ones. The ini tests keep one ServerIni and rewrite the file beneath it, so they also
 * show that a getter sees the file as it is now and not as it was at construction.
 */
#include "server/app/server_setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

TEST(ServerSwitches, EveryWordOfTheCommandLine) {
  auto parse = [](std::vector<std::string> words) {
    return ParseServerSwitches(systemd::CommandSwitches(std::move(words)));
  };
  // Mixes the two prefixes, the bare word and upper and lower case, so that one parse covers the
  // accepted spellings.
  ServerSwitches all = parse({"-INSTALL", "/uninstall", "Silent", "-force", "/START", "stop",
                              "-service", "NEWVER", "/RepairDB", "-compactdb"});
  EXPECT_TRUE(all.install && all.uninstall && all.silent && all.force && all.start && all.stop &&
              all.service && all.new_version && all.repair_db && all.compact_db);
  EXPECT_FALSE(all.ApplicationMode());
  // A double dash, a prefix of other letters and a shortened word must not match: a switch is
  // compared as a whole word.
  ServerSwitches none = parse({"--install", "xSERVICE", "REPAIR"});
  EXPECT_FALSE(none.install || none.service || none.repair_db);
  EXPECT_TRUE(none.ApplicationMode());
}

TEST(ServerIni, ListenSettingsWithTheirDefaults) {
  testing::TempFolder home;
  ServerIni ini(home.Path());
  // No file exists yet, so these are the defaults.
  EXPECT_EQ(ini.ListenAddress(), "");
  EXPECT_EQ(ini.ListenPort(), 4531);
  // The section and keys differ in case from the names in the code and one has spaces around "=";
  // both must still be found. The temporary stream closes at the end of the statement, so the text
  // is on disk before the next read.
  std::ofstream(home / "VTXServer.ini") << "[SERVER]\nlistenaddress = 127.0.0.1\nPORT=4600\n";
  EXPECT_EQ(ini.ListenAddress(), "127.0.0.1");
  EXPECT_EQ(ini.ListenPort(), 4600);
  // Opening the stream again empties the file, so the earlier keys are gone. The port is above
  // 65535 and the packet size far below an archive piece, so both fall back.
  std::ofstream(home / "VTXServer.ini") << "[Server]\nPort=70000\nMaxPacketSize=3\n";
  EXPECT_EQ(ini.ListenPort(), 4531);
  EXPECT_EQ(ini.MaxPacketSize(), 64 * 1024 * 1024);
  std::ofstream(home / "VTXServer.ini") << "[Server]\nMaxPacketSize=1048576\n";
  EXPECT_EQ(ini.MaxPacketSize(), 64 * 1024 * 1024) << "too small for an archive piece";
  std::ofstream(home / "VTXServer.ini") << "[Server]\nMaxPacketSize=33554432\n";
  EXPECT_EQ(ini.MaxPacketSize(), 32 * 1024 * 1024);
}

TEST(ServerIni, ConnectionLimitsWithTheirDefaults) {
  testing::TempFolder home;
  ServerIni ini(home.Path());
  EXPECT_EQ(ini.MaxConnections(), 2000u);
  EXPECT_EQ(ini.MaxUnregisteredConnections(), 64u);
  EXPECT_EQ(ini.RegistrationTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(ini.PacketTimeout(), std::chrono::seconds(60));
  std::ofstream(home / "VTXServer.ini")
      << "[Server]\nMaxConnections=300\nMaxUnregisteredConnections=8\nRegistrationTimeout=3\n"
         "PacketTimeout=20\n";
  EXPECT_EQ(ini.MaxConnections(), 300u);
  EXPECT_EQ(ini.MaxUnregisteredConnections(), 8u);
  EXPECT_EQ(ini.RegistrationTimeout(), std::chrono::seconds(3));
  EXPECT_EQ(ini.PacketTimeout(), std::chrono::seconds(20));
  // Zero and negative values, two of each, must bring back the defaults and not the values read
  // before.
  std::ofstream(home / "VTXServer.ini")
      << "[Server]\nMaxConnections=0\nMaxUnregisteredConnections=-1\nRegistrationTimeout=0\n"
         "PacketTimeout=-5\n";
  EXPECT_EQ(ini.MaxConnections(), 2000u) << "a server that takes no worker is no server";
  EXPECT_EQ(ini.MaxUnregisteredConnections(), 64u);
  EXPECT_EQ(ini.RegistrationTimeout(), std::chrono::seconds(10));
  EXPECT_EQ(ini.PacketTimeout(), std::chrono::seconds(60));
}

TEST(ServerIni, MaxArchiveSizeWithinWhatTheStoreTakes) {
  testing::TempFolder home;
  ServerIni ini(home.Path());
  // Without a file the limit is 1 TiB, written here as 2 to the power of 40.
  EXPECT_EQ(ini.MaxArchiveSize(), int64_t{1} << 40);
  struct Case {
    std::string value;
    int64_t size;
  } cases[] = {{"536870912000", 536870912000}, {" 1048576 ", 1048576},
               {"0", int64_t{1} << 40},        {"-5", int64_t{1} << 40},
               {"500GB", int64_t{1} << 40},    {"2199023255552", int64_t{1} << 40}};
  // The cases cover a plain size, spaces around it, zero, a negative number, a unit suffix and 2
  // TiB, which is cut to the maximum.
  for (const Case& c : cases) {
    std::ofstream(home / "VTXServer.ini") << "[Server]\nMaxArchiveSize=" << c.value << "\n";
    EXPECT_EQ(ini.MaxArchiveSize(), c.size) << c.value;
  }
}

}  // namespace
}  // namespace vtx
