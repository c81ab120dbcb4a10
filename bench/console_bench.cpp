// The console at an office's size: a server home with 200 stations and 100,000 log rows, a real
// VTXServer with its console on 127.0.0.1, and chromium (Playwright, bench/console/
// console_bench.mjs) signed in to it. Times the main page's first paint, first contentful paint
// and its stations table filled; a log filter by text and by station until the table shows the
// result. 20 real VTXWorker processes (station names among the 200) are all asked for
// "Archiwizuj teraz" (full backups) through the administration channel twice: before the
// browser signs in, and again with two consoles open; the server's CPU time (from
// /proc/PID/stat) is read over both rounds, over a quiet spell with the consoles open and over
// a third round once the browser has closed them (against the mean of the two without). Prints
// the figures and a summary block against targets of our own; a missed target is printed, never a
// failure. Not part of the test suite; pins nothing itself.
//
//   console_bench [--stations N] [--log-rows N] [--workers N] [--megabytes M] [--files F]
//                 [--work DIR] [--bin DIR] [--keep]
//
// Needs node, npm (playwright-core is installed once under the build tree) and chromium.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "bench/bench_util.h"
#include "bench/station_fleet_util.h"
#include "platform/loopback_port_test_support.h"
#include "server/catalog/sqlite.h"
#include "tests/program_test_support.h"

namespace {

using vtx::bench::CpuSeconds;

using vtx::bench::Quote;
using vtx::bench::RemoveFleetRun;
using vtx::bench::Shell;
using Clock = std::chrono::steady_clock;

constexpr char kTask[] = "KONSOLA";
constexpr char kPassword[] = "Hasło pomiaru konsoli";
constexpr char kRareText[] = "Brak dostępu do pliku";
constexpr int kRareEvery = 1000;  // one row in so many carries kRareText
constexpr int kLogJobResult = 1500;
constexpr int kAdminConnections = 4;
constexpr double kQuietSeconds = 10;
constexpr double kTargetFirstPaintS = 1.0;
constexpr double kTargetStationsFilledS = 1.5;
constexpr double kTargetFilterS = 0.5;
constexpr double kTargetConsoleCpuCost = 1.2;  // with two consoles / without
constexpr double kTargetQuietCpuShare = 0.05;

struct Settings {
  int stations = 200;
  int log_rows = 100000;
  int workers = 20;
  vtx::bench::CorpusShape shape{50ULL << 20, 500};
  std::string work;
  std::string bin;
  bool keep = false;
};

std::string StationName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "STACJA%03d", i + 1);
  return name;
}

