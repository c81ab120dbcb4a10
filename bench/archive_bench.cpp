// Creates an archive of a deterministic corpus at level 4 with "vtxtool archive create" and,
// in the same run, with "zip -r -4" and "tar | gzip -4", and prints the wall-time ratios.
// The target: ours at most 0.6 x the time of zip on two cores. Not part of the test suite.
//
//   archive_bench [--size BYTES] [--corpus DIR] [--work DIR] [--vtxtool PATH] [--keep]
//
// The corpus (1 GiB by default) is made once under DIR and reused while its stamp matches.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

struct Settings {
  uint64_t size = 1ULL << 30;
  std::string corpus;
  std::string work = "/tmp/vtx-archive-bench";
  std::string vtxtool;
  bool keep = false;
};

using vtx::bench::FileSize;
using vtx::bench::OwnFolder;
using vtx::bench::Quote;
using vtx::bench::Shell;

void PrepareCorpus(const Settings& s) {
  vtx::bench::PrepareCorpus(s.corpus, s.size);
}

struct Tool {
  std::string name;
  std::string output;
  std::string command;
};

std::vector<Tool> Tools(const Settings& s) {
  std::string parent = Quote(s.corpus);
  return {
      {"vtxtool", s.work + "/ours.zip",
       Quote(s.vtxtool) + " archive create " + Quote(s.work + "/ours.zip") + " " +
           Quote(s.corpus + "/dane") + " --level 4 > /dev/null"},
      {"zip -r -4", s.work + "/zip.zip",
       "cd " + parent + " && zip -q -r -4 " + Quote(s.work + "/zip.zip") + " dane"},
      {"tar | gzip -4", s.work + "/tar.tar.gz",
       "tar -C " + parent + " -cf - dane | gzip -4 > " + Quote(s.work + "/tar.tar.gz")},
  };
}

std::map<std::string, double> g_seconds;

void RunTool(benchmark::State& state, const Tool& tool) {
  for (auto _ : state) {
    Shell("rm -f " + Quote(tool.output));
    auto start = std::chrono::steady_clock::now();
    int status = Shell(tool.command);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
      state.SkipWithError(("exit " + std::to_string(status)).c_str());
      return;
    }
    g_seconds[tool.name] = seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["MB/s"] = static_cast<double>(FileSize(tool.output)) > 0
                               ? static_cast<double>(state.range(0)) / 1e6 / g_seconds[tool.name]
                               : 0;
  state.counters["size_MB"] = static_cast<double>(FileSize(tool.output)) / 1e6;
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--size", "--corpus", "--work", "--vtxtool"}, {"--keep"});
  Settings s;
  if (o.values.count("--size")) s.size = std::strtoull(o.Value("--size").c_str(), nullptr, 10);
  s.work = o.Value("--work", s.work);
  s.corpus = o.Value("--corpus", "/tmp/vtx-bench-corpus-" + std::to_string(s.size));
  s.vtxtool = o.Value("--vtxtool", OwnFolder() + "/vtxtool");
  s.keep = o.Has("--keep");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  PrepareCorpus(s);
  vtx::bench::MakeFolders(s.work + "/x");
  // Every tool starts from a warm page cache.
  Shell("tar -C " + Quote(s.corpus) + " -cf - dane | cat > /dev/null");
  std::vector<Tool> tools = Tools(s);
  for (const auto& tool : tools) {
    benchmark::RegisterBenchmark(("create/" + tool.name).c_str(),
                                 [tool](benchmark::State& st) { RunTool(st, tool); })
        ->Arg(static_cast<int64_t>(s.size))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double ours = g_seconds["vtxtool"], zip = g_seconds["zip -r -4"],
         tgz = g_seconds["tar | gzip -4"];
  if (ours > 0 && zip > 0 && tgz > 0) {
    std::printf("\nvtxtool %.2f s, zip -r -4 %.2f s, tar | gzip -4 %.2f s\n", ours, zip, tgz);
    std::printf("vtxtool / zip = %.3f (target <= 0.6), vtxtool / tar|gzip = %.3f\n", ours / zip,
                ours / tgz);
  }
  if (!s.keep) Shell("rm -rf " + Quote(s.work));
  return 0;
}
