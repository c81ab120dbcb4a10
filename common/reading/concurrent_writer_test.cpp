// A program rewrites a 64 MiB file over and over, in place, block after block, each block
// stamped with its pass, while the file is read slowly through a snapshot. What is read must be
// one state the file was in (blocks of at most two passes, never an older block before a newer
// one), or the read must fail: mixed data never passes as the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/errors.h"
#include "common/reading/file_snapshot.h"
#include "common/reading/reading_errors.h"
#include "common/reading/reading_test_support.h"
#include "platform/folder_test_support.h"
#include "platform/process.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::kStampBlock;

constexpr size_t kBlocks = 1024;  // 64 MiB

// Placed in memory that the test and the writer process share; an ordinary member would be a
// separate copy in each process.
struct WriterState {
  std::atomic<int64_t> passes_done{0};
};

// The difference decides whether the listener can be used: a descriptor opened before the snapshot
// lets writes go on without any new open.
enum class WriterKind {
  kOpensEachBlock,  // opens, writes one block, closes
  kKeepsItOpen,     // one descriptor from before the snapshot for all its writes
};

// Writes pass 0 whole, then starts the writer on passes 1, 2, ...
class StampedFile {
 public:
  StampedFile(const std::string& path, WriterKind kind) : path_(path), block_(kStampBlock) {
    fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (size_t b = 0; b < kBlocks; ++b) {
      testing::FillStampedBlock(block_.data(), 0, static_cast<int64_t>(b));
      EXPECT_EQ(write(fd.Get(), block_.data(), kStampBlock), static_cast<ssize_t>(kStampBlock));
    }
    fsync(fd.Get());
    // Closed before the child starts, so that the writer does not inherit a second descriptor open
    // for writing.
    fd = fs::UniqueFd();
    // The child gets plain pointers. Only `state` has to point to shared memory, since it carries
    // the count back to the test.
    const char* name = path_.c_str();
    uint8_t* block = block_.data();
    WriterState* state = state_.Get();
    writer_ = std::make_unique<ChildProcess>([name, block, state, kind] {
      int fd = kind == WriterKind::kKeepsItOpen ? open(name, O_WRONLY) : -1;
      for (int64_t pass = 1;; ++pass) {
        for (size_t b = 0; b < kBlocks; ++b) {
          testing::FillStampedBlock(block, pass, static_cast<int64_t>(b));
          if (kind == WriterKind::kOpensEachBlock) fd = open(name, O_WRONLY);
          // Writes in place at the block's own offset, so the file keeps its size and only the
          // stamps change. _exit leaves without running the exit handlers of the test program.
          if (pwrite(fd, block, kStampBlock, static_cast<off_t>(b * kStampBlock)) < 0) _exit(1);
          if (kind == WriterKind::kOpensEachBlock) close(fd);
          // 1024 pauses of 50 microseconds make a pass last at least 51 ms, so a slow read
          // overlaps several passes.
          usleep(50);
        }
        // Stored after the last block: a count of N means that pass N is complete in the file,
        // while blocks of pass N + 1 may already be there.
        state->passes_done.store(pass);
      }
    });
    // The constructor waits for a whole pass, so a test starts its snapshot with the writer known
    // to be running.
    WaitForPasses(1);
  }

