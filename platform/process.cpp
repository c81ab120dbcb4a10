#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/text_format.h"
#include "platform/file_io.h"

extern char** environ;

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stopped command has to end on SIGTERM before its group is killed.
constexpr int kStopGraceMs = 3000;
// SIGKILL cannot be refused; this only bounds a child stuck in the kernel.
constexpr int kKilledWaitMs = 2000;
constexpr int kGroupPollMs = 20;

// Children started here that nobody waits for any more. Each later start collects those that
// have ended, so none stays a zombie for long. The list is process-wide because children are.
class AbandonedChildren {
 public:
  static AbandonedChildren& Instance() {
    static AbandonedChildren children;
    return children;
  }

  void Add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
  }

  void Collect() {
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> pids_;
};

// Sets the child's signals back to what a freshly started program expects, whatever the
// starting process blocks or ignores (an ignored SIGPIPE would otherwise be inherited).
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_group) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class SpawnFileActions {
 public:
  // output_fd >= 0 becomes the child's standard output and standard error.
  explicit SpawnFileActions(int output_fd) {
    posix_spawn_file_actions_init(&actions_);
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO);
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts argv[0] (searched in PATH when it has no "/"). Answers the pid, or -1 with the error.
pid_t Spawn(const std::vector<std::string>& argv, int output_fd, bool new_group, int& error) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const SpawnFileActions actions(output_fd);
  const SpawnAttributes attributes(new_group);
  pid_t pid = -1;
  error = posix_spawnp(&pid, args[0], actions.Get(), attributes.Get(), args.data(), environ);
  return error == 0 ? pid : -1;
}

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what the pipe holds now, keeping the output up to its limit and dropping the rest.
// Answers false once the pipe is closed by every writer.
bool DrainPipe(int fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = kMaxCapturedOutput - std::min(output.size(), kMaxCapturedOutput);
      output.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;  // open but empty for now; otherwise closed
  }
}

struct WaitResult {
  bool ended = false;
  bool stop_requested = false;
  int exit_code = 0;
};

// Wakes a poll when a stop is requested, so that a wait for a child ends at once.
class StopWakeUp {
 public:
  explicit StopWakeUp(std::stop_token stop)
      : event_(stop.stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
        callback_(std::move(stop), [this] {
          const uint64_t one = 1;
          if (event_.Valid()) (void)!write(event_.Get(), &one, sizeof one);
        }) {}
  StopWakeUp(const StopWakeUp&) = delete;
  StopWakeUp& operator=(const StopWakeUp&) = delete;
  int Fd() const { return event_.Get(); }

 private:
  fs::UniqueFd event_;
  std::stop_callback<std::function<void()>> callback_;
};

// Waits for the child until the time-out or a stop request, reading its output pipe (when
// given) meanwhile. A grandchild that keeps the pipe open does not hold the wait: it ends with
// the child.
WaitResult WaitForExit(pid_t pid, int timeout_ms, int pipe_fd, std::string* output,
                       std::stop_token stop = {}) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const fs::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const StopWakeUp wake_up(stop);
  bool pipe_open = pipe_fd >= 0;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) {
      if (pipe_open) DrainPipe(pipe_fd, *output);
      // ECHILD: someone else collected it, and its exit code is lost.
      return {true, false, reaped == pid ? ExitCode(status) : -1};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || stop.stop_requested()) {
      if (pipe_open) DrainPipe(pipe_fd, *output);
      return {false, stop.stop_requested(), 0};
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (pipe_open) fds[count++] = {pipe_fd, POLLIN, 0};
    if (pidfd.Valid()) fds[count++] = {pidfd.Get(), POLLIN, 0};
    if (wake_up.Fd() >= 0) fds[count++] = {wake_up.Fd(), POLLIN, 0};
    // Without a process descriptor (older kernels) the child is looked at every 20 ms.
    const int wait_ms = static_cast<int>(pidfd.Valid() ? left : std::min<int64_t>(left, 20));
    if (poll(fds, count, wait_ms) > 0 && pipe_open && fds[0].revents != 0) {
      pipe_open = DrainPipe(pipe_fd, *output);
    }
  }
}

