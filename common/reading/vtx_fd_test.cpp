/*
 * Runs the listener against a real file in a temporary folder, with child processes as the
 * programs that write to it. The tests follow an announced write to the saved originals, the
 * refusals of Attach, the probing of writers opened before and after the mark, and the watchdog's
 * answer for a stuck listener. They are skipped where notices are unavailable. Targets are
 * declared before their listener, so they are destroyed after its threads have ended.
 */
#include "common/reading/vtx_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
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

// Takes every announced range and keeps the originals it is given.
class RecordingTarget : public CopyOnWriteTarget {
 public:
  std::optional<ByteRange> WantedRange(int64_t offset, int64_t length,
                                       SteadyClock::time_point) override {
    // A notice without a range asks for INT64_MAX bytes, which the listener would refuse as too
    // large; the cap of 1048576 keeps it readable and still exceeds the 100000-byte test file.
    return ByteRange{offset, std::min<int64_t>(length, 1 << 20)};
  }
  bool CopyOnWrite(int32_t status, int64_t length, bool has_data, const uint8_t* data,
                   int64_t offset, SteadyClock::time_point) override {
    // Several listener threads may deliver at once.
    std::lock_guard lock(lock_);
    Saved s{status, offset, {}};
    if (has_data) s.bytes.assign(data, data + length);
    saved_.push_back(std::move(s));
    return true;
  }
  struct Saved {
    int32_t status;
    int64_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Saved> Taken() {
    std::lock_guard lock(lock_);
    return saved_;
  }

 private:
  std::mutex lock_;
  std::vector<Saved> saved_;
};

class VtxFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::ListenerUnavailable(folder_.Path())) GTEST_SKIP() << *reason;
    path_ = folder_ / "watched";
    original_ = Pattern(100000, 11);
    WriteWhole(path_, original_);
    // Opened before the tests attach, so reads through it raise no notices.
    reader_ = fs::UniqueFd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }

  vtx::testing::TempFolder folder_;
  std::string path_;
  std::vector<uint8_t> original_;
  fs::UniqueFd reader_;
};

// A child that opens the file (after the go signal when one is given), writes, and keeps it.
struct WriterPipes {
  int go[2];
  int done[2];
  WriterPipes() {
    if (pipe(go) != 0 || pipe(done) != 0) abort();
  }
  ~WriterPipes() {
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  }
  void Signal(int* p) { [[maybe_unused]] auto n = write(p[1], "x", 1); }
  // Blocks until a byte arrives; a signal given earlier waits in the pipe and is not lost.
  void Await(int* p) {
    char c;
    [[maybe_unused]] auto n = read(p[0], &c, 1);
  }
};

TEST_F(VtxFdTest, HandsOverTheOriginalBytesBeforeTheWriteGoesOn) {
  RecordingTarget target;  // outlives the listener that calls it
  TVtxFd listener;
  listener.Attach(path_, reader_.Get(), target);
  const char* path = path_.c_str();
  ChildProcess writer([path] {
    const int fd = open(path, O_WRONLY);
    [[maybe_unused]] auto n = pwrite(fd, "NEW BYTES", 9, 5000);
  });
  ASSERT_TRUE(writer.Exited(20s));
  // Once Detach returns no delivery is in progress, so the list taken next is final.
  listener.Detach();
  listener.CheckHealth();
  const auto saved = target.Taken();
  ASSERT_FALSE(saved.empty());
  bool covered = false;
  for (const auto& s : saved) {
    ASSERT_EQ(s.status, 0);
    ASSERT_LE(s.offset + static_cast<int64_t>(s.bytes.size()), 100000);
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), original_.begin() + s.offset));
    // The write touches bytes 5000 to 5008, so one saved range must start at 5000 or before and
    // have its exclusive end at 5009 or beyond.
    covered |= s.offset <= 5000 && s.offset + static_cast<int64_t>(s.bytes.size()) >= 5009;
  }
  EXPECT_TRUE(covered);
  EXPECT_EQ(testing::ReadWhole(path_)[5000], 'N');
}

