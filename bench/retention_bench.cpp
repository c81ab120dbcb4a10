// Retention with repacking over a chain of 30 archives of one task (a full archive and 29
// incrementals, each after 1 % of the files changed, made with "vtxtool archive create --base"):
// keeping one archive merges the whole chain into the oldest, step by step. The run is timed
// and its peak memory taken from "vtxtool archive retain" over the same chain; files of the
// sizes of the merged archives are then copied with "cp", each copy flushed with "sync" as each
// merged archive is, for the time the same bytes take without any merging. A missed target is
// printed, never a failure. Not part of the test suite.
//
//   retention_bench [--files N] [--megabytes M | --size BYTES] [--archives N] [--corpus DIR]
//                   [--work DIR] [--bin DIR] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "server/retention/retention_run.h"

extern char** environ;

namespace {

using vtx::bench::Quote;
using vtx::bench::Shell;

constexpr double kChangedPercent = 1.0;

struct Settings {
  vtx::bench::CorpusShape shape{1ULL << 30, 30000};  // the backup benchmark's corpus
  int archives = 30;
  std::string corpus;
  std::string work;
  std::string bin;
  bool keep = false;
};

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--size", "--megabytes", "--files", "--archives", "--corpus", "--work", "--bin"},
      {"--keep"});
  Settings s;
  s.shape = vtx::bench::ShapeFromOptions(o, s.shape);
  if (o.values.count("--archives")) s.archives = std::max(2, std::stoi(o.Value("--archives")));
  s.work = o.Value("--work", vtx::bench::DefaultWork("retention"));
  s.corpus = o.Value("--corpus", vtx::bench::DefaultCorpus(s.shape));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  s.keep = o.Has("--keep");
  return s;
}