  int64_t Passes() { return state_->passes_done.load(); }
  // Gives up silently after 60 seconds, so a caller that depends on the passes has to check
  // Passes() afterwards, as ReadSlowly does.
  void WaitForPasses(int64_t count) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (Passes() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  void StopWriter() { writer_->Kill(); }

 private:
  std::string path_;
  std::vector<uint8_t> block_;
  testing::SharedBlock<WriterState> state_;
  // Declared last and therefore destroyed first, before the shared state that it writes to.
  std::unique_ptr<ChildProcess> writer_;
};

// Reads the whole snapshot in small pieces, letting the writer do at least two more passes
// while the first quarter is behind and the rest still ahead.
std::vector<uint8_t> ReadSlowly(TFileSnapshot& snapshot, StampedFile& file) {
  const int64_t passes_at_start = file.Passes();
  std::vector<uint8_t> data;
  std::vector<uint8_t> piece(256 * 1024);
  for (;;) {
    const size_t got = snapshot.Read(piece.data(), piece.size());
    data.insert(data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    // A short read marks the end. The 64 MiB are 256 full pieces, so the loop normally ends on one
    // more read that returns nothing.
    if (got < piece.size()) break;
    // The equality holds because 16 MiB is exactly 64 pieces; with a piece size that does not
    // divide the quarter, the wait would be skipped. One pass may be under way at the start, so
    // waiting for two more guarantees that one full pass ran entirely during the read.
    if (data.size() == kBlocks * kStampBlock / 4) file.WaitForPasses(passes_at_start + 2);
    std::this_thread::sleep_for(1ms);
  }
  // Without this, a stalled writer would let every consistency check pass while proving nothing.
  EXPECT_GE(file.Passes(), passes_at_start + 2) << "the writer did not run while reading";
  return data;
}

SnapshotOptions DefaultSnapshotOptions() {
  SnapshotOptions options;
  options.force_driver = true;
  options.wait = 20ms;
  return options;
}

class ConcurrentWriterTest : public ::testing::Test {
 protected:
  vtx::testing::TempFolder folder_;
};

TEST_F(ConcurrentWriterTest, TheListenerGivesTheFileAsItWasWhenTheSnapshotBegan) {
  if (auto reason = testing::ListenerUnavailable(folder_.Path())) GTEST_SKIP() << *reason;
  StampedFile file(folder_ / "stamped", WriterKind::kOpensEachBlock);
  VtxFdSlot slot;
  SnapshotOptions options = DefaultSnapshotOptions();
  // On a file system that can clone, the snapshot might otherwise take a clone, and the listener
  // would go untested.
  options.use_clone = false;
  options.driver = &slot;
  TFileSnapshot snapshot(folder_ / "stamped", options);
  ASSERT_EQ(snapshot.Source(), SnapshotSource::kListener) << snapshot.Texts().driver_error;
  const auto data = ReadSlowly(snapshot, file);
  const auto check = testing::CheckStamps(data, kBlocks);
  EXPECT_TRUE(check.Consistent()) << check.problem;
  EXPECT_GT(snapshot.SavedBytes(), 0);  // the originals were needed, and were there
  file.StopWriter();
  ASSERT_NE(slot.Current(), nullptr);
  slot.Current()->CheckHealth();
}

// With neither a clone nor the listener, success is not guaranteed under constant writes. A
// consistent read and the two named exceptions are all accepted; mixed data or any other exception
// fails the test.
TEST_F(ConcurrentWriterTest, WithoutTheListenerEitherAConsistentStateOrTheError) {
  StampedFile file(folder_ / "stamped", WriterKind::kOpensEachBlock);
  SnapshotOptions options = DefaultSnapshotOptions();
  options.use_clone = false;
  options.use_listener = false;
  options.retries = 3;
  try {
    TFileSnapshot snapshot(folder_ / "stamped", options);
    const auto data = ReadSlowly(snapshot, file);
    const auto check = testing::CheckStamps(data, kBlocks);
    EXPECT_TRUE(check.Consistent()) << "mixed data passed: " << check.problem;
  } catch (const EFileSnapshotBusy& e) {
    // rfind from position 0 compares the beginning only, so whatever follows this sentence may
    // vary.
    EXPECT_EQ(std::string(e.what()).rfind("Operacje zapisu są zbyt częste. ", 0), 0u);
  } catch (const ELFSFileModified&) {
  }
}

TEST_F(ConcurrentWriterTest, AWriterTheListenerCannotSeeIsNotTrustedToIt) {
  if (auto reason = testing::ListenerUnavailable(folder_.Path())) GTEST_SKIP() << *reason;
  StampedFile file(folder_ / "stamped", WriterKind::kKeepsItOpen);
  VtxFdSlot slot;
  SnapshotOptions options = DefaultSnapshotOptions();
  options.use_clone = false;
  // The listener is still on offer here, so turning it down has to be the snapshot's own decision.
  options.driver = &slot;
  options.retries = 3;
  try {
    TFileSnapshot snapshot(folder_ / "stamped", options);
    EXPECT_NE(snapshot.Source(), SnapshotSource::kListener);
    const auto data = ReadSlowly(snapshot, file);
    const auto check = testing::CheckStamps(data, kBlocks);
    EXPECT_TRUE(check.Consistent()) << "mixed data passed: " << check.problem;
  } catch (const EFileSnapshotBusy&) {
  } catch (const ELFSFileModified&) {
  }
}

// A loop-mounted XFS image, where files can be cloned.
class ReflinkVolumeTest : public ConcurrentWriterTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (access("/usr/sbin/mkfs.xfs", X_OK) != 0 && access("/sbin/mkfs.xfs", X_OK) != 0) {
      GTEST_SKIP() << "mkfs.xfs is not installed (package xfsprogs)";
    }
    const std::string image = folder_ / "volume.img";
    mount_ = folder_ / "volume";
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    const auto made = RunCaptured(
        "truncate -s 320M " + ShellQuote(image) + " && mkfs.xfs -q " + ShellQuote(image), 60000);
    if (made.exit_code != 0) GTEST_SKIP() << "mkfs.xfs failed: " << made.output;
    const auto mounted =
        RunCaptured("mount -o loop " + ShellQuote(image) + " " + ShellQuote(mount_), 60000);
    if (mounted.exit_code != 0) GTEST_SKIP() << "mounting is not allowed here: " << mounted.output;
    // TearDown runs even when SetUp skips the test, so this flag keeps it from unmounting
    // something that was never mounted.
    mounted_ = true;
  }
  void TearDown() override {
    // A volume that is still busy refuses a plain umount, and the lazy form then detaches it. This
    // happens before folder_ is destroyed, as the mount point lies inside it.
    if (mounted_)
      RunCaptured("umount " + ShellQuote(mount_) + " || umount -l " + ShellQuote(mount_), 60000);
  }
  std::string mount_;
  bool mounted_ = false;
};

TEST_F(ReflinkVolumeTest, ACloneIsOneStateOfTheFile) {
  const std::string path = mount_ + "/stamped";
  {
    // The writer that the listener could not follow is acceptable here, because a clone does not
    // depend on noticing writes.
    StampedFile file(path, WriterKind::kKeepsItOpen);
    SnapshotOptions options = DefaultSnapshotOptions();
    TFileSnapshot snapshot(path, options);
    ASSERT_EQ(snapshot.Source(), SnapshotSource::kClone);
    const auto data = ReadSlowly(snapshot, file);
    const auto check = testing::CheckStamps(data, kBlocks);
    EXPECT_TRUE(check.Consistent()) << check.problem;
    // Later writes do not reach the clone, so no original blocks had to be set aside.
    EXPECT_EQ(snapshot.SavedBytes(), 0);
    file.StopWriter();
  }
}

}  // namespace
}  // namespace vtx
