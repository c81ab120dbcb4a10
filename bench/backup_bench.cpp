// Backs up a deterministic corpus over 127.0.0.1 with the real VTXServer and VTXWorker: a full
// backup, an incremental without changes and an incremental after one percent of the files
// changed; in the same run "zip -r -4" and "restic backup" (a local repository, twice, and
// once more after the change) of the same tree; and what the flush of a received archive costs.
// Prints wall times and, in a summary block at the end, the ratios against their targets: the
// full backup at most 0.25 x the time of zip and its archive within 5 % of zip's; the
// incremental without changes at most 0.25 x restic's second backup, the one after 1 % of the
// files changed at most 0.3 x restic's third. A missed target is printed, never a failure.
// Not part of the test suite.
//
//   backup_bench [--files N] [--megabytes M | --size BYTES] [--work DIR] [--bin DIR] [--keep]
//
// The corpus has 30,000 files and 1 GiB by default (three large files among them); it is kept
// under DIR/corpus and made again when its shape differs or a run changed it.
//
// A backup's time is taken from the server's log: from "Wykonywanie zadania..." (the job got
// its slot) to the result line, verification of the archive included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "bench/bench_util.h"
#include "platform/loopback_port_test_support.h"
#include "server/catalog/sqlite.h"
#include "tests/program_test_support.h"

namespace {

using vtx::bench::Quote;
using vtx::bench::Shell;

constexpr char kStation[] = "BENCH";
constexpr char kTask[] = "BENCH";

constexpr uint64_t kChangeSeed = 7;

struct Settings {
  vtx::bench::CorpusShape shape{1ULL << 30, 30000};
  std::string work;
  std::string bin;
  bool keep = false;
};

std::map<std::string, double> g_seconds;
std::map<std::string, double> g_bytes;

using vtx::testing::FreePort;

// One server home with its catalog, a worker home and the store, all under the work folder.
class BackupRig {
 public:
  explicit BackupRig(const Settings& s)
      : s_(s), corpus_(s.work + "/corpus"), home_(s.work + "/server") {}

  std::string Corpus() const { return corpus_ + "/dane"; }

  void Prepare() {
    vtx::bench::PrepareCorpus(corpus_, s_.shape);
    Shell("rm -rf " + Quote(home_) + " " + Quote(s_.work + "/worker") + " " +
          Quote(s_.work + "/store") + " " + Quote(s_.work + "/restic"));
    vtx::bench::MakeFolders(s_.work + "/worker/x");
    vtx::bench::MakeFolders(home_ + "/x");
    Tool("catalog create " + Quote(home_));
    Tool("store set " + Quote(s_.work + "/store") + " --catalog " + Quote(home_));
    Tool(std::string("station add ") + kStation + " --include " + Quote(Corpus()) + " --task " +
         kTask + " --at 00:00 --type 0 --catalog " + Quote(home_));
    uint16_t port = FreePort();
    std::ofstream(home_ + "/VTXServer.ini")
        << "[Server]\nListenAddress=127.0.0.1\nPort=" << port << "\n";
    std::ofstream(s_.work + "/worker/VTXWorker.ini")
        << "[CONNECTION]\nHOST=127.0.0.1\nPORT=" << port << "\nVIRTUALNAME=" << kStation
        << "\nSETCLOCK=0\n";
  }

  void Start() {
    server_ = std::make_unique<vtx::testing::ProgramProcess>(
        s_.bin + "/VTXServer", std::vector<std::string>{},
        std::vector<std::string>{"VTX_SERVER_HOME=" + home_}, s_.work + "/server.out");
    worker_ = std::make_unique<vtx::testing::ProgramProcess>(
        s_.bin + "/VTXWorker", std::vector<std::string>{},
        std::vector<std::string>{"VTX_WORKER_HOME=" + s_.work + "/worker"},
        s_.work + "/worker.out");
    WaitForCount("Nawiązano połączenie.", 1, 60);
  }

  void Stop() {
    worker_.reset();
    server_.reset();
  }

  // Asks for one more backup and waits for its result; answers its time in seconds.
  std::optional<double> Backup() {
    size_t done = Count(ResultPattern());
    Tool(std::string("station backup ") + kStation + " --task " + kTask + " --catalog " +
         Quote(home_));
    if (!WaitForCount(ResultPattern(), done + 1, 3600)) return std::nullopt;
    double started = LastTime("Wykonywanie zadania...");
    double finished = LastTime(ResultPattern());
    return (finished - started) * 86400.0;
  }

  std::string LastResult() { return LastText(ResultPattern()); }

 private:
  static std::string ResultPattern() { return std::string("Zadanie ") + kTask + " wykonane.%"; }

