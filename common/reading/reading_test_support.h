// Fixtures of the consistent-reading tests: files, writer processes and a probe of whether this
// machine lets the copy-on-write listener run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/reading/vtx_fd.h"
#include "platform/file_io.h"

namespace vtx::testing {

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return data;
}

inline void WriteWhole(const std::string& path, const std::vector<uint8_t>& data) {
  fs::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd.Get(), data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  fsync(fd.Get());
}

inline std::vector<uint8_t> ReadWhole(const std::string& path) {
  fs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

// Why the listener cannot run here (not root, kernel before 6.14, a file system without
// pre-content notices), or nothing when it can watch a file in this folder.
inline std::optional<std::string> ListenerUnavailable(const std::string& folder) {
  try {
    VtxFdOptions options;
    options.listener_count = 1;
    TVtxFd listener(options);
    const std::string path = folder + "/listener-probe";
    WriteWhole(path, {1, 2, 3});
    fs::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct NoTarget : CopyOnWriteTarget {
      std::optional<ByteRange> WantedRange(int64_t o, int64_t, SteadyClock::time_point) override {
        return ByteRange{o, 0};
      }
      bool CopyOnWrite(int32_t, int64_t, bool, const uint8_t*, int64_t,
                       SteadyClock::time_point) override {
        return true;
      }
    } target;
    listener.Attach(path, fd.Get(), target);
    listener.Detach();
    unlink(path.c_str());
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("copy-on-write listener not available here: ") + e.what();
  }
}

// A process of its own that runs body (which must use system calls only: the parent has
// threads) and is killed when the object goes.
class ChildProcess {
 public:
  template <class Body>
  explicit ChildProcess(Body body) : pid_(fork()) {
    if (pid_ == 0) {
      body();
      _exit(0);
    }
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Whether it ended by itself within the limit.
  bool Exited(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Memory shared with a child process, zero-filled.
template <class T>
class SharedBlock {
 public:
  SharedBlock()
      : memory_(
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    new (memory_) T();
  }
  ~SharedBlock() { munmap(memory_, sizeof(T)); }
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;
  T* operator->() { return Get(); }
  T* Get() { return static_cast<T*>(memory_); }

 private:
  void* memory_;
};

// Blocks of a file rewritten pass after pass: every block carries its pass and index, and the
// rest of its bytes follow from both, so that a torn or foreign block shows.
inline constexpr size_t kStampBlock = 65536;

inline void FillStampedBlock(uint8_t* block, int64_t pass, int64_t index) {
  std::memset(block, static_cast<int>((pass * 31 + index) & 0xff), kStampBlock);
  std::memcpy(block, &pass, sizeof pass);
  std::memcpy(block + 8, &index, sizeof index);
}

struct StampCheck {
  bool intact = true;   // every block whole and in its place
  bool ordered = true;  // no block of an older pass before one of a newer pass
  int64_t newest = -1;
  int64_t oldest = -1;
  std::string problem;
  bool Consistent() const { return intact && ordered && newest - oldest <= 1; }
};

inline StampCheck CheckStamps(const std::vector<uint8_t>& data, size_t blocks) {
  StampCheck check;
  if (data.size() != blocks * kStampBlock) {
    check.intact = false;
    check.problem = "size " + std::to_string(data.size());
    return check;
  }
  std::vector<uint8_t> expected(kStampBlock);
  int64_t previous = -1;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = data.data() + b * kStampBlock;
    int64_t pass = 0;
    std::memcpy(&pass, block, sizeof pass);
    FillStampedBlock(expected.data(), pass, static_cast<int64_t>(b));
    if (std::memcmp(expected.data(), block, kStampBlock) != 0) {
      check.intact = false;
      check.problem = "block " + std::to_string(b) + " torn or misplaced";
      return check;
    }
    if (b > 0 && pass > previous) {
      check.ordered = false;
      check.problem = "block " + std::to_string(b) + " of pass " + std::to_string(pass) +
                      " after a block of pass " + std::to_string(previous);
    }
    previous = pass;
    check.newest = b == 0 ? pass : std::max(check.newest, pass);
    check.oldest = b == 0 ? pass : std::min(check.oldest, pass);
  }
  if (check.newest - check.oldest > 1 && check.problem.empty()) {
    check.problem =
        "passes " + std::to_string(check.oldest) + " to " + std::to_string(check.newest);
  }
  return check;
}

}  // namespace vtx::testing
