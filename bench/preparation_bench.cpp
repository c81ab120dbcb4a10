// The server's preparation of an incremental backup, phase by phase: a store holding a chain
// of archives of one task with N files (the oldest with every file's data, each later one
// with most files blind), a real catalog, and each step the job takes between
// "Trwają przygotowywania..." and the request going out. Each phase prints the fastest of
// five runs; the file list rebuild with its serialisation is the figure to watch.
// Not part of the test suite.
//
//   preparation_bench [--files N] [--archives K] [--stations S] [--work DIR] [--keep]
//
// The archives' entries come in the order a folder walk gives them (folders in directory
// order, not in name order), so the list is built from unsorted entries, as in the field.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "bench/bench_util.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/archive_store.h"
#include "common/archive/buffered_file_stream.h"
#include "common/archive/file_list.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"
#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/model/task_terms.h"
#include "server/net/net_test_support.h"
#include "server/net/worker_peer.h"
#include "server/tasks/script_events.h"

namespace {

constexpr char kStation[] = "PC01";
constexpr char kTask[] = "Dane";
constexpr int kRuns = 5;

struct Settings {
  size_t files = 30000;
  int archives = 1;
  int stations = 100;  // connected workers: the cancellation check looks the station up among them
  std::string work = "/tmp/vtx-preparation-bench";
  bool keep = false;
};

// One file of the station: its stored name and the fragment check value when it is a
// fragment of a large file.
struct StationFile {
  std::string name;
  uint16_t fragment_check = 0;
  bool folder = false;
};

// Folders of 50 files, three levels deep, walked depth first in a shuffled (directory) order.
std::vector<StationFile> StationFiles(size_t count) {
  std::vector<StationFile> files;
  std::mt19937 random(7);
  size_t folders = count / 50 + 1;
  std::vector<size_t> order(folders);
  for (size_t i = 0; i < folders; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (size_t f : order) {
    if (files.size() >= count) break;
    std::string folder = "C/Dane/Grupa" + std::to_string(f % 7) + "/Projekt_" + std::to_string(f) +
                         "/Wersja" + std::to_string(f % 3) + "/";
    files.push_back({folder, 0, true});
    std::vector<std::string> names;
    for (size_t i = 0; i < 49 && files.size() + names.size() < count; ++i)
      names.push_back(i % 10 == 9
                          ? "duzy_" + std::to_string(i) + ".bin/0000000" + std::to_string(i % 9 + 1)
                          : (i % 2 ? "Plik_" : "dokument ") + std::to_string(i) + ".txt");
    std::shuffle(names.begin(), names.end(), random);
    for (auto& n : names)
      files.push_back({folder + n, static_cast<uint16_t>(n.size() * 977 + f), false});
  }
  return files;
}

// Archive `k` (1 oldest) of a chain of `total`: the oldest holds every file's data, a later
// one only the files whose number modulo the chain length names it, the rest blind.
void WriteArchive(const std::string& path, const std::vector<StationFile>& files, int k,
                  int total) {
  vtx::BufferedFileStream out(path, vtx::fmCreate);
  vtx::ZipWriterOptions options;
  options.level = 0;
  options.threads = 1;
  options.comment.enabled = true;
  options.comment.start_time = vtx::EncodeDateTime(2024, 5, k, 12, 0, 0);
  options.comment.computer_name = kStation;
  vtx::ZipWriter writer(out, options);
  const uint32_t dos_time = vtx::UnixToDosTime(1'700'000'000 + k * 86400);
  for (size_t i = 0; i < files.size(); ++i) {
    const StationFile& f = files[i];
    bool real = k == 1 || static_cast<int>(i % static_cast<size_t>(total)) == k - 1;
    vtx::DirItem item;
    item.name = f.name;
    item.is_folder = f.folder;
    item.dos_time = real ? dos_time : 0;
    item.internal_attributes = f.fragment_check;
    vtx::TMemoryStream data;
    if (real && !f.folder) data.WriteAll(f.name.data(), f.name.size() % 13 + 1);
    writer.BeginFile();
    writer.AddEntry(item, f.folder ? nullptr : &data);
  }
  writer.Close();
  out.Flush();
}

// Fastest of kRuns runs, in milliseconds.
double Fastest(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void Report(const char* phase, double ms) {
  std::printf("  %-46s %10.3f ms\n", phase, ms);
}

std::string BuildStore(const Settings& s, const std::vector<StationFile>& files) {
  std::string store = s.work + "/store";
  std::string folder = store + "/" + kStation + std::string(vtx::kStationFolderSuffix);
  vtx::bench::Shell("rm -rf " + vtx::bench::Quote(s.work));
  vtx::bench::MakeFolders(folder + "/x");
  for (int k = 1; k <= s.archives; ++k)
    WriteArchive(vtx::MakeArchiveName(folder, kTask, vtx::EncodeDateTime(2024, 5, k, 12, 0, 0)),
                 files, k, s.archives);
  return store;
}

void CatalogPhases(const Settings& s, const std::string& store) {
  vtx::testing::TempFolder home_folder;
  std::string home = vtx::testing::NewCatalog(home_folder);
  vtx::TVTXDBAbstractionLayer db(vtx::testing::TestEnvironment(home));
  db.AddStation(kStation);
  db.SelectStation(kStation);
  vtx::TSettings station = db.LoadSettings();
  vtx::TTask task;
  task.TaskName = kTask;
  task.TaskDefault = true;
  task.RangeIncluds = "C:\\Dane";
  task.DestationFolder = store;
  station.Tasks = {task};
  db.SaveSettings(station);
  (void)s;
  Report("catalog: select station + find task", Fastest([&] {
           db.SelectStation(kStation);
           benchmark::DoNotOptimize(db.FindTask(kTask));
         }));
  Report("catalog: two log lines", Fastest([&] {
           db.Log(kStation, 2000, "Wykonywanie zadania...", kTask, 0, 1150);
           db.Log(kStation, 2000, "Trwają przygotowywania...", kTask, 0, 1200);
         }));
  Report("catalog: password, settings, store, time", Fastest([&] {
           benchmark::DoNotOptimize(db.CurrentPassword());
           benchmark::DoNotOptimize(db.LoadSettings());
           benchmark::DoNotOptimize(db.GetDestationFolder());
           benchmark::DoNotOptimize(vtx::PeriodicFullDue(task, db.CurrentTime()));
         }));
  Report("script event BeforeBackup (no script)", Fastest([&] {
           vtx::RunServerScriptEvent(db, db, "BeforeBackup", {kStation, kTask, "x"});
         }));
  Report("password encryption", Fastest([&] {
           benchmark::DoNotOptimize(vtx::EncryptSettingText("tajne hasło", kStation, true));
         }));
  Report("station folder + archive name", Fastest([&] {
           std::string folder = store + "/" + kStation + std::string(vtx::kStationFolderSuffix);
           vtx::fs::ForceFolders(folder);
           benchmark::DoNotOptimize(vtx::MakeArchiveName(folder, kTask));
         }));
}

// The server's registry with `count` connected workers, the job's own station last.
void ConnectStations(vtx::TWorkerPeerList& peers, vtx::testing::FakeCatalogStore& catalog,
                     int count) {
  for (int i = 0; i < count; ++i) {
    std::string name = i + 1 == count ? kStation : "STACJA-" + std::to_string(i);
    vtx::TWorkerPeer::Create(
        peers, {"10.0.0.1", "7.1.0.5", name}, std::make_shared<vtx::testing::RecordingConnection>(),
        [&catalog] { return std::make_unique<vtx::testing::FakeStationCatalog>(catalog); });
  }
}

void FileListPhases(const Settings& s, const std::string& store) {
  std::string folder = store + "/" + kStation + std::string(vtx::kStationFolderSuffix);
  std::string roots = vtx::WriteCommaText({store});
  std::vector<std::string> archives;
  Report("listing and checking the archives", Fastest([&] {
           archives.clear();
           vtx::ListArchives(folder, vtx::ArchiveMask(kTask), &archives, true);
         }));
  Report("reading the central directories", Fastest([&] {
           for (const auto& a : archives) benchmark::DoNotOptimize(vtx::ZipReader::OpenFile(a));
         }));
  std::vector<std::string> newest_first(archives.rbegin(), archives.rend());
  vtx::TFileDescriptionList list;
  Report("building the list (directories included)",
         Fastest([&] { list = vtx::BuildFileList(newest_first); }));
  std::vector<uint8_t> bytes;
  Report("serialising the list", Fastest([&] { bytes = list.SaveToBytes(); }));
  vtx::TWorkerPeerList peers;
  vtx::testing::FakeCatalogStore catalog;
  ConnectStations(peers, catalog, s.stations);
  size_t calls = 0;
  std::vector<uint8_t> sent;
  Report("rebuild, connection looked up at every entry", Fastest([&] {
           vtx::TMemoryStream out;
           vtx::RebuildFileList(roots, kStation, kTask, out, [&] {
             ++calls;
             benchmark::DoNotOptimize(peers.IsConnected(kStation));
           });
         }));
  // As the job asks now: the stop request at every entry, the connection every 4096th.
  std::stop_source stop;
  Report("REBUILD + SERIALISATION (the job's call)", Fastest([&] {
           vtx::TMemoryStream out;
           uint32_t n = 0;
           vtx::RebuildFileList(roots, kStation, kTask, out, [&] {
             if (n++ % 4096 == 0 || stop.stop_requested())
               benchmark::DoNotOptimize(peers.IsConnected(kStation));
           });
           sent = std::move(out.Bytes());
         }));
  Report("the same without a cancel check", Fastest([&] {
           vtx::TMemoryStream out;
           vtx::RebuildFileList(roots, kStation, kTask, out);
         }));
  vtx::BackupRequest request;
  request.include_list = "C:\\Dane";
  request.file_list = sent;
  Report("building the request packet",
         Fastest([&] { benchmark::DoNotOptimize(vtx::BuildBackupRequest(request)); }));
  Report("worker: loading the list", Fastest([&] {
           vtx::TFileDescriptionList loaded;
           loaded.LoadFromBuffer(sent);
           benchmark::DoNotOptimize(loaded.Count());
         }));
  std::printf("  list: %zu records, %zu bytes, %zu archives, %zu progress calls per run\n",
              list.Count(), sent.size(), archives.size(), calls / kRuns);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = vtx::bench::TakeOptions(
      argc, argv, {"--files", "--archives", "--stations", "--work"}, {"--keep"});
  Settings s;
  s.files = std::stoul(options.Value("--files", "30000"));
  s.archives = std::stoi(options.Value("--archives", "1"));
  s.stations = std::stoi(options.Value("--stations", "100"));
  s.work = options.Value("--work", s.work);
  s.keep = options.Has("--keep");
  if (s.files == 0 || s.archives < 1 || s.archives > 28 || s.stations < 1) {
    std::fprintf(stderr, "--files must be above 0, --archives 1..28, --stations above 0\n");
    return 2;
  }
  std::vector<StationFile> files = StationFiles(s.files);
  std::printf(
      "Preparation of an incremental backup: %zu files over %d earlier archives, %d stations "
      "connected\n",
      files.size(), s.archives, s.stations);
  std::string store = BuildStore(s, files);
  CatalogPhases(s, store);
  FileListPhases(s, store);
  if (!s.keep) vtx::bench::Shell("rm -rf " + vtx::bench::Quote(s.work));
  return 0;
}
