/*
 * Exercises TFileSnapshot, a stream meant to hand out one consistent state of a file that others
 * may be writing. Helpers rewrite a file while keeping its size and modification time, so the
 * tests reach changes that a plain comparison of both would miss. One group covers retries at open
 * and reads that throw after a change, another a child process writing through a shared mapping.
 * The listener group mostly calls the copy-on-write callback directly and judges it by what later
 * reads return.
 */
#include "common/reading/file_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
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

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Pattern;
using testing::WriteWhole;

// Zero wait and a sleep that returns at once let the retries run without real delay; one test
// replaces the hook to change the file between attempts.
SnapshotOptions Quick() {
  SnapshotOptions options;
  options.wait = 0ms;
  options.sleep = [](std::chrono::milliseconds) {};
  return options;
}

// A short read marks the end, so a size that is an exact multiple of piece takes one more read
// that returns 0. With 49152 bytes left and pieces of 10000, four reads are full and the fifth
// brings 9152.
std::vector<uint8_t> ReadAll(TStream& stream, size_t piece = 65536) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    const size_t got = stream.Read(buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < buffer.size()) return out;
  }
}

// Writes in place without truncating, so data of the old length keeps the size, then puts access
// and modification time back. The change time cannot be set this way and is left to the clock.
void RewriteKeepingTimes(const std::string& path, const std::vector<uint8_t>& data) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(pwrite(fd.Get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(fd.Get(), times), 0);
}

class FileSnapshotTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string path = folder_ / name;
    WriteWhole(path, data);
    return path;
  }
  vtx::testing::TempFolder folder_;
};

// The limit is 20 * 1048576 = 20971520 bytes, and a file of exactly that size still counts as
// small; the second size is 22020096, one MiB more. With the listener off, only the copy-on-write
// field switches.
TEST_F(FileSnapshotTest, FilesAbove20MiBAskForTheDriver) {
  for (const auto& [size, text] : std::vector<std::pair<int64_t, std::string>>{
           {20971520, "Copy-On-Write: Wył., WIP: 0:10, Driver: Wył., "},
           {20971521 + 1048575, "Copy-On-Write: Wł., WIP: 0:10, Driver: Wył., "}}) {
    const std::string path = Make("sparse", {});
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    SnapshotOptions options = Quick();
    options.use_listener = false;
    TFileSnapshot snapshot(path, options);
    EXPECT_EQ(snapshot.Texts().opening, text + "WIP Used: 0:9, File Size: " + std::to_string(size));
  }
}

TEST_F(FileSnapshotTest, AttemptsThatSeeChangesAreRetriedThenGivenUp) {
  const std::string path = Make("busy", Pattern(4096, 1));
  int waits = 0;
  SnapshotOptions options = Quick();
  options.sleep = [&](std::chrono::milliseconds) {
    // The first three sleeps each change the file, so the fourth attempt is the first to find it
    // still. Four of 10 attempts leave the 6 in the opening text, and the content is that of the
    // third rewrite.
    if (++waits <= 3) RewriteKeepingTimes(path, Pattern(4096, static_cast<uint8_t>(waits)));
  };
  // Declared outside the block because the closing text is checked after the snapshot is
  // destroyed.
  SnapshotTexts texts;
  options.texts = &texts;
  {
    TFileSnapshot snapshot(path, options);
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(texts.opening,
              "Copy-On-Write: Wył., WIP: 0:10, Driver: Wył., WIP Used: 0:6, File Size: 4096");
    EXPECT_EQ(ReadAll(snapshot), Pattern(4096, 3));
  }
  EXPECT_EQ(texts.closing, "Copy-On-Write Memory Usage: 0 B, Chunk Count: 0");

  waits = -100;  // every attempt sees a change
  try {
    TFileSnapshot snapshot(path, options);
    FAIL();
  } catch (const EFileSnapshotBusy& e) {
    EXPECT_STREQ(e.what(), "Operacje zapisu są zbyt częste.  Plik uległ modyfikacji");
  }
  // Ten sleeps lead from -100 to -90, each with a rewrite because the counter stays below 3; then
  // the constructor gives up.
  EXPECT_EQ(waits, -90);
}

