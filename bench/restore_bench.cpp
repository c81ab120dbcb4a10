// Restores the newest archive of a chain (a full archive and two incrementals, each after 1 %
// of the files changed, made with "vtxtool archive create --base") with "vtxtool restore", and
// unpacks a full archive of the same tree with "unzip -q". Each is run three times into fresh
// folders and the fastest run counts. Prints the ratio in a summary block: restore at most
// 0.5 x the time of unzip. A missed target is printed, never a failure. Not part of the test
// suite.
//
//   restore_bench [--files N] [--megabytes M | --size BYTES] [--corpus DIR] [--work DIR]
//                 [--bin DIR] [--keep]
//
// The corpus (30,000 files, 1 GiB by default) is made once and reused while its stamp matches;
// the chain is made from a copy of it, since the changes rewrite files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace {

using vtx::bench::Quote;
using vtx::bench::Shell;

constexpr int kRuns = 3;
constexpr double kChangedPercent = 1.0;

struct Settings {
  vtx::bench::CorpusShape shape{1ULL << 30, 30000};
  std::string corpus;
  std::string work;
  std::string bin;
  bool keep = false;
};

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--size", "--megabytes", "--files", "--corpus", "--work", "--bin"}, {"--keep"});
  Settings s;
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  s.work = o.Value("--work", vtx::bench::DefaultWork("restore"));
  s.corpus = o.Value("--corpus", vtx::bench::DefaultCorpus(s.shape));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  s.keep = o.Has("--keep");
  return s;
}

void Run(const std::string& command) {
  if (Shell(command) != 0) throw std::runtime_error("nie powiodło się: " + command);
}

double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  Run(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The station folder with F, D1 and D2 of task ZAD, and a full archive of the tree as D2 has
// it; the source copy ends in that state.
struct Chain {
  std::string store;
  std::string station;
  std::string full_now;
  std::vector<std::string> archives;
};

Chain MakeChain(const Settings& s) {
  Chain c;
  c.store = s.work + "/magazyn";
  c.station = c.store + "/STACJA1.VTF";
  const std::string source = s.work + "/zrodlo";
  vtx::bench::MakeFolders(c.station + "/x");
  Run("cp -a --reflink=auto " + Quote(s.corpus + "/dane") + " " + Quote(source));
  const auto plan = vtx::bench::PlanShapedCorpus(s.shape);
  const std::string vtxtool = Quote(s.bin + "/vtxtool");
  for (int day = 1; day <= 3; ++day) {
    if (day > 1) vtx::bench::RewriteSomeFiles(source, plan, kChangedPercent, 100 + day);
    std::string archive = c.station + "/(ZAD)2026120" + std::to_string(day) + "vtx120000000.zip";
    std::string command = vtxtool + " archive create " + Quote(archive) + " " + Quote(source);
    for (const std::string& base : c.archives) command += " --base " + Quote(base);
    double seconds = Seconds(command + " > /dev/null");
    std::printf("archiwum %d: %.2f s, %.1f MB\n", day, seconds,
                static_cast<double>(vtx::bench::FileSize(archive)) / 1e6);
    c.archives.push_back(archive);
  }
  c.full_now = s.work + "/pelne-teraz.zip";
  Run(vtxtool + " archive create " + Quote(c.full_now) + " " + Quote(source) + " > /dev/null");
  return c;
}

// The fastest of kRuns runs, each into a folder of its own made anew.
double Fastest(const Settings& s, const std::string& name,
               const std::function<std::string(const std::string&)>& command) {
  double best = std::numeric_limits<double>::max();
  for (int run = 0; run < kRuns; ++run) {
    const std::string target = s.work + "/cel-" + name + "-" + std::to_string(run);
    Shell("rm -rf " + Quote(target));
    double seconds = Seconds(command(target));
    std::printf("  %s, przebieg %d: %.2f s\n", name.c_str(), run + 1, seconds);
    std::fflush(stdout);
    best = std::min(best, seconds);
    Shell("rm -rf " + Quote(target));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  vtx::bench::PrepareCorpus(s.corpus, s.shape);
  Shell("rm -rf " + Quote(s.work));
  vtx::bench::MakeFolders(s.work + "/x");
  Chain chain = MakeChain(s);
  // Both start from archives in the page cache.
  Shell("cat " + Quote(chain.station) + "/*.zip " + Quote(chain.full_now) + " > /dev/null");
  const std::string vtxtool = Quote(s.bin + "/vtxtool");
  double ours = Fastest(s, "restore", [&](const std::string& target) {
    return vtxtool + " restore " + Quote(chain.store) + " STACJA1 ZAD " + Quote(target) +
           " > /dev/null";
  });
  double unzip = Fastest(s, "unzip", [&](const std::string& target) {
    return "unzip -q " + Quote(chain.full_now) + " -d " + Quote(target);
  });
  std::printf("\nvtxtool restore (F + D1 + D2) %.2f s, unzip -q (pełne archiwum) %.2f s\n", ours,
              unzip);
  vtx::bench::PrintSummary("restore_bench",
                           {{"odtworzenie: vtxtool restore / unzip -q", ours / unzip, 0.5}});
  if (!s.keep) Shell("rm -rf " + Quote(s.work));
  return 0;
}
