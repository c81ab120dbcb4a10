// The event log under load: 100,000 events written one by one through the log writer into a
// new catalog (each a commit of its own, as the server's threads write them), then the newest
// page of the event view read from that log. Reports events per second and the page time.
// Not part of the test suite.
//
//   catalog_bench [benchmark options]   (VTX_BENCH_EVENTS overrides the number of events)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/folder_test_support.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/log_view.h"

namespace {

constexpr int kPageRows = 50;

int EventCount() {
  const char* text = std::getenv("VTX_BENCH_EVENTS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 100000;
}

vtx::CatalogEnvironment Environment(const std::string& home) {
  vtx::CatalogEnvironment env;
  env.home = home;
  return env;
}

// A station's events as the connection threads write them: mostly routine information,
// now and then a warning or an error.
void WriteEvents(vtx::TVTXDataBase& db, int count) {
  for (int i = 0; i < count; ++i) {
    const int level = i % 50 == 0   ? vtx::kLevelError
                      : i % 10 == 0 ? vtx::kLevelWarning
                                    : vtx::kLevelInformation;
    const int kind = i % 3 == 0 ? 1400 : 1500;
    db.Log("STACJA" + std::to_string(i % 40), level,
           "Plik /home/jan/dokumenty/raport_" + std::to_string(i) + ".odt zapisany.", "CODZIENNE",
           0, kind);
  }
}

void BM_LogWriter(benchmark::State& state) {
  const int events = EventCount();
  for (auto _ : state) {
    state.PauseTiming();
    vtx::testing::TempFolder folder;
    vtx::CreateCatalog(folder.Path(), "1.0.0.0", folder / "store");
    auto db = std::make_unique<vtx::TVTXDataBase>(Environment(folder.Path()));
    state.ResumeTiming();
    WriteEvents(*db, events);
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogWriter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewestLogPage(benchmark::State& state) {
  vtx::testing::TempFolder folder;
  vtx::CreateCatalog(folder.Path(), "1.0.0.0", folder / "store");
  vtx::TVTXDataBase db(Environment(folder.Path()));
  WriteEvents(db, EventCount());
  vtx::LogView view(db, vtx::LogViewKind::kEvents);
  size_t rows = 0;
  for (auto _ : state) {
    auto page = view.Newest(kPageRows);
    rows = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_NewestLogPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
