// Support of the end-to-end tests that run the real VTXServer: the program with a temporary
// home and its own port, and reading what it wrote into its catalog.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "platform/test_folder.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/sqlite.h"
#include "server/net/testing_fakes.h"
#include "tests/worker_process.h"

namespace vtx::testing {

using namespace std::chrono_literals;

// VTX_BIN_DIR comes from the build, so the tests run the programs of their own build tree and not
// ones found on the PATH.
inline const std::string kServerProgram = std::string(VTX_BIN_DIR) + "/VTXServer";
inline const std::string kWorkerProgram = std::string(VTX_BIN_DIR) + "/VTXWorker";

// Asks the kernel for a port: sin_port stays 0 in the zeroed address, so bind picks a free one and
// getsockname reads back which. The socket is closed before the return so that the server can bind
// the same number; nothing holds the port in between.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Polls the check on the calling thread, with 20 ms between tries, and answers as soon as it is
// true. The deadline is only looked at between checks, so a slow check can overrun it.
template <typename Check>
bool WaitFor(Check check, std::chrono::milliseconds timeout = 15s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more try after the deadline catches a condition that came true during the last sleep, and
  // gives a timeout of 0 its one check.
  return check();
}

// VTXServer as a child with its home; its standard output and error go to a file.
class ServerProcess {
 public:
  // The home reaches the program through its environment, not through a switch. The counter gives
  // a second start on the same home a file of its own, for example server-1.out and then
  // server-2.out, so the output of an earlier run is not mixed in.
  explicit ServerProcess(const std::string& home, std::vector<std::string> switches = {})
      : process_(kServerProgram, switches, {"VTX_SERVER_HOME=" + home},
                 home + "/server-" + std::to_string(++runs_) + ".out") {}

  bool Started() const { return process_.Started(); }
  // Sends the signal and answers the exit code (128 + the signal for a signal).
  int Stop(int signal = SIGTERM) {
    process_.Signal(signal);
    return Wait();
  }
  // Waits up to 60 seconds; -1 means that no exit code was obtained, which differs from any code a
  // program can end with.
  int Wait() { return process_.WaitExit(60000).value_or(-1); }
  std::string Output() const { return process_.Output(); }
  // Reads the whole output again at each try and finds the text anywhere in it, so a line from
  // earlier in the same run also counts.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 15s) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }

 private:
  static inline int runs_ = 0;
  ProgramProcess process_;
};

// A row of the LOG table. Log() fills it by position from NAME, LVL, TEXT, so the order of the
// fields must stay that of its SELECT.
struct LogRow {
  std::string name;
  int64_t level;
  std::string text;
};

// A server home with a new catalog and a VTXServer.ini for 127.0.0.1 and a free port.
class ServerHome {
 public:
  // The folder and the port are members and so exist before this body runs. Both files must be
  // written before Start(), because the program reads them while it starts.
  ServerHome() {
    CreateCatalog(folder_.Path(), "0.9.0.1", folder_ / "store");
    std::ofstream ini(folder_ / "VTXServer.ini");
    ini << "[Server]\nListenAddress=127.0.0.1\nPort=" << port_ << "\n";
  }

  const std::string& Path() const { return folder_.Path(); }
  std::string operator/(const std::string& name) const { return folder_ / name; }
  uint16_t Port() const { return port_; }

  // A station row as the console would have made it.
  void AddStation(const std::string& name, bool time_sync, const std::string& commands = {}) {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    auto row =
        db.Prepare("INSERT INTO CON (NAME, DISPLAY, TIMESYNC, Commands) VALUES (?, 1, ?, ?)");
    // Three values for four columns: DISPLAY is the literal 1 in the statement, so the second
    // value goes to TIMESYNC.
    row.BindAll(name, time_sync, commands);
    row.Run();
  }

  // A column name cannot be a bound parameter, so it is quoted into the statement, while the value
  // and the station are bound. A name without a row changes nothing and raises no error.
  void SetStationValue(const std::string& name, const std::string& column, int64_t value) {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    auto row = db.Prepare("UPDATE CON SET " + sql::QuoteIdentifier(column) + " = ? WHERE NAME = ?");
    row.BindAll(value, name);
    row.Run();
  }

  // Returns only after the start text has appeared or the wait has run out. The EXPECTs record a
  // failure without ending the test, so the caller gets a process object even then.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> switches = {}) {
    auto server = std::make_unique<ServerProcess>(Path(), std::move(switches));
    EXPECT_TRUE(server->Started());
    EXPECT_TRUE(server->WaitForOutput("Uruchomienie serwera")) << server->Output();
    return server;
  }

  std::vector<LogRow> Log() const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    // The running server writes to the same file, so a read that meets its lock waits up to 5
    // seconds instead of failing at once.
    db.SetBusyTimeout(5000);
    auto rows = db.Prepare("SELECT NAME, LVL, TEXT FROM LOG ORDER BY rowid");
    std::vector<LogRow> log;
    while (rows.Step()) log.push_back({rows.Text(0), rows.Integer(1), rows.Text(2)});
    return log;
  }
  // Counts exact matches of both fields over the whole log, from all runs on this home.
  size_t CountLog(const std::string& name, const std::string& text) const {
    size_t n = 0;
    for (const auto& row : Log())
      if (row.name == name && row.text == text) ++n;
    return n;
  }
  // Give the total wanted, not the increase: for a second connection of a station, count is 2,
  // since the row of the first one is still there.
  bool WaitForLog(const std::string& name, const std::string& text, size_t count = 1) const {
    return WaitFor([&] { return CountLog(name, text) >= count; });
  }
  // True for exactly one row, so a station entered twice fails the check as well as a missing one.
  bool StationExists(const std::string& name) const {
    sql::Database db(folder_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("SELECT COUNT(*) FROM CON WHERE NAME = ?");
    row.Bind(1, name);
    return row.Step() && row.Integer(0) == 1;
  }

 private:
  TempFolder folder_;
  // Chosen once per home, so a server started again on it listens where the ini file says and
  // clients can come back.
  uint16_t port_ = FreePort();
};

}  // namespace vtx::testing
