// What the benchmarks of many stations share: one corpus per station, made again only when its
// shape changed, the server's log read back from its catalog while the server writes it, and
// the clean-up of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "server/catalog/sqlite.h"

namespace vtx::bench {

// The corpus of station `i` (from 0) under `root`, with a stamp beside it of the shape it has.
inline void PrepareStationCorpus(const std::string& root, const CorpusShape& shape, int i) {
  const std::string stamp = root + "/../.stamp";
  const std::string wanted =
      std::to_string(shape.bytes) + " " + std::to_string(shape.files) + " " + std::to_string(i + 1);
  std::ifstream in(stamp);
  std::string made;
  if (std::getline(in, made) && made == wanted) return;
  Shell("rm -rf " + Quote(root));
  MakeFolders(root + "/x");
  GenerateCorpus(root, shape, static_cast<uint64_t>(i + 1));
  std::ofstream(stamp) << wanted << "\n";
}

// The log rows of the server's catalog in `home` that meet the SQL condition.
inline size_t CountLogRows(const std::string& home, const std::string& condition) {
  return Retrying([&] {
    sql::Database db(home + "/VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("SELECT COUNT(*) FROM LOG WHERE " + condition);
    return row.Step() ? static_cast<size_t>(row.Integer(0)) : 0;
  });
}

// Waits until at least `count` such rows are there; false after `seconds`.
inline bool WaitForLogRows(const std::string& home, const std::string& condition, size_t count,
                           int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (CountLogRows(home, condition) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// What a run leaves under its work folder besides the corpora, which the next run takes again.
inline void RemoveFleetRun(const std::string& work) {
  Shell("rm -rf " + Quote(work + "/store") + " " + Quote(work + "/workers") + " " +
        Quote(work + "/server"));
}

}  // namespace vtx::bench