bool WaitForFile(const std::string& path, int seconds, vtx::testing::ProgramProcess* alive) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    if (alive && alive->WaitExit(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct CpuSpell {
  double cpu_s = 0;
  double wall_s = 0;
  double Share() const { return wall_s > 0 ? cpu_s / wall_s : 0; }
};

class ConsoleRig {
 public:
  explicit ConsoleRig(const Settings& s) : s_(s), home_(s.work + "/server") {}

  std::string Corpus(int i) const {
    return s_.work + "/corpora/" + std::to_string(i + 1) + "/dane";
  }

  void Prepare() {
    for (int i = 0; i < s_.workers; ++i) vtx::bench::PrepareStationCorpus(Corpus(i), s_.shape, i);
    Shell("rm -rf " + Quote(home_) + " " + Quote(s_.work + "/workers") + " " +
          Quote(s_.work + "/store") + " " + Quote(s_.work + "/browser") + " " + Quote(s_.work) +
          "/*.out");  // the programs append to their output files
    vtx::bench::MakeFolders(home_ + "/x");
    vtx::bench::MakeFolders(s_.work + "/browser/x");
    vtx::bench::MakeFolders(s_.work + "/empty/x");
    Tool("catalog create " + Quote(home_));
    Tool("store set " + Quote(s_.work + "/store") + " --catalog " + Quote(home_));
    port_ = vtx::testing::FreePort();
    console_port_ = vtx::testing::FreePort();
    std::ofstream(home_ + "/VTXServer.ini")
        << "[Server]\nListenAddress=127.0.0.1\nPort=" << port_
        << "\n[Console]\nPort=" << console_port_ << "\nWebRoot=" << VTX_SOURCE_DIR << "/web\n";
    const auto start = Clock::now();
    for (int i = 0; i < s_.stations; ++i) {
      const std::string include = i < s_.workers ? Corpus(i) : s_.work + "/empty";
      Tool("station add " + StationName(i) + " --include " + Quote(include) + " --task " + kTask +
           " --at 00:00 --type 1 --catalog " + Quote(home_));
    }
    std::printf("%d stations added in %.1f s\n", s_.stations, Seconds(start));
    Tool("console password --catalog " + Quote(home_), kPassword);
    for (int i = 0; i < s_.workers; ++i) {
      vtx::bench::MakeFolders(WorkerHome(i) + "/x");
      std::ofstream(WorkerHome(i) + "/VTXWorker.ini")
          << "[CONNECTION]\nHOST=127.0.0.1\nPORT=" << port_ << "\nVIRTUALNAME=" << StationName(i)
          << "\nSETCLOCK=0\n";
    }
    WriteLog();
  }

  bool StartServer() {
    server_ = std::make_unique<vtx::testing::ProgramProcess>(
        s_.bin + "/VTXServer", std::vector<std::string>{},
        std::vector<std::string>{"VTX_SERVER_HOME=" + home_}, s_.work + "/server.out");
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      if (server_->Output().find("Konsola: http") != std::string::npos) return true;
      if (server_->WaitExit(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The browser's part up to the two consoles open; false when it failed on its way.
  bool StartBrowser(const std::string& node_modules) {
    browser_ = std::make_unique<vtx::testing::ProgramProcess>(
        "/usr/bin/env",
        std::vector<std::string>{"node",
                                 std::string(VTX_SOURCE_DIR) + "/bench/console/console_bench.mjs"},
        std::vector<std::string>{
            "NODE_PATH=" + node_modules,
            "VTX_CONSOLE_URL=http://127.0.0.1:" + std::to_string(console_port_) + "/",
            std::string("VTX_CONSOLE_PASSWORD=") + kPassword,
            "VTX_STATIONS=" + std::to_string(s_.stations),
            std::string("VTX_FILTER_TEXT=") + kRareText,
            "VTX_FILTER_STATION=" + StationName(s_.stations / 2), "VTX_READY_FILE=" + ReadyFile(),
            "VTX_STOP_FILE=" + StopFile(), "VTX_CHROMIUM=" + Which("chromium")},
        s_.work + "/browser.out");
    return WaitForFile(ReadyFile(), 600, browser_.get());
  }

  // The browser's figures, once it has closed its consoles.
  std::map<std::string, double> StopBrowser() {
    std::ofstream(StopFile()) << "stop\n";
    if (!browser_->WaitExit(60000)) browser_->Stop();
    std::map<std::string, double> figures;
    std::istringstream lines(browser_->Output());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string tag, name;
      double value = 0;
      if (words >> tag >> name >> value && tag == "WYNIK") figures[name] = value;
    }
    return figures;
  }

  CpuSpell Quiet() {
    const double cpu = CpuSeconds(server_->Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kQuietSeconds));
    return {CpuSeconds(server_->Pid()) - cpu, Seconds(start)};
  }

  bool StartWorkers() {
    for (int i = 0; i < s_.workers; ++i)
      workers_.push_back(std::make_unique<vtx::testing::ProgramProcess>(
          s_.bin + "/VTXWorker", std::vector<std::string>{},
          std::vector<std::string>{"VTX_WORKER_HOME=" + WorkerHome(i)},
          s_.work + "/worker" + std::to_string(i + 1) + ".out"));
    return vtx::bench::WaitForLogRows(home_, "TEXT = 'Nawiązano połączenie.'",
                                      static_cast<size_t>(s_.workers), 120);
  }

  // "Archiwizuj teraz" for every worker's station at once; the server's CPU until all results.
  CpuSpell BackUpAll(int& results) {
    const std::string condition = "LOGTYPE = " + std::to_string(kLogJobResult);
    const size_t before = vtx::bench::CountLogRows(home_, condition);
    const double cpu = CpuSeconds(server_->Pid());
    const auto start = Clock::now();
    {
      std::vector<std::jthread> requests;
      const int requesters = std::min<int>(s_.workers, kAdminConnections);
      for (int first = 0; first < requesters; ++first)
        requests.emplace_back([this, first, requesters] {
          for (int i = first; i < s_.workers; i += requesters) {
            try {
              Tool("server backup " + StationName(i) + " " + kTask + " --catalog " + Quote(home_));
            } catch (const std::exception& e) {
              std::fprintf(stderr, "%s\n", e.what());
            }
          }
        });
    }
    if (!vtx::bench::WaitForLogRows(home_, condition, before + static_cast<size_t>(s_.workers),
                                    3600))
      std::fprintf(stderr, "Not every station reported a result within an hour.\n");
    CpuSpell spell{CpuSeconds(server_->Pid()) - cpu, Seconds(start)};
    results = static_cast<int>(vtx::bench::CountLogRows(home_, condition) - before);
    return spell;
  }

  void Stop() {
    workers_.clear();
    if (browser_) browser_->Stop();
    server_.reset();
  }

 private:
  static double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  static std::string Which(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
      if (access((folder + "/" + program).c_str(), X_OK) == 0) return folder + "/" + program;
    return program;
  }

  std::string WorkerHome(int i) const { return s_.work + "/workers/" + std::to_string(i + 1); }
  std::string ReadyFile() const { return s_.work + "/browser/ready"; }
  std::string StopFile() const { return s_.work + "/browser/stop"; }

  // The log of an office that has run for a month: the stations' events spread evenly over 30
  // days up to now, one in kRareEvery of them a warning with kRareText; one transaction.
  void WriteLog() {
    const auto start = Clock::now();
    vtx::sql::Database db(home_ + "/VTXDataBase.abs", vtx::sql::OpenMode::kReadWrite);
    db.Exec("BEGIN");
    auto insert = db.Prepare(
        "INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT, LOGTYPE, LOGADD, TASKNAME) "
        "VALUES (?, ?, ?, ?, 0, 0, ?)");
    const vtx::TDateTime now = vtx::Now();
    for (int i = 0; i < s_.log_rows; ++i) {
      const bool rare = i % kRareEvery == kRareEvery / 2;
      const std::string text =
          rare ? std::string(kRareText) + " C:/Dane/zamknięty-" + std::to_string(i) + ".xlsx"
               : "Plik C:/Dane/dokument-" + std::to_string(i) + ".docx zarchiwizowany";
      const double age = 30.0 * (s_.log_rows - i) / s_.log_rows;
      insert.Reset();
      insert.BindAll(StationName(i % s_.stations), now - age, int64_t{rare ? 3000 : 2000}, text,
                     std::string(kTask));
      insert.Run();
    }
    insert.Reset();
    db.Exec("COMMIT");
    std::printf("%d log rows written in %.1f s\n", s_.log_rows, Seconds(start));
  }

  void Tool(const std::string& arguments, const std::string& input = {}) {
    std::string command = Quote(s_.bin + "/vtxtool") + " " + arguments + " > /dev/null";
    if (!input.empty()) command = "printf '%s\\n' " + Quote(input) + " | " + command;
    if (Shell(command) != 0) throw std::runtime_error("vtxtool " + arguments + " failed");
  }

  const Settings& s_;
  std::string home_;
  uint16_t port_ = 0;
  uint16_t console_port_ = 0;
  std::unique_ptr<vtx::testing::ProgramProcess> server_;
  std::unique_ptr<vtx::testing::ProgramProcess> browser_;
  std::vector<std::unique_ptr<vtx::testing::ProgramProcess>> workers_;
};

// playwright-core once under the build tree, as the console's browser test has it.
std::string NodeModules(const std::string& bin) {
  const std::string folder = bin.substr(0, bin.find_last_of('/')) + "/console-node";
  if (!std::filesystem::exists(folder + "/node_modules/playwright-core")) {
    vtx::bench::MakeFolders(folder + "/x");
    Shell("cd " + Quote(folder) +
          " && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund "
          "--loglevel=error playwright-core@1 > /dev/null");
  }
  return folder + "/node_modules";
}

struct Results {
  std::map<std::string, double> browser;
  CpuSpell quiet;
  CpuSpell alone;    // the backups with no console open
  CpuSpell backups;  // the same backups with two consoles open
  CpuSpell after;    // and once more with the consoles closed: what the round's order costs
  int results_after = 0;
  double Baseline() const { return (alone.cpu_s + after.cpu_s) / 2; }
  int results = 0;  // of the backups with the consoles open
  int results_alone = 0;
};

double Figure(const Results& r, const std::string& name) {
  auto found = r.browser.find(name);
  return found == r.browser.end() ? 0 : found->second;
}

void PrintResults(const Settings& s, const Results& r) {
  std::printf("\n%d stations, %d log rows, %d workers x %.1f MB\n", s.stations, s.log_rows,
              s.workers, static_cast<double>(s.shape.bytes) / 1e6);
  for (const auto& [name, value] : r.browser) std::printf("  %-36s %10.1f\n", name.c_str(), value);
  std::printf("server CPU, two consoles open, quiet: %.2f s over %.1f s (%.1f %% of a core)\n",
              r.quiet.cpu_s, r.quiet.wall_s, 100 * r.quiet.Share());
  std::printf(
      "server CPU over the backups, no console: %.2f s over %.1f s (%.1f %% of a core), "
      "%d of %d results\n",
      r.alone.cpu_s, r.alone.wall_s, 100 * r.alone.Share(), r.results_alone, s.workers);
  std::printf(
      "server CPU over the backups, two consoles: %.2f s over %.1f s (%.1f %% of a core), "
      "%d of %d results\n",
      r.backups.cpu_s, r.backups.wall_s, 100 * r.backups.Share(), r.results, s.workers);
  std::printf(
      "server CPU over the backups, consoles closed again: %.2f s over %.1f s (%.1f %% of a "
      "core), %d of %d results\n",
      r.after.cpu_s, r.after.wall_s, 100 * r.after.Share(), r.results_after, s.workers);
  vtx::bench::PrintSummary(
      "console_bench",
      {{"pierwsze wyrenderowanie strony głównej [s]", Figure(r, "main_first_paint_ms") / 1000,
        kTargetFirstPaintS},
       {"pierwsza treść strony głównej [s]", Figure(r, "main_first_contentful_paint_ms") / 1000,
        kTargetFirstPaintS},
       {"tabela stacji wypełniona [s]", Figure(r, "main_stations_filled_ms") / 1000,
        kTargetStationsFilledS},
       {"filtr dziennika: tekst, z pauzą pola 0,3 s [s]", Figure(r, "filter_text_ms") / 1000,
        kTargetFilterS},
       {"filtr dziennika: stacja [s]", Figure(r, "filter_station_ms") / 1000, kTargetFilterS},
       {"CPU serwera archiwizacji: z dwiema konsolami / bez",
        r.Baseline() > 0 ? r.backups.cpu_s / r.Baseline() : 0, kTargetConsoleCpuCost},
       {"CPU serwera / czas, bezczynnie przy dwóch konsolach", r.quiet.Share(),
        kTargetQuietCpuShare},
       {"wyniki archiwizacji / stacje robocze",
        s.workers ? double(std::min({r.results, r.results_alone, r.results_after})) / s.workers : 0,
        1.0, false}});
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o =
      vtx::bench::TakeOptions(argc, argv,
                              {"--stations", "--log-rows", "--workers", "--megabytes", "--size",
                               "--files", "--work", "--bin"},
                              {"--keep"});
  Settings s;
  s.stations = std::max(1, std::atoi(o.Value("--stations", "200").c_str()));
  s.log_rows = std::max(kRareEvery, std::atoi(o.Value("--log-rows", "100000").c_str()));
  s.workers = std::clamp(std::atoi(o.Value("--workers", "20").c_str()), 1, s.stations);
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  s.work = o.Value("--work", vtx::bench::DefaultWork("console"));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  s.keep = o.Has("--keep");
  return s;
}

int Run(int argc, char** argv) {
  const Settings s = ParseSettings(argc, argv);
  if (Shell("command -v node > /dev/null && command -v npm > /dev/null && "
            "command -v chromium > /dev/null") != 0) {
    std::fprintf(stderr, "console_bench needs node, npm and chromium.\n");
    return 1;
  }
  const std::string modules = NodeModules(s.bin);
  ConsoleRig rig(s);
  rig.Prepare();
  if (!rig.StartServer()) {
    std::fprintf(stderr, "The server's console did not start; see %s/server.out\n", s.work.c_str());
    return 1;
  }
  if (!rig.StartWorkers()) {
    std::fprintf(stderr, "Not every worker connected; see %s/server.out\n", s.work.c_str());
    return 1;
  }
  Results r;
  r.alone = rig.BackUpAll(r.results_alone);
  if (!rig.StartBrowser(modules)) {
    std::fprintf(stderr, "The browser's part failed; see %s/browser.out\n", s.work.c_str());
    return 1;
  }
  r.quiet = rig.Quiet();
  r.backups = rig.BackUpAll(r.results);
  r.browser = rig.StopBrowser();
  r.after = rig.BackUpAll(r.results_after);
  rig.Stop();
  PrintResults(s, r);
  if (!s.keep) RemoveFleetRun(s.work);
  return 0;
}

}  // namespace

// Caught here, a failure still stops the server, the workers and the browser on its way out.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console_bench: %s\n", e.what());
    return 1;
  }
}
