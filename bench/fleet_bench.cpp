// Many real stations backing up at once: 20 VTXWorker processes by default, each with its own
// home, station name and corpus (50 MiB in 500 files by default), connect to one real
// VTXServer on 127.0.0.1 and are all asked for a backup at the same moment, into one store.
// Every archive is then read back whole with "vtxtool archive verify". Prints each station's
// time (from the server's log: the job's start to its result), the aggregate throughput and,
// in a summary block, the slowest station against the fastest (target at most 2 x). A missed
// target is printed, never a failure. Not part of the test suite.
//
//   fleet_bench [--workers N] [--megabytes M] [--files F] [--work DIR] [--bin DIR] [--keep]
//
// The corpora are kept under DIR/corpora and made again only when their shape differs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

using vtx::bench::Quote;
using vtx::bench::RemoveFleetRun;
using vtx::bench::Shell;
using Clock = std::chrono::steady_clock;

constexpr char kTask[] = "FLOTA";
constexpr int kLogJobStart = 1150;
constexpr int kLogJobResult = 1500;
constexpr double kTargetSlowestToFastest = 2.0;
constexpr int kAdminConnections = 4;  // below the channel's limit of connections at once

struct Settings {
  int workers = 20;
  // The shape of each station's corpus, not of the whole fleet. The file count is not zero, so
  // GenerateCorpus takes the plan with an exact number of files.
  vtx::bench::CorpusShape shape{50ULL << 20, 500};
  std::string work;
  std::string bin;
  bool keep = false;
};

struct StationResult {
  std::string name;
  double seconds = -1;       // the job: its start to its result
  double from_request = -1;  // the request to the result, the wait for a slot included
  std::string result;
  std::string archive;
  bool verified = false;
};

struct FleetResults {
  std::vector<StationResult> stations;
  double wall_s = 0;
  // From the first job's start to the last result, by the times in the log, while wall_s is taken
  // from this process's steady clock.
  double span_s = 0;
  double starts_spread_s = 0;  // the first job's start to the last one's
};

// Filled inside the benchmark callback and read by PrintResults after the library has finished,
// which is why it lives outside both.
FleetResults g_results;

// Counts from 1 with two digits: index 0 gives STACJA01. The catalog, the worker's configuration
// and the archive folder must all agree on this name.
std::string StationName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "STACJA%02d", i + 1);
  return name;
}

class FleetRig {
 public:
  explicit FleetRig(const Settings& s) : s_(s), home_(s.work + "/server") {}

  std::string Corpus(int i) const {
    return s_.work + "/corpora/" + std::to_string(i + 1) + "/dane";
  }

  void Prepare() {
    for (int i = 0; i < s_.workers; ++i) vtx::bench::PrepareStationCorpus(Corpus(i), s_.shape, i);
    Shell("rm -rf " + Quote(home_) + " " + Quote(s_.work + "/workers") + " " +
          Quote(s_.work + "/store"));
    vtx::bench::MakeFolders(home_ + "/x");
    Tool("catalog create " + Quote(home_));
    Tool("store set " + Quote(s_.work + "/store") + " --catalog " + Quote(home_));
    port_ = vtx::testing::FreePort();
    std::ofstream(home_ + "/VTXServer.ini")
        << "[Server]\nListenAddress=127.0.0.1\nPort=" << port_ << "\n";
    for (int i = 0; i < s_.workers; ++i) {
      const std::string name = StationName(i);
      Tool("station add " + name + " --include " + Quote(Corpus(i)) + " --task " + kTask +
           " --at 00:00 --type 0 --catalog " + Quote(home_));
      vtx::bench::MakeFolders(WorkerHome(i) + "/x");
      std::ofstream(WorkerHome(i) + "/VTXWorker.ini")
          << "[CONNECTION]\nHOST=127.0.0.1\nPORT=" << port_ << "\nVIRTUALNAME=" << name
          << "\nSETCLOCK=0\n";
    }
  }

  bool Start() {
    server_ = std::make_unique<vtx::testing::ProgramProcess>(
        s_.bin + "/VTXServer", std::vector<std::string>{},
        std::vector<std::string>{"VTX_SERVER_HOME=" + home_}, s_.work + "/server.out");
    for (int i = 0; i < s_.workers; ++i)
      workers_.push_back(std::make_unique<vtx::testing::ProgramProcess>(
          s_.bin + "/VTXWorker", std::vector<std::string>{},
          std::vector<std::string>{"VTX_WORKER_HOME=" + WorkerHome(i)},
          s_.work + "/worker" + std::to_string(i + 1) + ".out"));
    return vtx::bench::WaitForLogRows(home_, "TEXT = 'Nawiązano połączenie.'",
                                      static_cast<size_t>(s_.workers), 120);
  }