TEST_F(FileSnapshotTest, AReadOfNothingVerifies) {
  const std::string path = Make("zero", Pattern(1000, 2));
  TFileSnapshot snapshot(path, Quick());
  EXPECT_EQ(snapshot.Read(nullptr, 0), 0u);
  RewriteKeepingTimes(path, Pattern(1000, 3));
  EXPECT_THROW(snapshot.Read(nullptr, 0), ELFSFileModified);
}

TEST_F(FileSnapshotTest, ARewriteWithTheSameSizeAndTimeFailsBeforeTheLastBytesAreTaken) {
  const std::string path = Make("rewritten", Pattern(200000, 4));
  TFileSnapshot snapshot(path, Quick());
  std::vector<uint8_t> half(100000);
  ASSERT_EQ(snapshot.Read(half.data(), half.size()), half.size());
  RewriteKeepingTimes(path, Pattern(200000, 5));
  try {
    // This read would complete the 200000 bytes with a second half from the new content, so it has
    // to throw rather than return.
    snapshot.Read(half.data(), half.size());
    FAIL() << "mixed data handed out as the file";
  } catch (const ELFSFileModified& e) {
    EXPECT_STREQ(e.what(), "Plik uległ modyfikacji");
  }
}

// A program that changes the file through a shared mapping it made before the snapshot began.
class MappedWriterTest : public FileSnapshotTest,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(MappedWriterTest, ChangesThroughAMappingNeverPassAsConsistent) {
  const auto [on_tmpfs, listener] = GetParam();
  std::string path = folder_ / "mapped";
  if (on_tmpfs) {
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    path = "/dev/shm/vtx-mapped-" + std::to_string(getpid());
  } else if (listener) {
    if (auto reason = testing::ListenerUnavailable(folder_.Path())) GTEST_SKIP() << *reason;
  }
  constexpr size_t kSize = 1 << 20;
  WriteWhole(path, Pattern(kSize, 6));
  testing::SharedBlock<std::atomic<int>> step;
  const char* name = path.c_str();
  // The shared step goes through 1 (mapped and first page dirtied), 2 (first half read) and 3
  // (second change made), so each side waits for the other.
  ChildProcess writer([name, &step] {
    const int fd = open(name, O_RDWR);
    auto* map =
        static_cast<uint8_t*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED) _exit(1);
    map[0] ^= 0xff;  // dirty before the snapshot
    step->store(1);
    while (step->load() != 2) usleep(1000);
    usleep(20000);  // past the tick of a coarse clock
    map[kSize - 100] ^= 0xff;
    step->store(3);
    // Keeps the mapping alive until the parent kills the process: where mapped writes do not
    // update the times, verification looks for a process that still maps the file.
    pause();
  });
  while (step->load() != 1) std::this_thread::sleep_for(1ms);

  SnapshotOptions options = Quick();
  options.force_driver = true;
  options.use_clone = false;
  options.use_listener = listener;
  std::vector<uint8_t> half(kSize / 2);
  // Either exception is a pass: the constructor may give up on a file with such a writer, or the
  // read after the second change may notice it.
  try {
    TFileSnapshot snapshot(path, options);
    EXPECT_NE(snapshot.Source(), SnapshotSource::kListener);
    ASSERT_EQ(snapshot.Read(half.data(), half.size()), half.size());
    step->store(2);
    while (step->load() != 3) std::this_thread::sleep_for(1ms);
    snapshot.Read(half.data(), half.size());
    // Records the failure without leaving the function, so the writer is still killed and the
    // tmpfs file removed.
    ADD_FAILURE() << "a change through a mapping passed";
  } catch (const ELFSFileModified&) {
  } catch (const EFileSnapshotBusy&) {
  }
  writer.Kill();
  if (on_tmpfs) unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Places, MappedWriterTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "tmpfs" : "disk") +
                                  (std::get<1>(info.param) ? "_listener" : "_plain");
                         });

