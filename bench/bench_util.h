// What the benchmarks that drive programs share: shell quoting and commands, the program
// folder of the build, and the deterministic corpus kept between runs.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/corpus_gen.h"

namespace vtx::bench {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a read of the server's catalog again while it fails for a moment (the server may hold
// the file while it writes); gives up after about five seconds.
template <class Read>
auto Retrying(Read read) {
  for (int attempt = 0;; ++attempt) {
    try {
      return read();
    } catch (const std::exception&) {
      if (attempt >= 50) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// The folder of the running benchmark, where the build also puts the programs.
inline std::string OwnFolder() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
  return self.substr(0, self.find_last_of('/'));
}

// The default work folder of a benchmark: beside the build's program folder, so that runs from
// different build trees on one machine never share (and delete) each other's files.
inline std::string DefaultWork(const std::string& benchmark) {
  const std::string bin = OwnFolder();
  return bin.substr(0, bin.find_last_of('/')) + "/bench-work/" + benchmark;
}

// The corpus folder of a shape, shared by the benchmarks that read the same corpus.
inline std::string DefaultCorpus(const CorpusShape& shape) {
  return DefaultWork("corpus-") + std::to_string(shape.bytes) + "-" + std::to_string(shape.files);
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The benchmark's own options, taken out of argv; the rest stays for Google Benchmark.
struct BenchOptions {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
  }
  bool Has(const std::string& flag) const { return flags.count(flag) > 0; }
};

inline BenchOptions TakeOptions(int& argc, char** argv, const std::set<std::string>& with_value,
                                const std::set<std::string>& flags) {
  BenchOptions options;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (with_value.count(a)) {
      options.values[a] = i + 1 < argc ? argv[++i] : "";
    } else if (flags.count(a)) {
      options.flags.insert(a);
    } else {
      rest.push_back(argv[i]);
    }
  }
  argc = static_cast<int>(rest.size());
  for (int i = 0; i < argc; ++i) argv[i] = rest[static_cast<size_t>(i)];
  return options;
}

// The corpus lies in `corpus`/dane; it is made again only when its stamp names another shape.
inline void PrepareCorpus(const std::string& corpus, const CorpusShape& shape) {
  std::string stamp = corpus + "/.stamp";
  std::ifstream in(stamp);
  uint64_t made = 0, made_files = 0;
  if (in >> made && made == shape.bytes) {
    if (!(in >> made_files)) made_files = 0;
    if (made_files == shape.files) return;
  }
  Shell("rm -rf " + Quote(corpus));
  MakeFolders(corpus + "/x");
  std::printf("Generating %llu bytes in %llu files of corpus in %s ...\n",
              static_cast<unsigned long long>(shape.bytes),
              static_cast<unsigned long long>(shape.files), corpus.c_str());
  std::fflush(stdout);
  GenerateCorpus(corpus + "/dane", shape);
  std::ofstream out(stamp);
  out << shape.bytes;
  if (shape.files) out << " " << shape.files;
}

inline void PrepareCorpus(const std::string& corpus, uint64_t size) {
  PrepareCorpus(corpus, CorpusShape{size, 0});
}

// The corpus size from "--megabytes M" (MiB) or the older "--size BYTES", and its file count
// from "--files N"; what is not given stays as in `fallback`.
inline CorpusShape ShapeFromOptions(const BenchOptions& o, CorpusShape fallback) {
  if (o.values.count("--size"))
    fallback.bytes = std::strtoull(o.Value("--size").c_str(), nullptr, 10);
  if (o.values.count("--megabytes"))
    fallback.bytes = std::strtoull(o.Value("--megabytes").c_str(), nullptr, 10) << 20;
  if (o.values.count("--files"))
    fallback.files = std::strtoull(o.Value("--files").c_str(), nullptr, 10);
  return fallback;
}

// How a ratio stands against its target, for the summary block every benchmark ends with.
struct TargetLine {
  std::string what;
  double ratio = 0;
  double target = 0;
  bool at_most = true;  // the ratio should not exceed the target; else not fall below it
};

inline void PrintSummary(const std::string& title, const std::vector<TargetLine>& lines) {
  std::printf("\n==== Podsumowanie: %s ====\n", title.c_str());
  for (const auto& l : lines) {
    const bool measured = l.ratio > 0;
    const bool ok = l.at_most ? l.ratio <= l.target : l.ratio >= l.target;
    // Padded by characters, not bytes: the descriptions carry Polish letters.
    size_t width = 0;
    for (unsigned char c : l.what) width += (c & 0xC0) != 0x80;
    const std::string what = l.what + std::string(width < 58 ? 58 - width : 0, ' ');
    std::printf("  %s %8.3f  cel %s %.3f  %s\n", what.c_str(), l.ratio,
                l.at_most ? "<=" : ">=", l.target,
                !measured ? "brak pomiaru"
                : ok      ? "OK"
                          : "ponad cel");
  }
  std::printf("====\n");
}

// User and system CPU time of the process in seconds (fields 14 and 15 of /proc/PID/stat).
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace vtx::bench
