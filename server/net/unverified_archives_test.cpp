/*
 * Follows archives through naming, receiving, setting aside, passing and ending, with real files
 * in a temporary folder. A server restart is imitated by building a second UnverifiedArchives on
 * the same journal, which knows nothing but what the first one saved. The assertions look at both
 * sides: which files exist under which name, and which paths are still listed.
 */
#include "server/net/unverified_archives.h"

#include <gtest/gtest.h>

#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

constexpr char kStation[] = "PC1";

class UnverifiedArchivesTest : public ::testing::Test {
 protected:
  std::string Journal() const { return folder_ / kUnverifiedJournalName; }
  // The archives share the folder and the name pattern and differ in the part passed in, so their
  // sorted order follows that part.
  std::string Archive(const std::string& name) const {
    return folder_ / ("(DZIENNE)20260101vtx" + name + ".zip");
  }
  static void Put(const std::string& path) { testing::WriteText(path, "PK"); }

  testing::TempFolder folder_;
};

TEST(JournalText, EveryPathComesBackWhateverItsCharacters) {
  // Covers the characters the journal escapes, backslash, line feed and carriage return, and a
  // non-ASCII letter that must pass through unchanged.
  const std::vector<std::string> paths = {"/a/b.zip", "/z \\ back/x.zip", "/line\nbreak/y.zip",
                                          "/cr\r/ł.zip"};
  EXPECT_EQ(ParseJournal(JournalText(paths)), paths);
}

TEST_F(UnverifiedArchivesTest, AnArchiveListedAtTheNextStartIsRemovedAndAVerifiedOneKept) {
  const std::string crashed = Archive("120000000");
  const std::string verified = Archive("110000000");
  Put(crashed);
  Put(verified);
  {
    // Leaving this scope deletes no files and writes nothing, so the next object sees just the
    // state saved by the calls inside it.
    UnverifiedArchives run(Journal());
    run.Named(verified, kStation);
    run.Receiving(verified, kStation);
    run.Passed(verified);
    run.Named(crashed, kStation);
    run.Receiving(crashed, kStation);
  }  // the server dies here

  UnverifiedArchives next(Journal());
  // The verified archive left the journal in Passed, so only the other one is found and reported.
  EXPECT_EQ(next.RemoveLeftovers(), std::vector<std::string>{crashed});
  EXPECT_FALSE(fs::FileExists(crashed));
  EXPECT_TRUE(fs::FileExists(verified));
  // A third reading of the journal shows that the emptied list was saved and not merely cleared in
  // memory.
  EXPECT_TRUE(UnverifiedArchives(Journal()).Listed().empty());
}

TEST_F(UnverifiedArchivesTest, AnArchiveSetAsideAtTheEndOfItsConnectionIsRemovedAtTheNextStart) {
  const std::string archive = Archive("120000000");
  {
    UnverifiedArchives run(Journal());
    run.Named(archive, kStation);
    Put(archive);
    run.Receiving(archive, kStation);
    // The file now lies under the suffixed name while the journal still holds the plain path, so
    // the cleanup has to look for both.
    run.SetAside(kStation);
  }
  UnverifiedArchives next(Journal());
  next.RemoveLeftovers();
  EXPECT_FALSE(fs::Status(archive));
  EXPECT_FALSE(fs::Status(archive + kSetAsideSuffix));
}

TEST_F(UnverifiedArchivesTest, AnArchiveSetAsideMatchesNoArchiveMask) {
  const std::string archive = Archive("120000000");
  UnverifiedArchives run(Journal());
  run.Named(archive, kStation);
  Put(archive);
  // The station was named in capitals; the match must not depend on case.
  run.SetAside("pc1");

  EXPECT_FALSE(fs::Status(archive));
  EXPECT_TRUE(run.IsSetAside(archive));
  EXPECT_TRUE(fs::ListFolder(folder_.Path(), ArchiveMask("DZIENNE")).empty());
  EXPECT_TRUE(fs::ListFolder(folder_.Path(), "*.zip").empty());
}

TEST_F(UnverifiedArchivesTest, AWorkerThatComesBackGoesOnWithItsArchive) {
  const std::string archive = Archive("120000000");
  UnverifiedArchives run(Journal());
  run.Named(archive, kStation);
  Put(archive);
  run.Receiving(archive, kStation);
  run.SetAside(kStation);

  // The second piece for the same path is what brings the file back under its own name.
  run.Receiving(archive, kStation);
  EXPECT_EQ(testing::FileText(archive), "PK");
  EXPECT_FALSE(run.IsSetAside(archive));
}

TEST_F(UnverifiedArchivesTest, TheFirstDataOfANewArchiveRemovesTheStationsArchiveSetAside) {
  const std::string given_up = Archive("120000000");
  const std::string other_station = folder_ / "(DZIENNE)20260101vtx120000001.zip";
  const std::string next = Archive("130000000");
  UnverifiedArchives run(Journal());
  run.Named(given_up, kStation);
  run.Named(other_station, "PC2");
  Put(given_up);
  Put(other_station);
  run.Receiving(given_up, kStation);
  run.Receiving(other_station, "PC2");
  run.SetAside(kStation);
  run.SetAside("PC2");

  run.Named(next, kStation);
  // No file was written for this archive. It stays listed because the clean-up spares the path
  // being received; a missing file would otherwise count as ended.
  run.Receiving(next, kStation);
  EXPECT_FALSE(fs::Status(given_up + kSetAsideSuffix));
  EXPECT_TRUE(fs::Status(other_station + kSetAsideSuffix));
  // The list comes out of a map sorted by path, so 120000001 stands before 130000000.
  EXPECT_EQ(run.Listed(), (std::vector<std::string>{other_station, next}));
}

TEST_F(UnverifiedArchivesTest, AJobEndedWithoutVerificationLeavesNothingBehind) {
  const std::string archive = Archive("120000000");
  UnverifiedArchives run(Journal());
  run.Named(archive, kStation);
  Put(archive);
  run.SetAside(kStation);
  // With the file moved away, the plain name is already free, so deleting the copy set aside is
  // enough to drop the entry.
  run.Ended(archive);  // the worker's result came; the job deleted what it named

  EXPECT_FALSE(fs::Status(archive + kSetAsideSuffix));
  EXPECT_TRUE(run.Listed().empty());
}

TEST_F(UnverifiedArchivesTest, AnArchiveTheJobCouldNotRemoveStaysListedForTheNextStart) {
  const std::string archive = Archive("120000000");
  UnverifiedArchives run(Journal());
  run.Named(archive, kStation);
  Put(archive);
  // The file still exists under its own name here, so the entry has to survive the call.
  run.Ended(archive);

  EXPECT_EQ(UnverifiedArchives(Journal()).Listed(), std::vector<std::string>{archive});
}

}  // namespace
}  // namespace vtx