// Snapshots kept by the listener: the callback's rules, seen through what is read.
class ListenerSnapshotTest : public FileSnapshotTest {
 protected:
  void SetUp() override {
    if (auto reason = testing::ListenerUnavailable(folder_.Path())) GTEST_SKIP() << *reason;
    path_ = Make("quiet", Pattern(kSize, 8));
  }
  // Asks for the driver although the file has only 64 KiB, and rules out a clone. The slot belongs
  // to the fixture and so outlives a snapshot made in a test body.
  SnapshotOptions ListenerOptions() {
    SnapshotOptions options = Quick();
    options.force_driver = true;
    options.use_clone = false;
    options.driver = &slot_;
    return options;
  }
  // Plays the listener's part by calling the callback directly with length bytes of fill. A
  // nonzero status stands for originals that could not be read: the data pointer is null and the
  // flag false.
  static bool Give(TFileSnapshot& s, int64_t offset, int64_t length, char fill,
                   int32_t status = 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length), static_cast<uint8_t>(fill));
    return s.CopyOnWrite(status, length, status == 0, status == 0 ? bytes.data() : nullptr, offset,
                         SteadyClock::now() + 1s);
  }
  static constexpr int64_t kSize = 65536;
  std::string path_;
  VtxFdSlot slot_;
};

TEST_F(ListenerSnapshotTest, OriginalsAreKeptOnlyWhereTheyWillBeRead) {
  TFileSnapshot snapshot(path_, ListenerOptions());
  ASSERT_EQ(snapshot.Source(), SnapshotSource::kListener);
  std::vector<uint8_t> head(16384);
  ASSERT_EQ(snapshot.Read(head.data(), head.size()), head.size());

  ASSERT_TRUE(Give(snapshot, 0, 1000, 'a'));      // already read: ignored
  ASSERT_TRUE(Give(snapshot, 16000, 1000, 'O'));  // straddles the position: kept whole
  ASSERT_TRUE(Give(snapshot, 16500, 1000, 'P'));  // overlaps: the older bytes win
  ASSERT_TRUE(Give(snapshot, 70000, 1000, 'x'));  // past the size: ignored
  ASSERT_TRUE(Give(snapshot, 65000, 1000, 'E'));  // crosses the size: cut there
  ASSERT_TRUE(Give(snapshot, 30000, 100, 'T'));
  ASSERT_TRUE(Give(snapshot, 30100, 100, 'U'));  // touches: joins
  // O fills 16000 to 17000 and P adds only 17000 to 17500, together 1500 bytes; E keeps 65000 to
  // 65536, which is 536; T and U form one chunk of 200.
  EXPECT_EQ(snapshot.SavedChunks(), 3u);
  EXPECT_EQ(snapshot.SavedBytes(), 1500 + 536 + 200);

  std::vector<uint8_t> expected = Pattern(kSize, 8);
  std::fill(expected.begin() + 16384, expected.begin() + 17000, 'O');  // before: read already
  std::fill(expected.begin() + 17000, expected.begin() + 17500, 'P');
  std::fill(expected.begin() + 30000, expected.begin() + 30100, 'T');
  std::fill(expected.begin() + 30100, expected.begin() + 30200, 'U');
  std::fill(expected.begin() + 65000, expected.end(), 'E');
  std::vector<uint8_t> all = head;
  // Pieces of 10000 do not line up with the chunks: the first spans 16384 to 26384, kept bytes
  // followed by file bytes, and the second has T and U in its middle.
  const auto rest = ReadAll(snapshot, 10000);
  all.insert(all.end(), rest.begin(), rest.end());
  ASSERT_EQ(all.size(), expected.size());
  const auto differ = std::mismatch(all.begin(), all.end(), expected.begin());
  EXPECT_EQ(differ.first - all.begin(), kSize) << "first difference";
}

