// Support of the end-to-end tests that run the real VTXServer: the program with a temporary
// home and its own port, and reading what it wrote into its catalog.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "platform/loopback_port_test_support.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/sqlite.h"
#include "server/net/net_test_support.h"
#include "tests/program_test_support.h"

namespace vtx::testing {

using namespace std::chrono_literals;

inline const std::string kServerProgram = std::string(VTX_BIN_DIR) + "/VTXServer";
inline const std::string kWorkerProgram = std::string(VTX_BIN_DIR) + "/VTXWorker";
inline const std::string kToolProgram = std::string(VTX_BIN_DIR) + "/vtxtool";

// "HH:MM" an hour ago: a daily task at that time has its next term in about 23 hours, so it
// never falls due by itself while the tests run.
inline std::string HourAgo() {
  const DateTimeParts p = DecodeDateTime(Now() - 1.0 / 24);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", p.hour, p.minute);
  return text;
}

template <typename Check>
bool WaitFor(Check check, std::chrono::milliseconds timeout = 60s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

// VTXServer as a child with its home; its standard output and error go to a file.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& home, std::vector<std::string> switches = {})
      : process_(kServerProgram, switches, {"VTX_SERVER_HOME=" + home},
                 home + "/server-" + std::to_string(++runs_) + ".out") {}

  bool Started() const { return process_.Started(); }
  pid_t Pid() const { return process_.Pid(); }
  // Sends the signal and answers the exit code (128 + the signal for a signal).
  int Stop(int signal = SIGTERM) {
    process_.Signal(signal);
    return Wait();
  }
  int Wait() { return process_.WaitExit(60000).value_or(-1); }
  std::string Output() const { return process_.Output(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }

 private:
  static inline int runs_ = 0;
  ProgramProcess process_;
};

struct LoggedRow {
  std::string name;
  int64_t level;
  std::string text;
};

// A log row with the task and the kind of event it belongs to.
struct LogEntry {
  std::string name;
  int64_t level = 0;
  std::string text;
  std::string task;
  int64_t kind = 0;
};

// The terms of one task as its row keeps them.
struct TaskTerms {
  double next = 0;
  double last = 0;
};

// A server home with a new catalog and a VTXServer.ini for 127.0.0.1 and a free port, with
// the console closed.
class ServerHome {
 public:
  ServerHome() {
    CreateCatalog(folder_.Path(), "0.9.0.1", folder_ / "store");
    std::ofstream ini(folder_ / "VTXServer.ini");
    ini << "[Server]\nListenAddress=127.0.0.1\nPort=" << port_ << "\n";
    // Closed unless a test opens it: every test server would ask for its one default port.
    ini << "[Console]\nEnabled=0\n";
  }

  const std::string& Path() const { return folder_.Path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }
  uint16_t Port() const { return port_; }

  // A station row as the console would have made it.
  void AddStation(const std::string& name, bool time_sync, const std::string& commands = {}) {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    auto row =
        db.Prepare("INSERT INTO CON (NAME, DISPLAY, TIMESYNC, Commands) VALUES (?, 1, ?, ?)");
    row.BindAll(name, time_sync, commands);
    row.Run();
  }

  void SetStationValue(const std::string& name, const std::string& column, int64_t value) {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    auto row = db.Prepare("UPDATE CON SET " + sql::QuoteIdentifier(column) + " = ? WHERE NAME = ?");
    row.BindAll(value, name);
    row.Run();
  }

  std::unique_ptr<ServerProcess> Start(std::vector<std::string> switches = {}) {
    auto server = std::make_unique<ServerProcess>(Path(), std::move(switches));
    EXPECT_TRUE(server->Started());
    EXPECT_TRUE(server->WaitForOutput("Uruchomienie serwera")) << server->Output();
    return server;
  }

  std::vector<LoggedRow> Log() const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto rows = db.Prepare("SELECT NAME, LVL, TEXT FROM LOG ORDER BY rowid");
    std::vector<LoggedRow> log;
    while (rows.Step()) log.push_back({rows.Text(0), rows.Integer(1), rows.Text(2)});
    return log;
  }
  size_t CountLog(const std::string& name, const std::string& text) const {
    size_t n = 0;
    for (const auto& row : Log())
      if (row.name == name && row.text == text) ++n;
    return n;
  }
  bool WaitForLog(const std::string& name, const std::string& text, size_t count = 1) const {
    return WaitFor([&] { return CountLog(name, text) >= count; });
  }
  std::vector<LogEntry> Entries() const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto rows = db.Prepare(
        "SELECT NAME, LVL, TEXT, COALESCE(TASKNAME, ''), COALESCE(LOGTYPE, 0) FROM LOG ORDER BY "
        "rowid");
    std::vector<LogEntry> log;
    while (rows.Step())
      log.push_back({rows.Text(0), rows.Integer(1), rows.Text(2), rows.Text(3), rows.Integer(4)});
    return log;
  }

  TaskTerms Terms(const std::string& station, const std::string& task) const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare(
        "SELECT COALESCE(NextTerm, 0), COALESCE(LastTerm, 0) FROM Tasks WHERE StationName = ? "
        "AND TaskName = ?");
    row.BindAll(station, task);
    if (!row.Step()) return {};
    return {row.Real(0), row.Real(1)};
  }
  void SetNextTerm(const std::string& station, const std::string& task, double term) {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("UPDATE Tasks SET NextTerm = ? WHERE StationName = ? AND TaskName = ?");
    row.BindAll(term, station, task);
    row.Run();
  }

  bool StationExists(const std::string& name) const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("SELECT COUNT(*) FROM CON WHERE NAME = ?");
    row.Bind(1, name);
    return row.Step() && row.Integer(0) == 1;
  }

 private:
  TempFolder folder_;
  uint16_t port_ = FreePort();
};

// A program run to its end: its exit code and what it wrote to standard output and error.
struct ProgramResult {
  int exit_code = -1;
  std::string output;
};

// Runs `program` with the arguments, `input` on its standard input, and waits for its end.
inline ProgramResult RunProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::string& input = {}) {
  TempFolder scratch;
  const std::string in_path = scratch / "stdin";
  std::ofstream(in_path) << input;
  ProgramProcess process(program, arguments, {}, scratch / "output", in_path);
  ProgramResult result;
  if (!process.Started()) return result;
  // A program run to its end: an hour is no limit a test meets, only one that ends a hang.
  result.exit_code = process.WaitExit(3600000).value_or(-1);
  result.output = process.Output();
  return result;
}

// A worker home whose VTXWorker.ini connects to the server on 127.0.0.1 under a fixed station
// name, and never sets the machine's clock.
class WorkerHome {
 public:
  WorkerHome(uint16_t port, const std::string& station) {
    IniFile ini(folder_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteInteger("CONNECTION", "PORT", port);
    ini.WriteString("CONNECTION", "VIRTUALNAME", station);
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 200);
  }

  const std::string& Path() const { return folder_.Path(); }

  std::unique_ptr<ProgramProcess> Start() {
    auto worker = std::make_unique<ProgramProcess>(
        kWorkerProgram, std::vector<std::string>{},
        std::vector<std::string>{"VTX_WORKER_HOME=" + folder_.Path()},
        folder_ / ("worker-" + std::to_string(++runs_) + ".out"));
    EXPECT_TRUE(worker->Started());
    return worker;
  }

 private:
  TempFolder folder_;
  int runs_ = 0;
};

}  // namespace vtx::testing