TEST_F(VtxFdTest, RefusesBadNamesAndASecondFile) {
  RecordingTarget target;  // outlives the listener that calls it
  TVtxFd listener;
  try {
    listener.Attach("watched", reader_.Get(), target);
    FAIL();
  } catch (const EVtxFdException& e) {
    EXPECT_STREQ(e.what(), "Niepoprawna nazwa pliku: watched");
  }
  // The refused name left no target behind, so this attach succeeds; the next one is refused
  // because the target is still set.
  listener.Attach(path_, reader_.Get(), target);
  try {
    listener.Attach(path_, reader_.Get(), target);
    FAIL();
  } catch (const EVtxFdException& e) {
    EXPECT_STREQ(e.what(), "Internal Error: VtxFd 01");
  }
  EXPECT_EQ(listener.RunningListeners(), 16);
  listener.CheckHealth();
}

TEST_F(VtxFdTest, FileSystemsWithoutNoticesCannotBeWatched) {
  if (access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  const std::string path = "/dev/shm/vtx-reading-" + std::to_string(getpid());
  WriteWhole(path, {1, 2, 3});
  fs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The open descriptor keeps the file alive, and Attach does not open the name, so the folder
  // entry can go at once.
  unlink(path.c_str());
  RecordingTarget target;  // outlives the listener that calls it
  TVtxFd listener;
  try {
    listener.Attach(path, fd.Get(), target);
    FAIL() << "tmpfs gave pre-content notices";
  } catch (const EVtxFdException& e) {
    EXPECT_NE(std::string(e.what()).find("fanotify_mark"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(listener.Attached());
}

TEST_F(VtxFdTest, SeesOnlyWritersThatOpenedTheFileAfterTheMark) {
  const char* path = path_.c_str();
  WriterPipes early_pipes;
  ChildProcess early([path, &early_pipes] {
    const int fd = open(path, O_WRONLY);
    early_pipes.Signal(early_pipes.done);
    early_pipes.Await(early_pipes.go);
    close(fd);
    early_pipes.Signal(early_pipes.done);
    pause();
  });
  // Makes sure the child's descriptor is older than the mark; the probe through it then raises no
  // notice.
  early_pipes.Await(early_pipes.done);

  RecordingTarget target;  // outlives the listener that calls it
  TVtxFd listener;
  listener.Attach(path_, reader_.Get(), target);
  EXPECT_FALSE(listener.SeesAllWriters());
  early_pipes.Signal(early_pipes.go);
  // The child reports only after its close, so the second scan cannot meet the old descriptor.
  early_pipes.Await(early_pipes.done);
  EXPECT_TRUE(listener.SeesAllWriters());

  WriterPipes late_pipes;
  ChildProcess late([path, &late_pipes] {
    [[maybe_unused]] const int fd = open(path, O_RDWR | O_APPEND);
    late_pipes.Signal(late_pipes.done);
    pause();
  });
  late_pipes.Await(late_pipes.done);
  EXPECT_TRUE(listener.SeesAllWriters());
  EXPECT_TRUE(target.Taken().empty());  // the probing writes wrote nothing and saved nothing
  EXPECT_EQ(testing::ReadWhole(path_), original_);
}

// The listener sleeps 700 ms on a notice due after 150 ms, so the watchdog answers it at about 150
// to 170 ms. It records the error before letting the write go on, so the check after the child's
// exit cannot come too early.
TEST_F(VtxFdTest, AStuckListenerFailsTheHealthCheckAndTheWriteStillGoesOn) {
  VtxFdOptions options;
  options.listener_count = 2;
  options.reply_deadline = 150ms;
  options.before_reply = [] { std::this_thread::sleep_for(700ms); };
  RecordingTarget target;
  TVtxFd listener(options);
  listener.Attach(path_, reader_.Get(), target);
  listener.CheckHealth();
  const char* path = path_.c_str();
  ChildProcess writer([path] {
    const int fd = open(path, O_WRONLY);
    [[maybe_unused]] auto n = pwrite(fd, "late", 4, 0);
  });
  EXPECT_TRUE(writer.Exited(20s));  // the watchdog let it through
  try {
    listener.CheckHealth();
    FAIL();
  } catch (const EVtxFdException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Driver thread aborted ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vtx
