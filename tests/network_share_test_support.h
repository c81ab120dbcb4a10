// Real servers on 127.0.0.1 for the network drive tests: a private smbd with a user of its own
// and an FTP server (pyftpdlib), each in a process group of its own that goes with the object,
// also when a test stops half-way. A password reaches a server only through a file of mode
// 0600 read on its standard input, so that no command line of the test holds it either.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/loopback_port_test_support.h"
#include "platform/mounter.h"
#include "platform/process.h"

extern char** environ;

namespace vtx::testing {

inline bool ProgramThere(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Why a FUSE mount through rclone cannot be made here; empty when it can.
inline std::string FuseMountUnavailable() {
  if (geteuid() != 0) return "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing";
  if (!ProgramThere("rclone")) return "rclone is missing (scripts/setup installs it)";
  if (!ProgramThere("fusermount3")) return "fusermount3 is missing (package fuse3)";
  return "";
}

// Debian's own interpreter: the modules of its packages are not in another python3 on PATH.
inline constexpr char kDebianPython[] = "/usr/bin/python3";

inline void WritePrivateFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Waits (at most `limit`) until the condition holds.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A shell command in a process group of its own; the whole group ends with the object.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::string& command_line) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>(command_line.c_str()), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~LoopbackServer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!WaitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   std::chrono::seconds(3))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::kill(-pid_, SIGKILL);  // what the group's leader left behind
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// smbd on 127.0.0.1 serving `folder` as the share "dane" to the user `user` (an account of
// this machine, as Samba needs) with a password of its own private user database.
class SmbServer {
 public:
  static std::string Unavailable() {
    if (!ProgramThere("smbd") || !ProgramThere("smbpasswd"))
      return "smbd is missing (package samba)";
    return "";
  }

  SmbServer(const TempFolder& temp, const std::string& folder, const std::string& user,
            const std::string& password)
      : port_(FreePort()) {
    const std::string home = temp / "smb";
    for (const char* sub : {"", "/private", "/lock", "/state", "/cache", "/pid", "/ncalrpc"})
      fs::ForceFolders(home + sub);
    ::chmod((home + "/private").c_str(), 0700);
    const std::string config = home + "/smb.conf";
    std::ofstream(config) << "[global]\n"
                          << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n"
                          << "  smb ports = " << port_ << "\n"
                          << "  private dir = " << home << "/private\n"
                          << "  lock directory = " << home << "/lock\n"
                          << "  state directory = " << home << "/state\n"
                          << "  cache directory = " << home << "/cache\n"
                          << "  pid directory = " << home << "/pid\n"
                          << "  ncalrpc dir = " << home << "/ncalrpc\n"
                          << "  log file = " << home << "/smbd.log\n"
                          << "  passdb backend = tdbsam:" << home << "/private/passdb.tdb\n"
                          << "  server role = standalone server\n  disable netbios = yes\n"
                          << "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n"
                          << "  disable spoolss = yes\n  server min protocol = SMB2\n"
                          << "[dane]\n  path = " << folder << "\n  read only = no\n";
    const std::string secret = home + "/private/password";
    WritePrivateFile(secret, password + "\n" + password + "\n");
    CapturedRun added = RunCaptured("smbpasswd -c " + ShellQuote(config) + " -s -a " +
                                        ShellQuote(user) + " < " + ShellQuote(secret),
                                    10000);
    ::unlink(secret.c_str());
    if (added.exit_code != 0) {
      error_ = "smbpasswd failed: " + added.output;
      return;
    }
    process_ = std::make_unique<LoopbackServer>("exec smbd -F --no-process-group -d 0 -s " +
                                                ShellQuote(config) + " </dev/null >" +
                                                ShellQuote(home + "/out.log") + " 2>&1");
    if (!WaitUntil([this] { return Accepts(port_); }))
      error_ = "smbd did not start: " + FileText(home + "/out.log") + FileText(home + "/smbd.log");
  }

  const std::string& Error() const { return error_; }
  int Port() const { return port_; }

 private:
  int port_;
  std::string error_;
  std::unique_ptr<LoopbackServer> process_;
};

// An FTP server on 127.0.0.1 with one user who may write into `folder`.
class FtpServer {
 public:
  static std::string Unavailable() {
    if (std::system((std::string(kDebianPython) + " -c 'import pyftpdlib' 2>/dev/null").c_str()))
      return "pyftpdlib is missing (package python3-pyftpdlib)";
    return "";
  }

  FtpServer(const TempFolder& temp, const std::string& folder, const std::string& user,
            const std::string& password) {
    const std::string home = temp / "ftp";
    fs::ForceFolders(home);
    ::chmod(home.c_str(), 0700);
    std::ofstream(home + "/server.py") << kScript;
    const std::string port_file = home + "/port";
    WritePrivateFile(home + "/login", user + "\t" + password + "\t" + folder + "\t" + port_file);
    process_ = std::make_unique<LoopbackServer>(
        std::string("exec ") + kDebianPython + " " + ShellQuote(home + "/server.py") + " < " +
        ShellQuote(home + "/login") + " >" + ShellQuote(home + "/out.log") + " 2>&1");
    if (!WaitUntil([&] { return fs::FileExists(port_file); })) {
      error_ = "the FTP server did not start: " + FileText(home + "/out.log");
      return;
    }
    ::unlink((home + "/login").c_str());
    port_ = std::atoi(FileText(port_file).c_str());
  }

  const std::string& Error() const { return error_; }
  int Port() const { return port_; }

 private:
  // Binds a port of its own choice and tells it through a file that appears whole.
  static constexpr char kScript[] = R"(import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
user, password, folder, port_file = sys.stdin.readline().rstrip("\n").split("\t")
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, folder, perm="elradfmwMT")
# A refused login is answered at once, not after the usual three seconds.
handler = type("Handler", (FTPHandler,), {"authorizer": authorizer, "auth_failed_timeout": 0.05})
server = FTPServer(("127.0.0.1", 0), handler)
with open(port_file + ".new", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
os.rename(port_file + ".new", port_file)
server.serve_forever()
)";

  int port_ = 0;
  std::string error_;
  std::unique_ptr<LoopbackServer> process_;
};

// Whatever the test leaves mounted goes with the guard, before the temporary folder does.
class DriveGuard {
 public:
  DriveGuard(vtx::SystemMounter& mounter, std::string drive)
      : mounter_(mounter), drive_(std::move(drive)) {}
  ~DriveGuard() {
    mounter_.Unmap(drive_);
    if (mounter_.Mounted(drive_))
      RunCaptured("umount -l " + ShellQuote(mounter_.MountPoint(drive_)), 10000);
  }
  DriveGuard(const DriveGuard&) = delete;
  DriveGuard& operator=(const DriveGuard&) = delete;

 private:
  vtx::SystemMounter& mounter_;
  std::string drive_;
};

inline std::string ThisUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "root";
}

// The command lines of every process of the machine that hold the text.
inline std::vector<std::string> CommandLinesHolding(const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = FileText("/proc/" + pid + "/cmdline");
    if (line.find(text) != std::string::npos) found.push_back(pid + ": " + line);
  }
  return found;
}

}  // namespace vtx::testing