// Waits until no process of the group is left, at most until the deadline.
void AwaitEmptyGroup(pid_t group, Clock::time_point deadline) {
  while (kill(-group, 0) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPollMs));
}

// Ends a stopped command with everything it started: the group gets SIGTERM, and what is left
// of it after the grace period gets SIGKILL, so no part of it outlives the stop.
WaitResult EndProcessGroup(pid_t group, int pipe_fd, std::string* output) {
  const auto grace_end = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
  kill(-group, SIGTERM);
  WaitResult result = WaitForExit(group, kStopGraceMs, pipe_fd, output);
  AwaitEmptyGroup(group, grace_end);
  kill(-group, SIGKILL);
  if (!result.ended) result = WaitForExit(group, kKilledWaitMs, pipe_fd, output);
  result.stop_requested = true;
  return result;
}

std::string JoinArguments(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

LaunchedProcess Launch(const std::vector<std::string>& argv, int wait_ms,
                       const std::string& shown_command) {
  AbandonedChildren::Instance().Collect();
  if (argv.empty() || argv[0].empty()) {
    throw EOSError(ENOENT, FormatText("Nie można wykonać polecenia \"%s\". %s",
                                      {shown_command, SystemErrorText(ENOENT)}));
  }
  int error = 0;
  LaunchedProcess process;
  process.pid = Spawn(argv, -1, true, error);
  if (process.pid < 0) {
    throw EOSError(error, FormatText("Nie można wykonać polecenia \"%s\". %s",
                                     {shown_command, SystemErrorText(error)}));
  }
  if (wait_ms > 0) {
    const WaitResult result = WaitForExit(process.pid, wait_ms, -1, nullptr);
    process.finished = result.ended;
    process.exit_code = result.exit_code;
  }
  if (!process.finished) AbandonedChildren::Instance().Add(process.pid);
  return process;
}

}  // namespace

CapturedRun RunCaptured(const std::string& command_line, int timeout_ms) {
  return RunCaptured(command_line, timeout_ms, {});
}

CapturedRun RunCaptured(const std::string& command_line, int timeout_ms, std::stop_token stop) {
  AbandonedChildren::Instance().Collect();
  CapturedRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.exit_code = errno;
    return run;
  }
  fs::UniqueFd read_end(fds[0]);
  fs::UniqueFd write_end(fds[1]);
  int error = 0;
  // A group of its own only when it may have to be stopped: a command in a group apart from
  // the terminal's could no longer read the caller's terminal.
  const bool stoppable = stop.stop_possible();
  run.pid = Spawn({"/bin/sh", "-c", command_line}, write_end.Get(), stoppable, error);
  if (run.pid < 0) RaiseOSError(error, "Nie można wykonać polecenia \"" + command_line + "\".");
  run.started = true;
  write_end.Reset();
  fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
  WaitResult result =
      WaitForExit(run.pid, std::max(timeout_ms, 0), read_end.Get(), &run.output, stop);
  if (result.stop_requested && timeout_ms >= 0)
    result = EndProcessGroup(run.pid, read_end.Get(), &run.output);
  run.stopped = result.stop_requested && timeout_ms >= 0;
  if (result.ended && timeout_ms >= 0) {
    run.exit_code = result.exit_code;
  } else {
    run.timed_out = !run.stopped;
    if (!result.ended) AbandonedChildren::Instance().Add(run.pid);
  }
  return run;
}

LaunchedProcess LaunchProgram(const std::vector<std::string>& argv, int wait_ms) {
  return Launch(argv, wait_ms, JoinArguments(argv));
}

LaunchedProcess LaunchProcess(const std::string& command_line, int wait_ms) {
  return Launch({"/bin/sh", "-c", command_line}, wait_ms, command_line);
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace vtx