void Run(const std::string& command) {
  if (Shell(command) != 0) throw std::runtime_error("nie powiodło się: " + command);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string ArchiveName(const std::string& station, int number) {
  // One archive a minute from 00:00, so that the names sort in the order they were made.
  char name[64];
  std::snprintf(name, sizeof name, "/(ZAD)20261201vtx%02d%02d00000.zip", number / 60, number % 60);
  return station + name;
}

std::vector<std::string> MakeChain(const Settings& s, const std::string& station) {
  const std::string source = s.work + "/zrodlo";
  Run("cp -a --reflink=auto " + Quote(s.corpus + "/dane") + " " + Quote(source));
  const auto plan = vtx::bench::PlanShapedCorpus(s.shape);
  const std::string vtxtool = Quote(s.bin + "/vtxtool");
  std::vector<std::string> chain;
  for (int day = 0; day < s.archives; ++day) {
    if (day > 0) vtx::bench::RewriteSomeFiles(source, plan, kChangedPercent, 100 + day);
    const std::string archive = ArchiveName(station, day);
    std::string command = vtxtool + " archive create " + Quote(archive) + " " + Quote(source);
    for (const std::string& base : chain) command += " --base " + Quote(base);
    Run(command + " > /dev/null");
    chain.push_back(archive);
  }
  std::printf("łańcuch: %d archiwów, razem %.1f MB\n", s.archives, [&] {
    double total = 0;
    for (const auto& a : chain) total += static_cast<double>(vtx::bench::FileSize(a));
    return total / 1e6;
  }());
  return chain;
}

class NoLog : public vtx::ICatalogLog {
 public:
  void Log(std::string_view, int32_t level, std::string_view text, std::string_view, int32_t,
           int32_t) override {
    if (level > 2000) std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
  void LogAs(std::string_view s, int32_t level, std::string_view t, int32_t e, int32_t k,
             std::string_view text) override {
    Log(s, level, text, t, e, k);
  }
  std::optional<std::string> LastStatisticsLine(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  int64_t CountBackupProblems(std::string_view, std::string_view, vtx::TDateTime) override {
    return 0;
  }
};

constexpr int kMaxMerges = 1024;

struct RetentionMeasure {
  double seconds = 0;
  int64_t written = 0;  // bytes of the merged archives
  int64_t merges = 0;
  int64_t sizes[kMaxMerges] = {};  // of each merged archive
};

// In a child process of this one, whose hook counts the bytes of the merged archives.
RetentionMeasure MeasureRetention(const std::string& station) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    RetentionMeasure m;
    vtx::TTask task;
    task.TaskName = "ZAD";
    task.RotationBackup = 1;
    task.Repacking = 1;
    NoLog log;
    vtx::RetentionRun run(station, task, log, {},
                          {.at_phase = [&](vtx::MergePhase phase, const std::string& target) {
                            if (phase != vtx::MergePhase::kBeforeRename) return;
                            const int64_t size = vtx::fs::FileSize(target + vtx::kMergeSuffix);
                            m.written += size;
                            if (m.merges < kMaxMerges) m.sizes[m.merges] = size;
                            ++m.merges;
                          }});
    run.Execute();
    const ssize_t n = write(pipe_fds[1], &m, sizeof m);
    _exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  close(pipe_fds[1]);
  RetentionMeasure m;
  const ssize_t n = read(pipe_fds[0], &m, sizeof m);
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  m.seconds = SecondsSince(start);
  if (n != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("porządkowanie nie powiodło się");
  return m;
}

struct ToolMeasure {
  double seconds = 0;
  int64_t peak_kib = 0;
};

// The same run by "vtxtool archive retain", a program of its own: its peak memory is
// retention's alone (a child of this process would count the benchmark's own pages too).
ToolMeasure MeasureTool(const Settings& s, const std::string& store) {
  std::vector<std::string> args{s.bin + "/vtxtool", "archive", "retain",  store, "STACJA1", "ZAD",
                                "--keep",           "1",       "--repack"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("nie można uruchomić " + args[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  ToolMeasure m{SecondsSince(start), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("vtxtool archive retain nie powiodło się");
  return m;
}

// Files of the sizes of the merged archives (cut from the archive left) copied with cp, each
// copy flushed as each merged archive is.
double CopySeconds(const std::string& work, const std::string& archive, const RetentionMeasure& m) {
  const int count = static_cast<int>(std::min<int64_t>(m.merges, kMaxMerges));
  const int64_t size = vtx::bench::FileSize(archive);
  const std::string folder = work + "/kopie";
  vtx::bench::MakeFolders(folder + "/x");
  for (int i = 0; i < count; ++i)
    Run("head -c " + std::to_string(std::min(m.sizes[i], size)) + " " + Quote(archive) + " > " +
        Quote(folder + "/zrodlo-" + std::to_string(i)));
  Shell("cat " + Quote(folder) + "/zrodlo-* > /dev/null");
  int64_t copied = 0;
  for (int i = 0; i < count; ++i)
    copied += vtx::bench::FileSize(folder + "/zrodlo-" + std::to_string(i));
  std::printf("cp: %d plików, %.1f MB\n", count, static_cast<double>(copied) / 1e6);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string from = folder + "/zrodlo-" + std::to_string(i);
    const std::string to = folder + "/kopia-" + std::to_string(i);
    Run("cp --reflink=never " + Quote(from) + " " + Quote(to) + " && sync " + Quote(to));
  }
  const double seconds = SecondsSince(start);
  Shell("rm -rf " + Quote(folder));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  vtx::bench::PrepareCorpus(s.corpus, s.shape);
  Shell("rm -rf " + Quote(s.work));
  const std::string station = s.work + "/magazyn/STACJA1.VTF";
  vtx::bench::MakeFolders(station + "/x");
  MakeChain(s, station);
  const std::string pristine = s.work + "/nietkniete";
  Run("cp -a --reflink=auto " + Quote(station) + " " + Quote(pristine));
  Shell("cat " + Quote(station) + "/*.zip > /dev/null");
  const RetentionMeasure m = MeasureRetention(station);
  std::vector<std::string> left;
  vtx::ListArchives(station, vtx::ArchiveMask("ZAD"), &left, true);
  if (left.size() != 1)
    throw std::runtime_error("zostało archiwów: " + std::to_string(left.size()));
  const double cp = CopySeconds(s.work, left[0], m);
  const std::string tool_store = s.work + "/magazyn-narzedzia";
  vtx::bench::MakeFolders(tool_store + "/x");
  Run("cp -a --reflink=auto " + Quote(pristine) + " " + Quote(tool_store + "/STACJA1.VTF"));
  Shell("cat " + Quote(tool_store) + "/STACJA1.VTF/*.zip > /dev/null");
  const ToolMeasure tool = MeasureTool(s, tool_store);
  const double peak_mib = static_cast<double>(tool.peak_kib) / 1024.0;
  std::printf(
      "\nporządkowanie (%lld scaleń, zapisano %.1f MB): %.2f s\n"
      "vtxtool archive retain: %.2f s, szczyt pamięci %.1f MiB\n"
      "cp tych samych bajtów: %.2f s\n",
      static_cast<long long>(m.merges), static_cast<double>(m.written) / 1e6, m.seconds,
      tool.seconds, peak_mib, cp);
  vtx::bench::PrintSummary(
      "retention_bench",
      {{"porządkowanie ze scalaniem / cp tych samych bajtów", m.seconds / cp, 3.0},
       {"szczyt pamięci vtxtool archive retain (MiB)", peak_mib, 64.0}});
  if (!s.keep) Shell("rm -rf " + Quote(s.work));
  return 0;
}
