/*
 * Runs IsStationArchivePath for station PC1 over a table of accepted and refused paths. The
 * refused rows spoil one part or another of a good path, and a failing path is printed, which
 * shows the rule that broke.
 */
#include "server/net/store_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtx {
namespace {

TEST(StorePath, OnlyArchivesOfTheStationInItsFolderUnderAStoreRoot) {
  // The second root ends in a slash, so its row passes only if roots are brought to canonical form
  // before the comparison.
  const std::vector<std::string> roots = {"/srv/store", "/mnt/tasks/"};
  // The rows with "x/.." and "." would resolve to the station's own folder and are still refused.
  struct Case {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/srv/store/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip", true},
      {"/mnt/tasks/PC1.VTF/(SYSTEM)20240517vtx134520123.zip", true},
      {"/srv/store/pc1.vtf/(DOKUMENTY)20240517vtx134520123.zip", true},   // station's case
      {"/srv/store/PC1.VTF/(DOKUMENTY)20240517VTX134520123.ZIP", true},   // letters' case
      {"/SRV/STORE/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip", false},  // another folder
      {"/srv/store/PC2.VTF/(DOKUMENTY)20240517vtx134520123.zip", false},  // other station
      {"/srv/store/PC1.VTF/../PC2.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/x/../PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/./PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store//PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"srv/store/PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/sub/(D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/(D)2024051vtx134520123.zip", false},  // seven date digits
      {"/srv/store/PC1.VTF/(D)20240517vtx13452012.zip", false},  // eight time digits
      {"/srv/store/PC1.VTF/(D)20240517vtx134520123.zip.sh", false},
      {"/srv/store/PC1.VTF/(D E)20240517vtx134520123.zip", false},  // not a task name
      {"/srv/store/PC1.VTF/D)20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/()20240517vtx134520123.zip", false},
      {"/srv/store/PC1.VTF/", false},
      {"/etc/PC1.VTF/(D)20240517vtx134520123.zip", false},
      {"/srv/PC1.VTF/(D)20240517vtx134520123.zip", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStationArchivePath(c.path, "PC1", roots), c.accepted) << c.path;
  // With an empty station the expected folder would be just ".VTF", which this path has, so it
  // takes the explicit check for an empty station to refuse it.
  EXPECT_FALSE(IsStationArchivePath("/srv/store/.VTF/(D)20240517vtx134520123.zip", "", roots));
}

}  // namespace
}  // namespace vtx
