/*
 * Checks how TLockedFileStream records a file's size, times and extents at open and how Verify
 * later judges the file against them. The tests change the file behind an open stream by
 * appending, rewriting, truncating or punching a hole, then look at the text of the resulting
 * exception. Refresh takes the current state as the new baseline, so it separates the steps where
 * one test makes several changes.
 */
#include "common/reading/locked_file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "common/reading/reading_errors.h"
#include "common/reading/reading_test_support.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::Pattern;
using testing::WriteWhole;

class LockedFileStreamTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string path = folder_ / name;
    WriteWhole(path, data);
    return path;
  }
  vtx::testing::TempFolder folder_;
};

// An empty string means the flags found no change. An exception of another type passes through and
// fails the test.
std::string ModificationText(TLockedFileStream& stream, uint8_t flags) {
  try {
    stream.Verify(flags);
    return "";
  } catch (const ELFSFileModified& e) {
    return e.what();
  }
}

TEST_F(LockedFileStreamTest, EmptyFileReadsNothingAndVerifies) {
  TLockedFileStream stream(Make("empty", {}));
  uint8_t byte = 0;
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Read(&byte, 1), 0u);
  // 3 joins the time and placement flags; for an empty file the placement part is skipped.
  EXPECT_EQ(ModificationText(stream, 3), "");
}

TEST_F(LockedFileStreamTest, ReadsExactlyTheRequestedBytesAnywhere) {
  const auto data = Pattern(300000, 5);
  TLockedFileStream stream(Make("data", data));
  // The pairs include a read across the 4096 boundary (4095, 2), one that ends exactly with the
  // file (299990 + 10 = 300000) and long reads from odd offsets.
  for (auto [offset, count] : std::vector<std::pair<int64_t, size_t>>{
           {0, 1}, {4095, 2}, {4097, 70000}, {299990, 10}, {123457, 65536}}) {
    std::vector<uint8_t> out(count);
    stream.Seek(offset, SeekOrigin::kBeginning);
    ASSERT_EQ(stream.Read(out.data(), count), count);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + offset)) << offset;
    EXPECT_EQ(stream.Position(), offset + static_cast<int64_t>(count));
  }
  std::vector<uint8_t> out(100);
  stream.Seek(-10, SeekOrigin::kEnd);
  // The position is 299990, so only 10 of the 100 bytes lie below the size.
  EXPECT_EQ(stream.Read(out.data(), 100), 10u);
  stream.Seek(5, SeekOrigin::kEnd);  // no check against the size, nothing to read
  EXPECT_EQ(stream.Read(out.data(), 100), 0u);
}

TEST_F(LockedFileStreamTest, AGrowingFileIsReadOnlyUpToItsSizeAtOpen) {
  const std::string path = Make("grows", Pattern(1000, 1));
  TLockedFileStream stream(path);
  {
    fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_EQ(write(fd.Get(), "more bytes", 10), 10);
  }
  std::vector<uint8_t> out(2000);
  EXPECT_EQ(stream.Read(out.data(), out.size()), 1000u);
  EXPECT_EQ(stream.Read(out.data(), out.size()), 0u);
  // Placement alone tolerates an append: the size 1010 is not below 1000, and extents are compared
  // only up to byte 1000. The time flag would object here.
  EXPECT_EQ(ModificationText(stream, TLockedFileStream::kVerifyPlacement), "");
  stream.Refresh();
  EXPECT_EQ(stream.Size(), 1010);
  EXPECT_EQ(stream.Position(), 0);
}

TEST_F(LockedFileStreamTest, EachKindOfChangeHasItsOwnText) {
  const std::string path = Make("changes", Pattern(200000, 9));
  TLockedFileStream stream(path);
  EXPECT_EQ(ModificationText(stream, 3), "");

  // The same bytes and the same modification time put back: the change time still moved.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  WriteWhole(path, Pattern(200000, 9));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(ModificationText(stream, TLockedFileStream::kVerifyTime), "Plik uległ modyfikacji");
  EXPECT_EQ(ModificationText(stream, 0), "");

  stream.Refresh();
  ASSERT_EQ(truncate(path.c_str(), 100000), 0);
  // The size check comes before the extent check, so a cut from 200000 to 100000 gives this text
  // whatever happened to the extents.
  EXPECT_EQ(ModificationText(stream, TLockedFileStream::kVerifyPlacement), "Plik został obcięty.");

  // Same size, the bytes gone from their place on the volume.
  WriteWhole(path, Pattern(200000, 9));
  stream.Refresh();
  fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // The hole frees the blocks while the size stays 200000, so the size check passes and the extent
  // map is what has to differ.
  if (fallocate(fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 200000) != 0) {
    GTEST_SKIP() << "no hole punching here";
  }
  EXPECT_EQ(ModificationText(stream, TLockedFileStream::kVerifyPlacement),
            "Położenie pliku na dysku zostało zmienione.");
}

TEST_F(LockedFileStreamTest, AWriteKeepingTheTimesIsStillSeen) {
  // A coarse clock may leave both times as they were; the write notice does not.
  const std::string path = Make("same-times", Pattern(5000, 3));
  TLockedFileStream stream(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(pwrite(fd.Get(), "x", 1, 10), 1);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(ModificationText(stream, TLockedFileStream::kVerifyTime), "Plik uległ modyfikacji");
}

TEST_F(LockedFileStreamTest, FilesThatCannotBeReadAreRefusedAtOpen) {
  // The missing file fails in open itself; the folder can be opened for reading and is refused by
  // the file type check, with the same text around another reason.
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {folder_ / "missing", SystemErrorText(ENOENT)},
           {folder_.Path(), SystemErrorText(EISDIR)}}) {
    try {
      TLockedFileStream stream(path);
      ADD_FAILURE() << path;
    } catch (const ELFSException& e) {
      EXPECT_EQ(std::string(e.what()), "OFM nie może otworzyć pliku. Powód: " + reason);
    }
  }
}

}  // namespace
}  // namespace vtx
