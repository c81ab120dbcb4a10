// Runs a real program of the build for an end-to-end test: its own environment, standard output
// and error kept in files, and a stop (SIGTERM, then SIGKILL) when the test is over.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"

extern char** environ;

namespace vtx::testing {

class ProgramProcess {
 public:
  // Starts `program` with the arguments; `environment` entries ("NAME=value") are added to the
  // test's own environment. Output goes to `output_path`; standard input comes from
  // `input_path` when one is given.
  ProgramProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& output_path,
                 const std::string& input_path = {})
      : output_path_(output_path) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& e : environment) env_text.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input_path.empty())
      posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramProcess() { Stop(); }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The exit code once the program has ended within the wait.
  std::optional<int> WaitExit(int wait_ms) {
    if (exit_code_) return exit_code_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (pid_ > 0) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // SIGTERM, and SIGKILL when it has not ended after the wait.
  std::optional<int> Stop(int wait_ms = 20000) {
    if (pid_ <= 0) return exit_code_;
    Signal(SIGTERM);
    if (auto code = WaitExit(wait_ms)) return code;
    Signal(SIGKILL);
    WaitExit(5000);
    return std::nullopt;
  }

  std::string Output() const {
    std::ifstream in(output_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string output_path_;
};

struct ToolRun {
  int code = -1;
  std::string output;  // standard output and standard error
};

// Runs "vtxtool ARGUMENTS" through the shell; `input`, when given, is its standard input.
inline ToolRun RunVtxtool(const std::string& arguments, const std::string& input = "") {
  ToolRun run;
  const std::string feed = input.empty() ? "</dev/null " : "printf '%s\\n' '" + input + "' | ";
  const std::string command = feed + std::string(VTX_BIN_DIR) + "/vtxtool " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// INSTALL and UNINSTALL of a program against a unit folder of the test and a systemctl that
// records its calls in systemctl.calls.
class ServiceInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::CreateFolder(folder_ / "units"));
    ASSERT_TRUE(fs::CreateFolder(folder_ / "systemd"));
    ASSERT_TRUE(fs::CreateFolder(folder_ / "bin"));
    std::string fake = folder_ / "bin/systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << (folder_ / "systemctl.calls") << "'\n";
    ::chmod(fake.c_str(), 0755);
  }

  // Runs `program` with its home (`home_variable`) in the test's folder, the test's unit
  // folders and systemctl; the output goes to `log`. Answers the exit code.
  std::optional<int> RunInstaller(const std::string& program, const std::string& home_variable,
                                  std::vector<std::string> arguments, const std::string& log,
                                  bool systemd_running) {
    const char* path = std::getenv("PATH");
    ProgramProcess process(
        program, arguments,
        {home_variable + "=" + (folder_ / "home"), "VTX_UNIT_FOLDER=" + (folder_ / "units"),
         "VTX_SYSTEMD_FOLDER=" + (folder_ / (systemd_running ? "systemd" : "none")),
         "PATH=" + (folder_ / "bin") + ":" + (path ? path : "/usr/bin:/bin")},
        log);
    return process.WaitExit(20000);
  }

  TempFolder folder_;
};

// A word for sh(1) that stands for exactly this text.
inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Bytes that no compression shrinks, the same for the same seed.
inline std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace vtx::testing