  void Tool(const std::string& arguments) {
    if (Shell(Quote(s_.bin + "/vtxtool") + " " + arguments + " > /dev/null") != 0)
      throw std::runtime_error("vtxtool " + arguments + " failed");
  }

  vtx::sql::Database Catalog() {
    vtx::sql::Database db(home_ + "/VTXDataBase.abs", vtx::sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    return db;
  }

  size_t Count(const std::string& pattern) {
    return vtx::bench::Retrying([&] {
      auto db = Catalog();
      auto row = db.Prepare("SELECT COUNT(*) FROM LOG WHERE NAME = ? AND TEXT LIKE ?");
      row.BindAll(std::string(kStation), pattern);
      return row.Step() ? static_cast<size_t>(row.Integer(0)) : 0;
    });
  }

  double LastTime(const std::string& pattern) {
    return vtx::bench::Retrying([&] {
      auto db = Catalog();
      auto row = db.Prepare(
          "SELECT LOGTIME FROM LOG WHERE NAME = ? AND TEXT LIKE ? ORDER BY rowid DESC LIMIT 1");
      row.BindAll(std::string(kStation), pattern);
      return row.Step() ? vtx::sql::AsReal(row.ValueAt(0)) : 0;
    });
  }

  std::string LastText(const std::string& pattern) {
    return vtx::bench::Retrying([&] {
      auto db = Catalog();
      auto row = db.Prepare(
          "SELECT TEXT FROM LOG WHERE NAME = ? AND TEXT LIKE ? ORDER BY rowid DESC LIMIT 1");
      row.BindAll(std::string(kStation), pattern);
      return row.Step() ? row.Text(0) : std::string();
    });
  }

  bool WaitForCount(const std::string& pattern, size_t count, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (Count(pattern) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  const Settings& s_;
  std::string corpus_;
  std::string home_;
  std::unique_ptr<vtx::testing::ProgramProcess> server_;
  std::unique_ptr<vtx::testing::ProgramProcess> worker_;
};

// Rewrites 1 % of the files, the same ones in every run of the same shape. The corpus is then
// marked as changed and made anew by the next run.
size_t ChangeOnePercent(const Settings& s, const std::string& tree) {
  const auto plan =
      s.shape.files ? vtx::bench::PlanShapedCorpus(s.shape) : vtx::bench::PlanCorpus(s.shape.bytes);
  std::filesystem::remove(s.work + "/corpus/.stamp");
  return vtx::bench::RewriteSomeFiles(tree, plan, 1.0, kChangeSeed).size();
}

// The largest archive in the store: the full backup's, while no other is as large.
int64_t LargestArchive(const std::string& store) {
  int64_t largest = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
    if (entry.is_regular_file() && entry.path().extension() == ".zip")
      largest = std::max<int64_t>(largest, static_cast<int64_t>(entry.file_size()));
  return largest;
}

double TimeShell(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (Shell(command) != 0) throw std::runtime_error(command + " failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Record(benchmark::State& state, const std::string& name, double seconds) {
  g_seconds[name] = seconds;
  state.SetIterationTime(seconds);
}

void Register(const std::string& name, std::function<void(benchmark::State&)> step) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [step](benchmark::State& state) {
                                 for (auto _ : state) step(state);
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

void RegisterSteps(const Settings& s, BackupRig& rig) {
  const std::string corpus_parent = Quote(s.work + "/corpus");
  const std::string restic =
      "RESTIC_PASSWORD=bench RESTIC_REPOSITORY=" + Quote(s.work + "/restic") + " restic -q ";
  auto ours = [&rig](const std::string& name) {
    return [&rig, name](benchmark::State& state) {
      std::optional<double> seconds = rig.Backup();
      if (!seconds) return state.SkipWithError("no result in the server's log");
      Record(state, name, *seconds);
      state.SetLabel(rig.LastResult());
    };
  };
  Register("zip -r -4", [=](benchmark::State& state) {
    Shell("rm -f " + Quote(s.work + "/zip.zip"));
    Record(state, "zip",
           TimeShell("cd " + corpus_parent + " && zip -q -r -4 " + Quote(s.work + "/zip.zip") +
                     " dane"));
    g_bytes["zip"] = static_cast<double>(vtx::bench::FileSize(s.work + "/zip.zip"));
    state.counters["size_MB"] = g_bytes["zip"] / 1e6;
    Shell("rm -f " + Quote(s.work + "/zip.zip"));
  });
  Register("backup/full", [&s, full = ours("full")](benchmark::State& state) {
    full(state);
    g_bytes["full"] = static_cast<double>(LargestArchive(s.work + "/store"));
    state.counters["size_MB"] = g_bytes["full"] / 1e6;
  });
  // The server flushes each received archive and its folder before it logs the result. What
  // that costs on this disk: the full archive written again with and without a flush.
  const std::string store = Quote(s.work + "/store");
  const std::string copy_archive = "f=$(ls -S " + store +
                                   "/*/*.zip | head -n 1) && dd if=\"$f\" of=" + store +
                                   "/.flush-bench bs=1M status=none";
  auto copy_step = [=](const std::string& name, const std::string& options) {
    return [=](benchmark::State& state) {
      double best = 0;
      for (int run = 0; run < 5; ++run) {  // the fastest of a few: other work on the disk varies
        Shell("rm -f " + store + "/.flush-bench && sync");  // nothing else waits to be written
        const double seconds = TimeShell(copy_archive + options);
        best = run == 0 ? seconds : std::min(best, seconds);
      }
      Shell("rm -f " + store + "/.flush-bench");
      Record(state, name, best);
    };
  };
  Register("flush/archive written again, no flush", copy_step("copy", ""));
  Register("flush/archive written again and flushed", copy_step("copy+flush", " conv=fsync"));
  Register("backup/incremental, no change", ours("incremental"));
  Register("restic/first", [=, &rig](benchmark::State& state) {
    Shell(restic + "init > /dev/null");
    Record(state, "restic first", TimeShell(restic + "backup " + Quote(rig.Corpus())));
  });
  Register("restic/second, no change", [=, &rig](benchmark::State& state) {
    Record(state, "restic second", TimeShell(restic + "backup " + Quote(rig.Corpus())));
  });
  Register("change 1 % of the files", [=, &rig](benchmark::State& state) {
    auto start = std::chrono::steady_clock::now();
    state.counters["files"] = static_cast<double>(ChangeOnePercent(s, rig.Corpus()));
    Record(state, "change",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  });
  Register("backup/incremental, 1 % changed", ours("incremental 1%"));
  Register("restic/third, 1 % changed", [=, &rig](benchmark::State& state) {
    Record(state, "restic third", TimeShell(restic + "backup " + Quote(rig.Corpus())));
  });
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--size", "--megabytes", "--files", "--work", "--bin"}, {"--keep"});
  Settings s;
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  s.work = o.Value("--work", vtx::bench::DefaultWork("backup"));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  s.keep = o.Has("--keep");
  return s;
}

void PrintRatios() {
  auto at = [](const char* name) { return g_seconds.count(name) ? g_seconds[name] : 0.0; };
  auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  const double full = at("full"), zip = at("zip"), none = at("incremental"),
               second = at("restic second"), changed = at("incremental 1%"),
               third = at("restic third");
  std::printf("\nfull backup %.2f s (%.1f MB), zip -r -4 %.2f s (%.1f MB)\n", full,
              g_bytes["full"] / 1e6, zip, g_bytes["zip"] / 1e6);
  std::printf("incremental without changes %.2f s, restic's second backup %.2f s\n", none, second);
  std::printf(
      "incremental after 1 %% changed %.2f s, restic's third backup %.2f s (first %.2f s)\n",
      changed, third, at("restic first"));
  const double flush = std::max(0.0, at("copy+flush") - at("copy"));
  std::printf("flushing the full archive costs about %.2f s, %.1f %% of the full backup\n", flush,
              full > 0 ? 100 * flush / full : 0);
  vtx::bench::PrintSummary(
      "backup_bench",
      {{"kopia pełna: czas nasz / zip -r -4", ratio(full, zip), 0.25},
       {"kopia pełna: rozmiar archiwum nasz / zip -r -4", ratio(g_bytes["full"], g_bytes["zip"]),
        1.05},
       {"przyrostowa bez zmian: nasz / restic (druga kopia)", ratio(none, second), 0.25},
       {"przyrostowa po zmianie 1 % plików: nasz / restic (trzecia)", ratio(changed, third), 0.3}});
}

int Run(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  BackupRig rig(s);
  rig.Prepare();
  // Every tool starts from a warm page cache.
  Shell("tar -C " + Quote(rig.Corpus()) + " -cf - . | cat > /dev/null");
  rig.Start();
  RegisterSteps(s, rig);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rig.Stop();
  PrintRatios();
  if (!s.keep) Shell("rm -rf " + Quote(s.work + "/store") + " " + Quote(s.work + "/restic"));
  return 0;
}

}  // namespace

// Caught here, a failure still stops the server and the worker on its way out.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_bench: %s\n", e.what());
    return 1;
  }
}
