// What the benchmarks that drive programs share: shell quoting and commands, the program
// folder of the build, and the deterministic corpus kept between runs.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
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

// The folder of the running benchmark, where the build also puts the programs.
inline std::string OwnFolder() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
  return self.substr(0, self.find_last_of('/'));
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The corpus lies in `corpus`/dane; it is made again only when its stamp names another size.
inline void PrepareCorpus(const std::string& corpus, uint64_t size) {
  std::string stamp = corpus + "/.stamp";
  std::ifstream in(stamp);
  uint64_t made = 0;
  if (in >> made && made == size) return;
  Shell("rm -rf " + Quote(corpus));
  MakeFolders(corpus + "/x");
  std::printf("Generating %llu bytes of corpus in %s ...\n", static_cast<unsigned long long>(size),
              corpus.c_str());
  GenerateCorpus(corpus + "/dane", size);
  std::ofstream(stamp) << size;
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

}  // namespace vtx::bench