TEST_F(ListenerSnapshotTest, OriginalsThatCouldNotBeReadFailTheNextRead) {
  TFileSnapshot snapshot(path_, ListenerOptions());
  ASSERT_EQ(snapshot.Source(), SnapshotSource::kListener);
  // The callback itself reports success; the error is held for the next read, even one at position
  // 0, far from the damaged range.
  ASSERT_TRUE(Give(snapshot, 20000, 100, 0, 5));
  uint8_t byte;
  try {
    snapshot.Read(&byte, 1);
    FAIL();
  } catch (const EFileSnapshot& e) {
    EXPECT_STREQ(e.what(), "Nie można odczytać oryginalnych danych z zakresu 20000:100. Błąd: 5");
  }
}

TEST_F(ListenerSnapshotTest, GoingBackOverBytesLetThroughUnsavedFails) {
  TFileSnapshot snapshot(path_, ListenerOptions());
  std::vector<uint8_t> head(8192);
  ASSERT_EQ(snapshot.Read(head.data(), head.size()), head.size());
  snapshot.Seek(4096, SeekOrigin::kBeginning);  // nothing changed behind: fine
  ASSERT_EQ(snapshot.Read(head.data(), 4096), 4096u);
  ASSERT_TRUE(Give(snapshot, 0, 4096, 'z'));  // behind the position: let through unsaved
  snapshot.Seek(0, SeekOrigin::kBeginning);
  // The seek is accepted and the read fails: bytes 0 to 4095 may now hold the writer's data, and
  // no originals were kept for them.
  EXPECT_THROW(snapshot.Read(head.data(), 10), EFileSnapshot);
}

TEST_F(ListenerSnapshotTest, AListenerThatStopsAnsweringFailsTheReadInsteadOfHanging) {
  VtxFdOptions stalling;
  stalling.listener_count = 2;
  stalling.reply_deadline = 600ms;  // room for the writer scan of the handshake
  stalling.before_reply = [] { std::this_thread::sleep_for(1200ms); };
  VtxFdSlot slot(stalling);
  SnapshotOptions options = ListenerOptions();
  options.driver = &slot;
  {
    TFileSnapshot snapshot(path_, options);
    ASSERT_EQ(snapshot.Source(), SnapshotSource::kListener);
    const char* name = path_.c_str();
    ChildProcess writer([name] {
      const int fd = open(name, O_WRONLY);
      // Offset 40000 is ahead of the read position 0, so the originals there are still needed,
      // while the reply comes after 1200 ms against a deadline of 600 ms.
      [[maybe_unused]] auto n = pwrite(fd, "changed", 7, 40000);
    });
    EXPECT_TRUE(writer.Exited(20s));
    std::vector<uint8_t> buffer(1000);
    try {
      snapshot.Read(buffer.data(), buffer.size());
      FAIL();
    } catch (const EVtxFdException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Driver thread aborted ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(slot.Current(), nullptr);  // a failed listener is not used again
}

TEST_F(FileSnapshotTest, WithoutPreContentNoticesTheReasonIsLoggedAndTheFileIsStillRead) {
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  const std::string path = "/dev/shm/vtx-snapshot-" + std::to_string(getpid());
  WriteWhole(path, Pattern(5000, 9));
  std::vector<std::string> log;
  SnapshotOptions options = Quick();
  // 5000 bytes alone would not ask for the driver; forcing it makes the attempt, whose failure may
  // cost one log line but not the content.
  options.force_driver = true;
  options.log = [&](int32_t, const std::string& text) { log.push_back(text); };
  {
    TFileSnapshot snapshot(path, options);
    EXPECT_EQ(snapshot.Source(), SnapshotSource::kFile);
    EXPECT_EQ(ReadAll(snapshot), Pattern(5000, 9));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Nie można załadować sterownika. " + snapshot.Texts().driver_error);
    EXPECT_FALSE(snapshot.Texts().driver_error.empty());
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace vtx