  void Stop() {
    // The workers go first, while the server they are connected to still exists.
    workers_.clear();
    server_.reset();
  }

  // Asks every station for a backup at once and waits for all results.
  FleetResults BackUpAll() {
    FleetResults r;
    const std::string results = "LOGTYPE = " + std::to_string(kLogJobResult);
    const auto start = Clock::now();
    const vtx::TDateTime requested = vtx::Now();
    // "Archiwizuj teraz" through the administration channel starts each job at once, where a
    // due term would wait for the scheduler's visit of one station per tick. The channel takes
    // a few connections at a time, so as many requesters each ask for every so many stations.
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
    requests.clear();
    if (!vtx::bench::WaitForLogRows(home_, results, static_cast<size_t>(s_.workers), 3600))
      std::fprintf(stderr, "Not every station reported a result within an hour.\n");
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    double first_start = 1e30, last_start = 0, last_end = 0;
    for (int i = 0; i < s_.workers; ++i) {
      StationResult station;
      station.name = StationName(i);
      const double started = LastTime(station.name, kLogJobStart);
      const double ended = LastTime(station.name, kLogJobResult);
      if (started > 0 && ended > 0) {
        station.seconds = (ended - started) * 86400.0;
        station.from_request = (ended - requested) * 86400.0;
        first_start = std::min(first_start, started);
        last_start = std::max(last_start, started);
        last_end = std::max(last_end, ended);
      }
      station.result = LastText(station.name, kLogJobResult);
      station.archive = ArchiveOf(station.name);
      r.stations.push_back(station);
    }
    r.span_s = last_end > 0 ? (last_end - first_start) * 86400.0 : 0;
    r.starts_spread_s = last_end > 0 ? (last_start - first_start) * 86400.0 : 0;
    return r;
  }

  // An empty path, meaning no archive was found, counts as not verified without running the tool.
  // Otherwise its exit code decides.
  bool Verify(const std::string& archive) {
    return !archive.empty() && Shell(Quote(s_.bin + "/vtxtool") + " archive verify " +
                                     Quote(archive) + " > /dev/null") == 0;
  }

 private:
  std::string WorkerHome(int i) const { return s_.work + "/workers/" + std::to_string(i + 1); }

  // The arguments reach the shell as they are, so callers must quote the paths in them. A nonzero
  // exit code becomes an exception, which ends Prepare at its first failed step.
  void Tool(const std::string& arguments) {
    if (Shell(Quote(s_.bin + "/vtxtool") + " " + arguments + " > /dev/null") != 0)
      throw std::runtime_error("vtxtool " + arguments + " failed");
  }

  std::string ArchiveOf(const std::string& station) const {
    const std::string folder = s_.work + "/store/" + station + ".VTF";
    // With the error code, a missing folder gives an empty loop instead of an exception, and the
    // station simply has no archive.
    std::error_code error;
    // Takes the first .zip the folder lists, in no set order; the store was emptied in Prepare and
    // each station is asked for one backup.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().extension() == ".zip") return entry.path().string();
    return {};
  }

