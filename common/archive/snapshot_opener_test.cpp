/*
 * Stores a real file through the storer with a FileSnapshotOpener behind it, then checks that the
 * bytes came by way of a snapshot and match the original. It covers the whole path from the force
 * flag to the extracted entry.
 */
#include "common/archive/snapshot_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/archive/archive_test_support.h"
#include "common/archive/vtw_stream.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::Counting;

TEST(VTWStream, ReadsThroughTheConsistentReadingModulesSnapshot) {
  vtx::testing::TempFolder dir;
  std::string file = dir / "zablokowany.txt";
  auto content = testing::TextBytes(300000, 5);
  {
    TFileStream f(file, fmCreate);
    f.Write(content.data(), content.size());
  }
  SnapshotOptions base;
  base.use_listener = false;
  base.use_clone = false;
  std::vector<std::chrono::milliseconds> waits;
  // Records the waits instead of sleeping, so the test takes no real time.
  base.sleep = [&](std::chrono::milliseconds wait) { waits.push_back(wait); };
  FileSnapshotOpener opener(base);
  FileStorerOptions options;
  options.snapshots = &opener;
  options.open_locked_files = true;
  TMemoryStream out;
  testing::ArchiveMaker archive(out, {}, options);
  bool through_snapshot = false;
  archive.storer.after_open_source_file = [&](const std::string&, std::unique_ptr<TStream>& source,
                                              DirItem&) {
    // Looked up inside the event, while the stream is open; only the resulting flag is kept for
    // later.
    auto* vtw = dynamic_cast<TVTWStream*>(source.get());
    through_snapshot = vtw && vtw->ThroughSnapshot();
  };
  archive.storer.SetForceOpenFileManager(true);
  archive.AddFiles({file});
  EXPECT_FALSE(archive.storer.ForceOpenFileManager());  // cleared after one source
  archive.writer.Close();
  EXPECT_TRUE(through_snapshot);
  ASSERT_FALSE(waits.empty());
  // The wait is requested in whole seconds, so 3 arrives here as 3000 milliseconds.
  EXPECT_EQ(waits.front(), std::chrono::milliseconds(3000));
  ZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_TRUE(testing::ExtractBytes(reader, reader.Entries()[0]) == content);
}

}  // namespace
}  // namespace vtx
