// Creates an archive of a deterministic corpus at level 4 with "vtxtool archive create" and,
// in the same run, with "zip -r -4" and "tar | gzip -4"; then reads our archive back whole
// with "vtxtool archive verify" and with "unzip -t". Prints the wall-time ratios in a summary
// block: the writer at most 0.6 x the time of zip on two cores, the reader at most 1 x the time
// of unzip -t. A missed target is printed, never a failure. Not part of the test suite.
//
//   archive_bench [--files N] [--megabytes M | --size BYTES] [--corpus DIR] [--work DIR]
//                 [--vtxtool PATH] [--keep]
//
// The corpus (30,000 files, 1 GiB by default) is made once under DIR and reused while its
// stamp matches.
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
  vtx::bench::CorpusShape shape{1ULL << 30, 30000};
  std::string corpus;
  std::string work;
  std::string vtxtool;
  bool keep = false;
};

using vtx::bench::FileSize;
using vtx::bench::OwnFolder;
using vtx::bench::Quote;
using vtx::bench::Shell;

void PrepareCorpus(const Settings& s) {
  vtx::bench::PrepareCorpus(s.corpus, s.shape);
}

struct Tool {
  std::string name;
  std::string output;  // what the tool makes; empty for a reader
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

// Both read the whole of our archive and check every entry's CRC.
std::vector<Tool> Readers(const Settings& s) {
  const std::string archive = Quote(s.work + "/ours.zip");
  return {
      {"vtxtool verify", "", Quote(s.vtxtool) + " archive verify " + archive + " > /dev/null"},
      {"unzip -t", "", "unzip -tqq " + archive + " > /dev/null"},
  };
}

std::map<std::string, double> g_seconds;

void RunTool(benchmark::State& state, const Tool& tool) {
  for (auto _ : state) {
    if (!tool.output.empty()) Shell("rm -f " + Quote(tool.output));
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
  state.counters["MB/s"] = g_seconds[tool.name] > 0
                               ? static_cast<double>(state.range(0)) / 1e6 / g_seconds[tool.name]
                               : 0;
  if (!tool.output.empty())
    state.counters["size_MB"] = static_cast<double>(FileSize(tool.output)) / 1e6;
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--size", "--megabytes", "--files", "--corpus", "--work", "--vtxtool"},
      {"--keep"});
  Settings s;
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  s.work = o.Value("--work", vtx::bench::DefaultWork("archive"));
  s.corpus = o.Value("--corpus", vtx::bench::DefaultCorpus(s.shape));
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
  for (const auto& reader : Readers(s)) tools.push_back(reader);
  for (const auto& tool : tools) {
    const std::string kind = tool.output.empty() ? "read/" : "create/";
    benchmark::RegisterBenchmark((kind + tool.name).c_str(),
                                 [tool](benchmark::State& st) { RunTool(st, tool); })
        ->Arg(static_cast<int64_t>(s.shape.bytes))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* a, const char* b) {
    return g_seconds[a] > 0 && g_seconds[b] > 0 ? g_seconds[a] / g_seconds[b] : 0.0;
  };
  std::printf("\nvtxtool %.2f s, zip -r -4 %.2f s, tar | gzip -4 %.2f s\n", g_seconds["vtxtool"],
              g_seconds["zip -r -4"], g_seconds["tar | gzip -4"]);
  std::printf("vtxtool archive verify %.2f s, unzip -t %.2f s (the same archive)\n",
              g_seconds["vtxtool verify"], g_seconds["unzip -t"]);
  vtx::bench::PrintSummary(
      "archive_bench", {{"zapis archiwum: vtxtool / zip -r -4", ratio("vtxtool", "zip -r -4"), 0.6},
                        {"odczyt i sprawdzenie: vtxtool verify / unzip -t",
                         ratio("vtxtool verify", "unzip -t"), 1.0}});
  if (!s.keep) Shell("rm -rf " + Quote(s.work));
  return 0;
}
