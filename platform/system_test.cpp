#include "platform/system.h"

#include <sched.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

class RecordingHandler : public QuestionHandler {
 public:
  explicit RecordingHandler(int answer) : answer_(answer) {}
  int Ask(const std::string& text, const std::string& caption, int buttons) override {
    // One string holds all three arguments, so a single comparison covers them; it stays empty
    // until the first question.
    last = text + "|" + caption + "|" + std::to_string(buttons);
    return answer_;
  }
  std::string last;

 private:
  int answer_;
};

// Puts the process-wide mode and handler back after each test.
class Questions : public ::testing::Test {
 protected:
  void TearDown() override {
    SetInteractive(false);
    SetQuestionHandler(nullptr);
  }
};

TEST_F(Questions, ServiceModeAnswersZero) {
  auto handler = std::make_shared<RecordingHandler>(IDYES);
  SetQuestionHandler(handler);
  SetInteractive(false);
  // The handler would answer IDYES, which is not 0, so a 0 shows that service mode went past it.
  EXPECT_EQ(AskQuestion("Czy kontynuować?", "Pytanie", MB_YESNO), 0);
  EXPECT_EQ(handler->last, "");  // nobody was asked
  SetInteractive(true);
  // MB_YESNO is 4 and MB_DEFBUTTON2 is 256; the handler must receive their sum, 260, with the
  // default-button flag still in it.
  EXPECT_EQ(AskQuestion("Czy kontynuować?", "Pytanie", MB_YESNO | MB_DEFBUTTON2), IDYES);
  EXPECT_EQ(handler->last, "Czy kontynuować?|Pytanie|260");
  SetQuestionHandler(nullptr);
  EXPECT_EQ(AskQuestion("x", "y", MB_OK), 0);  // nobody to ask
}

TEST_F(Questions, AThreadsOwnHandlerComesFirst) {
  SetInteractive(true);
  auto everyone = std::make_shared<RecordingHandler>(IDNO);
  SetQuestionHandler(everyone);
  {
    ScopedQuestionHandler mine(std::make_shared<RecordingHandler>(IDCANCEL));
    EXPECT_EQ(AskQuestion("a", "b", MB_YESNOCANCEL), IDCANCEL);
    int other_thread_answer = -1;
    // Joining in the same statement makes sure the answer is written before the next line reads
    // it. The new thread has no handler of its own, so it must get IDNO from the shared one.
    std::jthread([&] { other_thread_answer = AskQuestion("a", "b", MB_YESNOCANCEL); }).join();
    EXPECT_EQ(other_thread_answer, IDNO);
    {
      ScopedQuestionHandler inner(std::make_shared<RecordingHandler>(IDOK));
      EXPECT_EQ(AskQuestion("a", "b", MB_OK), IDOK);
    }
    // Leaving the inner scope must bring back the outer scoped handler (IDCANCEL), not the shared
    // one (IDNO).
    EXPECT_EQ(AskQuestion("a", "b", MB_YESNOCANCEL), IDCANCEL);
  }
  EXPECT_EQ(AskQuestion("a", "b", MB_YESNO), IDNO);
}

TEST(LocalDisk, FileSystemTypes) {
  // The cifs number is listed twice because its top bit is set: read as a signed 32-bit word and
  // widened to a 64-bit long, it becomes 0xFFFFFFFFFF534D42, and that form must be recognised too.
  struct Case {
    long type;
    bool local;
  } cases[] = {
      {0xEF53, true},                                                // ext4
      {0x58465342, true},                                            // xfs
      {0x9123683E, true},                                            // btrfs
      {0x01021994, true},                                            // tmpfs
      {0x794C7630, true},                                            // overlay
      {0x6969, false},                                               // nfs
      {0x517B, false},                                               // smb
      {0xFF534D42, false},                                           // cifs
      {static_cast<long>(static_cast<int32_t>(0xFF534D42)), false},  // cifs as a signed word
      {0xFE534D42, false},                                           // smb2
      {0x65735546, false},                                           // fuse
      {0x01021997, false},                                           // 9p
      {0x5346414F, false},                                           // afs
      {0x00C36400, false},                                           // ceph
      {0x73757245, false},                                           // coda
      {0x564C, false},                                               // ncp
      {0x9FA0, false},                                               // proc
      {0x9660, false},                                               // iso9660
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsLocalFileSystemType(c.type), c.local) << std::hex << c.type;
  EXPECT_FALSE(IsLocalDisk("/proc"));
  // A path that does not exist counts as not local.
  EXPECT_FALSE(IsLocalDisk("/no/such/path"));
  if (fs::FolderExists("/dev/shm")) {
    EXPECT_TRUE(IsLocalDisk("/dev/shm"));  // tmpfs
  }
}

TEST(TemporaryFiles, FolderAndUniqueFiles) {
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because setenv and unsetenv may invalidate the pointer that getenv gave.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(TemporaryFolder(), "/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(TemporaryFolder(), "/tmp");
  // When TMPDIR was not set before, the unsetenv above has already restored that state.
  if (previous) setenv("TMPDIR", previous->c_str(), 1);

  testing::TempFolder tmp;
  const std::string a = CreateTemporaryFile(tmp.Path(), "vtx");
  const std::string b = CreateTemporaryFile(tmp.Path(), "vtx");
  EXPECT_NE(a, b);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(a.rfind(tmp / "vtx", 0), 0u);
  EXPECT_EQ(fs::FileSize(a), 0);
  // The mask drops the file type bits; the owner alone may read and write.
  EXPECT_EQ(fs::Status(a)->mode & 0777, 0600u);
  EXPECT_THROW(CreateTemporaryFile(tmp / "missing", "vtx"), EOSError);
}

// A worker that a service unit or taskset keeps to fewer processors than the machine has must
// not start a compressing thread for every processor of the machine.
TEST(Processors, TheCountFollowsTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableProcessorCount(), 1u);
  }).join();
}

}  // namespace
}  // namespace vtx
