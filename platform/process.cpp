#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/errors.h"
#include "base/text_format.h"
#include "platform/file_io.h"

extern char** environ;

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;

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
  int exit_code = 0;
};

// Waits for the child until the time-out, reading its output pipe (when given) meanwhile. A
// grandchild that keeps the pipe open does not hold the wait: it ends with the child.
WaitResult WaitForExit(pid_t pid, int timeout_ms, int pipe_fd, std::string* output) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const fs::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool pipe_open = pipe_fd >= 0;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) {
      if (pipe_open) DrainPipe(pipe_fd, *output);
      // ECHILD: someone else collected it, and its exit code is lost.
      return {true, reaped == pid ? ExitCode(status) : -1};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pipe_open) DrainPipe(pipe_fd, *output);
      return {};
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pipe_open) fds[count++] = {pipe_fd, POLLIN, 0};
    if (pidfd.Valid()) fds[count++] = {pidfd.Get(), POLLIN, 0};
    // Without a process descriptor (older kernels) the child is looked at every 20 ms.
    const int wait_ms = static_cast<int>(pidfd.Valid() ? left : std::min<int64_t>(left, 20));
    if (poll(fds, count, wait_ms) > 0 && pipe_open && fds[0].revents != 0) {
      pipe_open = DrainPipe(pipe_fd, *output);
    }
  }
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
  run.pid = Spawn({"/bin/sh", "-c", command_line}, write_end.Get(), false, error);
  if (run.pid < 0) RaiseOSError(error, "Nie można wykonać polecenia \"" + command_line + "\".");
  run.started = true;
  write_end.Reset();
  fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
  const WaitResult result =
      WaitForExit(run.pid, std::max(timeout_ms, 0), read_end.Get(), &run.output);
  if (result.ended && timeout_ms >= 0) {
    run.exit_code = result.exit_code;
  } else {
    run.timed_out = true;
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