  // Each query opens its own read-only connection. A lock held by the server is first waited out
  // for up to 5000 ms, and Retrying covers what still fails.
  vtx::sql::Database Catalog() {
    vtx::sql::Database db(home_ + "/VTXDataBase.abs", vtx::sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    return db;
  }

  // The highest rowid is the newest row. Without a row the answer is 0, which BackUpAll treats as
  // not measured.
  double LastTime(const std::string& station, int kind) {
    return vtx::bench::Retrying([&] {
      auto db = Catalog();
      auto row = db.Prepare(
          "SELECT LOGTIME FROM LOG WHERE NAME = ? AND LOGTYPE = ? ORDER BY rowid DESC LIMIT 1");
      row.BindAll(station, static_cast<int64_t>(kind));
      return row.Step() ? vtx::sql::AsReal(row.ValueAt(0)) : 0;
    });
  }

  std::string LastText(const std::string& station, int kind) {
    return vtx::bench::Retrying([&] {
      auto db = Catalog();
      auto row = db.Prepare(
          "SELECT TEXT FROM LOG WHERE NAME = ? AND LOGTYPE = ? ORDER BY rowid DESC LIMIT 1");
      row.BindAll(station, static_cast<int64_t>(kind));
      return row.Step() ? row.Text(0) : std::string();
    });
  }

  const Settings& s_;
  std::string home_;
  uint16_t port_ = 0;
  std::unique_ptr<vtx::testing::ProgramProcess> server_;
  std::vector<std::unique_ptr<vtx::testing::ProgramProcess>> workers_;
};

void BM_Fleet(benchmark::State& state, const Settings& s, FleetRig& rig) {
  for (auto _ : state) {
    g_results = rig.BackUpAll();
    // The benchmark is registered with manual time, so this value is the one reported.
    state.SetIterationTime(g_results.wall_s);
  }
  int verified = 0;
  // Verification comes after the timed loop and does not count as backup time. The reference
  // matters: the outcome is stored in g_results for PrintResults.
  for (auto& station : g_results.stations)
    if ((station.verified = rig.Verify(station.archive))) ++verified;
  state.counters["verified"] = verified;
  // Megabytes of 1e6 bytes, while --megabytes counts MiB: 20 stations of 50 MiB are 1048.6 MB,
  // which in 10 s gives 104.9 MB/s.
  state.counters["MB/s"] =
      g_results.wall_s > 0 ? static_cast<double>(s.shape.bytes) * s.workers / 1e6 / g_results.wall_s
                           : 0;
}

void PrintResults(const Settings& s) {
  double fastest = 0, slowest = 0;
  int verified = 0, timed = 0;
  std::printf("\n%-10s %10s %14s  %-9s %s\n", "stacja", "zadanie [s]", "od żądania [s]", "archiwum",
              "wynik");
  for (const auto& station : g_results.stations) {
    std::printf("%-10s %10.2f %14.2f  %-9s %s\n", station.name.c_str(), station.seconds,
                station.from_request, station.verified ? "poprawne" : "BŁĘDNE",
                station.result.c_str());
    if (station.verified) ++verified;
    if (station.seconds <= 0) continue;
    fastest = timed == 0 ? station.seconds : std::min(fastest, station.seconds);
    slowest = std::max(slowest, station.seconds);
    ++timed;
  }
  const double total_mb = static_cast<double>(s.shape.bytes) * s.workers / 1e6;
  std::printf(
      "\n%d stations x %.1f MB (%llu files each): %.1f MB in %.2f s from the requests, "
      "%.2f s from the first job's start to the last result\n",
      s.workers, static_cast<double>(s.shape.bytes) / 1e6,
      static_cast<unsigned long long>(s.shape.files), total_mb, g_results.wall_s, g_results.span_s);
  std::printf("aggregate throughput: %.1f MB/s (from the requests), %.1f MB/s (jobs' span)\n",
              g_results.wall_s > 0 ? total_mb / g_results.wall_s : 0,
              g_results.span_s > 0 ? total_mb / g_results.span_s : 0);
  std::printf("fastest station's job %.2f s, slowest %.2f s; archives verified: %d of %d\n",
              fastest, slowest, verified, s.workers);
  std::printf("the jobs started over %.2f s\n", g_results.starts_spread_s);
  vtx::bench::PrintSummary(
      "fleet_bench", {{"najwolniejsza / najszybsza stacja", fastest > 0 ? slowest / fastest : 0,
                       kTargetSlowestToFastest},
                      {"archiwa poprawne / wszystkie stacje",
                       s.workers ? double(verified) / s.workers : 0, 1.0, false}});
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--workers", "--megabytes", "--size", "--files", "--work", "--bin"}, {"--keep"});
  Settings s;
  // At least one worker, also when the option is 0 or not a number.
  s.workers = std::max(1, std::atoi(o.Value("--workers", "20").c_str()));
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  s.work = o.Value("--work", vtx::bench::DefaultWork("fleet"));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  s.keep = o.Has("--keep");
  return s;
}

int Run(int argc, char** argv) {
  const Settings s = ParseSettings(argc, argv);
  FleetRig rig(s);
  rig.Prepare();
  if (!rig.Start()) {
    std::fprintf(stderr, "Not every worker connected; see %s/server.out\n", s.work.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("fleet/all stations back up at once",
                               [&s, &rig](benchmark::State& state) { BM_Fleet(state, s, rig); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.Stop();
  PrintResults(s);
  if (!s.keep) RemoveFleetRun(s.work);
  return 0;
}

}  // namespace

// Caught here, a failure still stops the server and the workers on its way out.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_bench: %s\n", e.what());
    return 1;
  }
}
