#include "platform/system.h"

#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/errors.h"

namespace vtx {
namespace {

// The program's mode and the question handlers belong to the process by nature: one program
// runs either for a person or as a service.
struct ProcessState {
  std::atomic<bool> interactive{false};
  std::mutex mutex;
  std::shared_ptr<QuestionHandler> handler;
};

ProcessState& State() {
  static ProcessState state;
  return state;
}

thread_local std::shared_ptr<QuestionHandler> thread_handler;

std::shared_ptr<QuestionHandler> CurrentHandler() {
  if (thread_handler) return thread_handler;
  std::lock_guard lock(State().mutex);
  return State().handler;
}

// statfs(2) magic numbers.
constexpr long kLocalTypes[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x794C7630,  // overlay
    0xF2F52010,  // f2fs
    0x3153464A,  // jfs
    0x52654973,  // reiserfs
    0x2FC12FC1,  // zfs
    0xCA451A4E,  // bcachefs
    0x3434,      // nilfs2
    0x4D44,      // vfat, msdos
    0x2011BAB0,  // exfat
    0x5346544E,  // ntfs
    0x7366746E,  // ntfs3
    0x482B,      // hfsplus
    0x73717368,  // squashfs
};

}  // namespace

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool IsInteractive() {
  return State().interactive.load();
}

void SetInteractive(bool interactive) {
  State().interactive.store(interactive);
}

void SetQuestionHandler(std::shared_ptr<QuestionHandler> handler) {
  std::lock_guard lock(State().mutex);
  State().handler = std::move(handler);
}

ScopedQuestionHandler::ScopedQuestionHandler(std::shared_ptr<QuestionHandler> handler)
    : previous_(std::exchange(thread_handler, std::move(handler))) {}

ScopedQuestionHandler::~ScopedQuestionHandler() {
  thread_handler = std::move(previous_);
}

int AskQuestion(const std::string& text, const std::string& caption, int buttons) {
  if (!IsInteractive()) return 0;
  const auto handler = CurrentHandler();
  return handler ? handler->Ask(text, caption, buttons) : 0;
}

unsigned UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool IsLocalFileSystemType(long statfs_type) {
  // The kernel reports the magic as a signed word; compare the low 32 bits.
  const auto type = static_cast<uint32_t>(statfs_type);
  for (long local : kLocalTypes) {
    if (static_cast<uint32_t>(local) == type) return true;
  }
  return false;
}

bool IsLocalDisk(const std::string& path) {
  struct statfs st {};
  return statfs(path.c_str(), &st) == 0 && IsLocalFileSystemType(st.f_type);
}

std::string TemporaryFolder() {
  const char* folder = getenv("TMPDIR");
  std::string result = folder && *folder ? folder : "/tmp";
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string CreateTemporaryFile(const std::string& folder, const std::string& prefix) {
  std::string path = folder + "/" + prefix + "XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) RaiseOSError(errno, "Nie można utworzyć pliku tymczasowego w \"" + folder + "\".");
  close(fd);
  return path;
}

}  // namespace vtx
