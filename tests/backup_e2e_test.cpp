// Backups end to end: the real VTXWorker backs up folders of this machine into the store of a
// server on 127.0.0.1, and what lands there is checked with unzip and vtxtool. The scheduler's
// own start and a worker killed in the middle of a backup run against the real VTXServer. The
// jobs that the console starts ("Archiwizuj teraz") and cancels run against the server's
// controller inside this process, where the test can press those buttons; the worker is the
// real program there too.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/date_time.h"
#include "common/archive/archive_store.h"
#include "common/archive/zip_format.h"
#include "common/archive/zip_reader.h"
#include "common/memory_stream.h"
#include "common/packets/packet_kinds.h"
#include "platform/host_events.h"
#include "server/app/console_progress.h"
#include "server/app/server_controller.h"
#include "server/catalog/catalog_layer.h"
#include "tests/in_process_server_test_support.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using testing::InProcessServer;

using namespace std::chrono_literals;
using testing::HourAgo;
using testing::LogEntry;
using testing::ProgramProcess;
using testing::ProgramResult;
using testing::RunProgram;
using testing::ServerHome;
using testing::TempFolder;
using testing::WaitFor;
using testing::WorkerHome;

constexpr char kStation[] = "STACJA-KOPIE";
constexpr int64_t kKindScheduled = 1100;
constexpr int64_t kKindJobStart = 1150;
constexpr int64_t kKindBackupMessage = 1400;
constexpr int64_t kKindStatistics = 1450;
constexpr int64_t kKindResult = 1500;
// The server reads 2 MB/s from the station, so that a large file is still on its way when the
// test cancels the backup or kills the worker.
constexpr int64_t kSpeedLimitKbits = 16384;
constexpr int64_t kLargeFileSize = 64 << 20;
// Generous: a sanitizer build is several times slower, and the scheduler rests 10 s a pass.
constexpr auto kJobWait = 120s;

// ---- Files and trees ------------------------------------------------------------------------

// A folder's content: file names (relative, "/" between parts) with their bytes, and folder
// names ending with "/".
using Tree = std::map<std::string, std::string>;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::ForceFolders(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j)
      bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

void ReadTreeInto(const std::string& root, const std::string& prefix, Tree& tree) {
  for (const auto& entry : fs::ListFolder(root)) {
    const std::string name = prefix + entry.name;
    if (entry.status.is_folder) {
      tree[name + "/"] = "";
      ReadTreeInto(root + "/" + entry.name, name + "/", tree);
    } else if (entry.status.is_regular) {
      tree[name] = FileBytes(root + "/" + entry.name);
    }
  }
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadTreeInto(root, "", tree);
  return tree;
}

// The name under which the archive keeps a path: without its leading "/".
std::string StoredName(const std::string& path) {
  return path.substr(1);
}

// What an extraction into `target` holds of `source`: the names below the source's stored
// name, and under "<poza>/" whatever else it holds besides the folders on the way there.
Tree ExtractedTree(const std::string& target, const std::string& source) {
  const std::string base = StoredName(source) + "/";
  Tree tree;
  for (const auto& [name, bytes] : ReadTree(target)) {
    if (name == base) continue;
    if (name.rfind(base, 0) == 0) {
      tree[name.substr(base.size())] = bytes;
    } else if (name.back() != '/' || base.rfind(name, 0) != 0) {
      tree["<poza>/" + name] = bytes;
    }
  }
  return tree;
}

// The names that differ between two trees, one a line; empty when they are the same.
std::string Differences(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      out += "brak: " + name + "\n";
    } else if (it->second != bytes) {
      out += "inna treść: " + name + " (" + std::to_string(it->second.size()) + " B zamiast " +
             std::to_string(bytes.size()) + " B)\n";
    }
  }
  for (const auto& [name, bytes] : got)
    if (!want.count(name)) out += "nadmiarowy: " + name + "\n";
  return out;
}

Tree Without(Tree tree, const std::string& name) {
  tree.erase(name);
  return tree;
}

Tree FoldersOf(const Tree& tree) {
  Tree folders;
  for (const auto& [name, bytes] : tree)
    if (name.back() == '/') folders[name] = bytes;
  return folders;
}

// ---- Archives -------------------------------------------------------------------------------

ProgramResult ArchiveTool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "archive");
  return RunProgram(testing::kToolProgram, arguments);
}

struct Listed {
  int64_t size = 0;
  std::string marks;  // E encrypted, B blind, F fragment, D deflated or S stored
  bool Blind() const { return marks.find('B') != std::string::npos; }
};

// The entries as `vtxtool archive list` shows them, by name.
std::map<std::string, Listed> ListArchive(const std::string& archive) {
  ProgramResult listed = ArchiveTool({"list", archive});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  std::map<std::string, Listed> entries;
  std::istringstream lines(listed.output);
  std::string line;
  std::getline(lines, line);  // the heading
  // Columns: size (14), packed size (14), date (16), marks (5), name.
  constexpr size_t kMarks = 14 + 1 + 14 + 1 + 16 + 1;
  constexpr size_t kName = kMarks + 5 + 1;
  while (std::getline(lines, line) && line.rfind("Pozycji:", 0) != 0) {
    if (line.size() <= kName) continue;
    entries[line.substr(kName)] = {std::stoll(line.substr(0, 14)), line.substr(kMarks, 4)};
  }
  return entries;
}

ProgramResult Extract(const std::string& archive, const std::string& target,
                      const std::string& password = {}) {
  std::vector<std::string> arguments{"extract", archive, target};
  if (!password.empty()) arguments.insert(arguments.end(), {"--password", password});
  return ArchiveTool(arguments);
}

ProgramResult UnzipTest(const std::string& archive) {
  return RunProgram("/usr/bin/unzip", {"-t", archive});
}

// The encryption method that opens an entry's data (the first four bytes of its data).
int32_t EntryCryptoMethod(const std::string& archive, const ZipEntry& entry) {
  std::ifstream in(archive, std::ios::binary);
  std::array<unsigned char, zip::kLocalHeaderSize> header{};
  in.seekg(static_cast<std::streamoff>(entry.local_header_offset));
  in.read(reinterpret_cast<char*>(header.data()), header.size());
  const uint64_t names = header[26] | (header[27] << 8);
  const uint64_t extra = header[28] | (header[29] << 8);
  in.seekg(static_cast<std::streamoff>(entry.local_header_offset + zip::kLocalHeaderSize + names +
                                       extra));
  std::array<unsigned char, 4> method{};
  in.read(reinterpret_cast<char*>(method.data()), method.size());
  return static_cast<int32_t>(method[0] | (method[1] << 8) | (method[2] << 16) |
                              (uint32_t{method[3]} << 24));
}

// The archives of a task in a station folder, oldest first (the names carry the time).
std::vector<std::string> Archives(const std::string& station_folder, const std::string& task) {
  std::vector<std::string> paths;
  if (!fs::FolderExists(station_folder)) return paths;
  for (const auto& entry : fs::ListFolder(station_folder, "(" + task + ")*.zip"))
    paths.push_back(station_folder + "/" + entry.name);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Every archive of the station folder that unzip accepts, with its bytes: what a crash must
// leave as it was.
std::map<std::string, std::string> GoodArchives(const std::string& station_folder) {
  std::map<std::string, std::string> good;
  for (const auto& entry : fs::ListFolder(station_folder, "*.zip")) {
    const std::string path = station_folder + "/" + entry.name;
    if (UnzipTest(path).exit_code == 0) good[path] = FileBytes(path);
  }
  return good;
}

void ExpectUnchanged(const std::map<std::string, std::string>& archives) {
  for (const auto& [path, bytes] : archives) {
    EXPECT_TRUE(FileBytes(path) == bytes) << path << " changed";
    EXPECT_EQ(UnzipTest(path).exit_code, 0) << path;
  }
}

// The items of "ExitCode:0,files,stored,fragments,size,compression,start,stop".
std::vector<int64_t> StatisticsItems(const std::string& line) {
  std::vector<int64_t> items;
  std::istringstream parts(line.substr(line.find(':') + 1));
  std::string part;
  while (std::getline(parts, part, ',')) items.push_back(std::stoll(part));
  return items;
}

// ---- What both fixtures share -----------------------------------------------------------

// A server home with the store set by the tool, the station declared by the tool with a
// speed limit, a worker home for the station and a folder for sources and extractions.
class Site {
 public:
  Site() {
    EXPECT_EQ(Tool({"store", "set", StoreRoot()}).exit_code, 0);
    ProgramResult added =
        Tool({"station", "add", kStation, "--include", Source("pierwsze"), "--task", "PIERWSZE"});
    EXPECT_EQ(added.exit_code, 0) << added.output;
    home.SetStationValue(kStation, "SpeedLimit", kSpeedLimitKbits);
  }

  ProgramResult Tool(std::vector<std::string> arguments, const std::string& input = {}) const {
    arguments.insert(arguments.end(), {"--catalog", home.Path()});
    return RunProgram(testing::kToolProgram, arguments, input);
  }
  // Declares (or redeclares) a task of the station; `more` are further options of the tool.
  void DeclareTask(const std::string& task, const std::string& source,
                   std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments{"station", "add",    kStation, "--include",
                                       source,    "--task", task};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ProgramResult added = Tool(arguments);
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }

  std::string StoreRoot() const { return home / "archiwa"; }
  std::string StationFolder() const { return StoreRoot() + "/" + kStation + ".VTF"; }
  std::string Source(const std::string& name) const { return data / ("zrodla/" + name); }
  std::string NewFolder() const { return data / ("wyp-" + std::to_string(++folders_)); }

  std::vector<LogEntry> TaskLog(const std::string& task) const {
    std::vector<LogEntry> rows;
    for (auto& row : home.Entries())
      if (row.name == kStation && row.task == task) rows.push_back(std::move(row));
    return rows;
  }
  std::vector<LogEntry> Results(const std::string& task) const {
    std::vector<LogEntry> rows;
    for (auto& row : TaskLog(task))
      if (row.kind == kKindResult) rows.push_back(std::move(row));
    return rows;
  }
  bool WaitForResults(const std::string& task, size_t count) const {
    return WaitFor([&] { return Results(task).size() >= count; }, kJobWait);
  }
  size_t CountStationLog(int64_t level, const std::string& text) const {
    size_t n = 0;
    for (const auto& row : home.Entries())
      if (row.name == kStation && row.level == level && row.text == text) ++n;
    return n;
  }
  bool WaitForStationLog(int64_t level, const std::string& text, size_t count = 1) const {
    return WaitFor([&] { return CountStationLog(level, text) >= count; }, kJobWait);
  }
  std::string LastStatistics(const std::string& task) const {
    std::string line;
    for (const auto& row : TaskLog(task))
      if (row.kind == kKindStatistics) line = row.text;
    return line;
  }
  // Waits for the task's archive in progress to have at least `size` bytes on the server.
  std::string WaitForArchiveInProgress(const std::string& task, int64_t size) const {
    std::string found;
    WaitFor(
        [&] {
          for (const auto& path : Archives(StationFolder(), task)) {
            auto status = fs::Status(path);
            if (status && status->size >= size) found = path;
          }
          return !found.empty();
        },
        kJobWait);
    return found;
  }
  // Backs up a small folder with the task and answers the station's good archives after it:
  // what a crash later in the test must leave as it was.
  std::map<std::string, std::string> GoodArchivesAfterABackup(const std::string& task) const {
    const std::string source = Source(task);
    WriteFile(source + "/wczesniej.txt", "zapisane przed awarią\n");
    DeclareTask(task, source, {"--at", HourAgo(), "--type", "1"});
    const size_t results = Results(task).size();
    EXPECT_EQ(Tool({"station", "backup", kStation, "--task", task}).exit_code, 0);
    EXPECT_TRUE(WaitForResults(task, results + 1)) << LogText();
    return GoodArchives(StationFolder());
  }
  std::string LogText() const {
    std::string text;
    for (const auto& row : home.Entries())
      text +=
          row.name + " [" + row.task + "] " + std::to_string(row.level) + ": " + row.text + "\n";
    return text;
  }

  ServerHome home;
  TempFolder data;
  WorkerHome worker_home{home.Port(), kStation};
  std::unique_ptr<ProgramProcess> worker;

 private:
  mutable int folders_ = 0;
};

// ---- The real VTXServer ---------------------------------------------------------------------

class BackupEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const std::string& program :
         {testing::kServerProgram, testing::kWorkerProgram, testing::kToolProgram})
      ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " is missing: build it first";
    site_ = std::make_unique<Site>();
    server_ = site_->home.Start();
    site_->worker = site_->worker_home.Start();
    connected_ = site_->home.WaitForLog(kStation, "Nawiązano połączenie.");
  }
  static void TearDownTestSuite() {
    if (site_ && site_->worker) site_->worker->Stop();
    if (server_) server_->Stop();
    server_.reset();
    site_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(site_ && connected_) << (server_ ? server_->Output() : std::string());
  }

  static inline std::unique_ptr<Site> site_;
  static inline std::unique_ptr<testing::ServerProcess> server_;
  static inline bool connected_ = false;
};

TEST_F(BackupEndToEnd, ADailyTaskRunsAtItsTermAndAnIncrementalStoresOnlyWhatChanged) {
  Site& site = *site_;
  const std::string source = site.Source("dzienne");
  WriteFile(source + "/a.txt", "alfa\n");
  WriteFile(source + "/sub/b.bin", RandomBytes(200000, 1));
  WriteFile(source + "/sub/głęboko/c.txt", "gamma\n");
  WriteFile(source + "/zażółć gęślą.txt", "jaźń\n");
  fs::ForceFolders(source + "/pusty");
  site.DeclareTask("DZIENNE", source, {"--at", HourAgo()});
  const double term = site.home.Terms(kStation, "DZIENNE").next;
  ASSERT_GT(term, Now());

  // The term two days back: the term of yesterday is passed over (SC:1), and after the job the
  // task's next term is the one it had.
  const Tree first_tree = ReadTree(source);
  site.home.SetNextTerm(kStation, "DZIENNE", term - 2);
  ASSERT_TRUE(site.WaitForResults("DZIENNE", 1)) << site.LogText();
  const double finished = Now();

  std::vector<LogEntry> log = site.TaskLog("DZIENNE");
  auto position = [&](int64_t kind, const std::string& start) {
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].kind == kind && log[i].text.rfind(start, 0) == 0) return static_cast<int>(i);
    return -1;
  };
  const int scheduled = position(kKindScheduled, "Planowanie zadania (SC:1)...");
  const int started = position(kKindJobStart, "Wykonywanie zadania...");
  const int verifying = position(kKindBackupMessage,
                                 "Archiwizacja zakończona. Trwa weryfikacja nadesłanego pliku ...");
  const int statistics = position(kKindStatistics, "ExitCode:0,");
  const int result = position(kKindResult, "Zadanie DZIENNE wykonane. Zakończono: ");
  EXPECT_GE(scheduled, 0) << site.LogText();
  EXPECT_LT(scheduled, started);
  EXPECT_LT(started, verifying);
  EXPECT_LT(verifying, statistics);
  EXPECT_LT(statistics, result);
  ASSERT_GE(result, 0) << site.LogText();
  EXPECT_EQ(log[result].level, 2000);
  EXPECT_NE(log[result].text.find(", Wyjątki: 0, Pliki: 4 (nowe: 4), "), std::string::npos)
      << log[result].text;

  const testing::TaskTerms terms = site.home.Terms(kStation, "DZIENNE");
  EXPECT_NEAR(terms.next, term, 1.0 / 86400);
  EXPECT_NEAR(terms.last, finished, 5.0 / 1440);

  std::vector<std::string> archives = Archives(site.StationFolder(), "DZIENNE");
  ASSERT_EQ(archives.size(), 1u);
  const std::string full = archives[0];
  std::vector<int64_t> items = StatisticsItems(log[statistics].text);
  ASSERT_EQ(items.size(), 8u) << log[statistics].text;
  EXPECT_EQ(items[1], 4);  // files
  EXPECT_EQ(items[2], 4);  // with their data
  EXPECT_EQ(items[3], 0);  // fragments
  EXPECT_EQ(items[4], fs::FileSize(full));
  ProgramResult tested = UnzipTest(full);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const std::string first_copy = site.NewFolder();
  ProgramResult extracted = Extract(full, first_copy);
  EXPECT_EQ(extracted.exit_code, 0) << extracted.output;
  EXPECT_EQ(Differences(ExtractedTree(first_copy, source), first_tree), "");

  // Changes: one file rewritten, one new, one deleted; the rest stays.
  WriteFile(source + "/a.txt", "alfa, druga wersja\n");
  WriteFile(source + "/sub/nowy.txt", "nowy plik\n");
  fs::DeleteFile(source + "/sub/głęboko/c.txt");
  const Tree second_tree = ReadTree(source);
  ProgramResult requested = site.Tool({"station", "backup", kStation, "--task", "DZIENNE"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;
  ASSERT_TRUE(site.WaitForResults("DZIENNE", 2)) << site.LogText();
  EXPECT_EQ(site.Results("DZIENNE")[1].level, 2000) << site.LogText();
  EXPECT_GT(site.home.Terms(kStation, "DZIENNE").next, Now());

  archives = Archives(site.StationFolder(), "DZIENNE");
  ASSERT_EQ(archives.size(), 2u);
  const std::string incremental = archives[1];
  std::map<std::string, Listed> entries = ListArchive(incremental);
  const std::string base = StoredName(source) + "/";
  std::set<std::string> stored;
  std::set<std::string> blind;
  for (const auto& [name, entry] : entries) {
    if (name.back() == '/') continue;
    (entry.Blind() ? blind : stored).insert(name.substr(base.size()));
    if (entry.Blind()) {
      EXPECT_EQ(entry.size, 0) << name;
    }
  }
  EXPECT_EQ(stored, (std::set<std::string>{"a.txt", "sub/nowy.txt"}));
  EXPECT_EQ(blind, (std::set<std::string>{"sub/b.bin", "zażółć gęślą.txt"}));
  items = StatisticsItems(site.LastStatistics("DZIENNE"));
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1], 4);
  EXPECT_EQ(items[2], 2);
  tested = UnzipTest(incremental);
  EXPECT_EQ(tested.exit_code, 0) << tested.output;

  // Alone, the incremental gives its stored files and the folders; blind entries are counted.
  const std::string alone = site.NewFolder();
  extracted = Extract(incremental, alone);
  EXPECT_EQ(extracted.exit_code, 0) << extracted.output;
  EXPECT_NE(extracted.output.find("Pozycji bez danych (zawartość w starszych archiwach): 2"),
            std::string::npos)
      << extracted.output;
  Tree stored_tree = FoldersOf(second_tree);
  for (const std::string& name : stored) stored_tree[name] = second_tree.at(name);
  EXPECT_EQ(Differences(ExtractedTree(alone, source), stored_tree), "");

  // The chain, oldest first, gives the tree of the second backup; the file deleted since stays
  // only from the older archive.
  const std::string chain = site.NewFolder();
  EXPECT_EQ(Extract(full, chain).exit_code, 0);
  EXPECT_EQ(Extract(incremental, chain).exit_code, 0);
  Tree second_with_deleted = second_tree;
  second_with_deleted["sub/głęboko/c.txt"] = "gamma\n";
  EXPECT_EQ(Differences(ExtractedTree(chain, source), second_with_deleted), "");
}

TEST_F(BackupEndToEnd, AWorkerKilledMidBackupLeavesNoArchiveTakenAsGood) {
  Site& site = *site_;
  const std::string source = site.Source("duze");
  WriteFile(source + "/maly.txt", "mały\n");
  WriteFile(source + "/duzy.bin", RandomBytes(kLargeFileSize, 2));
  site.DeclareTask("DUZY", source, {"--at", HourAgo(), "--type", "1"});
  const size_t dropped_before =
      site.CountStationLog(3000, "Operacja przerwana z powodu zakończenia połączenia.");
  const std::map<std::string, std::string> earlier = site.GoodArchivesAfterABackup("WCZESNIEJ");
  ASSERT_FALSE(earlier.empty());
  ProgramResult requested = site.Tool({"station", "backup", kStation, "--task", "DUZY"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;

  const std::string partial = site.WaitForArchiveInProgress("DUZY", 1 << 20);
  ASSERT_FALSE(partial.empty()) << site.LogText();
  site.worker->Signal(SIGKILL);
  EXPECT_EQ(site.worker->WaitExit(20000), 128 + SIGKILL);
  ASSERT_TRUE(site.WaitForStationLog(3000, "Operacja przerwana z powodu zakończenia połączenia.",
                                     dropped_before + 1))
      << site.LogText();
  EXPECT_TRUE(site.Results("DUZY").empty()) << site.LogText();
  // No archive of the store is left that is not a verified one.
  EXPECT_TRUE(WaitFor([&] { return !fs::Status(partial); }, 10s)) << partial;
  EXPECT_TRUE(Archives(site.StationFolder(), "DUZY").empty());

  // The task is still due: with the worker back, the next pass backs the folder up again,
  // every file with its data (the broken archive is no base for anything).
  fs::DeleteFile(source + "/duzy.bin");
  const Tree tree = ReadTree(source);
  site.worker = site.worker_home.Start();
  ASSERT_TRUE(site.WaitForResults("DUZY", 1)) << site.LogText();
  const LogEntry result = site.Results("DUZY")[0];
  EXPECT_EQ(result.text.rfind("Zadanie DUZY wykonane. ", 0), 0u) << result.text;
  std::vector<std::string> archives = Archives(site.StationFolder(), "DUZY");
  ASSERT_EQ(archives.size(), 1u);
  const std::string good = archives[0];
  // The worker's new archive ended the one it had given up: nothing of it stays in the folder.
  EXPECT_EQ(fs::ListFolder(site.StationFolder(), "*" + std::string(kSetAsideSuffix)).size(), 0u);
  std::vector<int64_t> items = StatisticsItems(site.LastStatistics("DUZY"));
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1], 1);
  EXPECT_EQ(items[2], 1);
  EXPECT_EQ(UnzipTest(good).exit_code, 0);
  const std::string copy = site.NewFolder();
  EXPECT_EQ(Extract(good, copy).exit_code, 0);
  EXPECT_EQ(Differences(ExtractedTree(copy, source), tree), "");
  ExpectUnchanged(earlier);
}

TEST_F(BackupEndToEnd, AServerKilledMidBackupOpensAgainWithEveryGoodArchiveAndBacksUp) {
  Site& site = *site_;
  const std::string source = site.Source("awaria");
  WriteFile(source + "/duzy.bin", RandomBytes(kLargeFileSize, 3));
  site.DeclareTask("AWARIA", source, {"--at", HourAgo(), "--type", "1"});
  const std::map<std::string, std::string> earlier = site.GoodArchivesAfterABackup("PRZED");
  ASSERT_FALSE(earlier.empty());
  ProgramResult requested = site.Tool({"station", "backup", kStation, "--task", "AWARIA"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;
  ASSERT_FALSE(site.WaitForArchiveInProgress("AWARIA", 1 << 20).empty()) << site.LogText();

  EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  const size_t connected = site.home.CountLog(kStation, "Nawiązano połączenie.");
  server_ = site.home.Start();
  ASSERT_TRUE(site.home.WaitForLog(kStation, "Nawiązano połączenie.", connected + 1))
      << server_->Output();
  ExpectUnchanged(earlier);

  fs::DeleteFile(source + "/duzy.bin");
  WriteFile(source + "/maly.txt", "po awarii\n");
  const Tree tree = ReadTree(source);
  // The worker was still sending the archive the killed server asked for: the new server
  // refuses its data and tells it to stop, and refuses the end that follows. Then the worker is
  // free, and a backup asked for succeeds.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const LogEntry& row : site.home.Entries())
          if (row.name == kStation && row.text.rfind("Odrzucono zakończenie archiwizacji", 0) == 0)
            return true;
        return false;
      },
      kJobWait))
      << site.LogText();
  requested = site.Tool({"station", "backup", kStation, "--task", "AWARIA"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;
  ASSERT_TRUE(site.WaitForResults("AWARIA", 1)) << site.LogText();
  EXPECT_EQ(site.Results("AWARIA")[0].text.rfind("Zadanie AWARIA wykonane. ", 0), 0u)
      << site.LogText();
  ASSERT_FALSE(Archives(site.StationFolder(), "AWARIA").empty());
  // The archive of the job the crash cut short was removed at the start; only good ones stay.
  for (const std::string& archive : Archives(site.StationFolder(), "AWARIA"))
    EXPECT_EQ(UnzipTest(archive).exit_code, 0) << archive;
  const std::string newest = Archives(site.StationFolder(), "AWARIA").back();
  EXPECT_EQ(UnzipTest(newest).exit_code, 0);
  const std::string copy = site.NewFolder();
  EXPECT_EQ(Extract(newest, copy).exit_code, 0);
  EXPECT_EQ(Differences(ExtractedTree(copy, source), tree), "");
}

TEST_F(BackupEndToEnd, AnArchiveACrashedServerLeftUnverifiedIsGoneAtItsNextStart) {
  Site& site = *site_;
  const std::string source = site.Source("przerwane");
  WriteFile(source + "/duzy.bin", RandomBytes(kLargeFileSize, 4));
  site.DeclareTask("PRZERWANE", source, {"--at", HourAgo(), "--type", "1"});
  const std::map<std::string, std::string> earlier = site.GoodArchivesAfterABackup("WCZESNIEJ");
  ASSERT_FALSE(earlier.empty());
  ProgramResult requested = site.Tool({"station", "backup", kStation, "--task", "PRZERWANE"});
  ASSERT_EQ(requested.exit_code, 0) << requested.output;
  const std::string partial = site.WaitForArchiveInProgress("PRZERWANE", 1 << 20);
  ASSERT_FALSE(partial.empty()) << site.LogText();

  // Server and worker go down together: nobody is left to finish the job.
  EXPECT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  site.worker->Signal(SIGKILL);
  EXPECT_EQ(site.worker->WaitExit(20000), 128 + SIGKILL);
  ASSERT_TRUE(fs::Status(partial));
  server_ = site.home.Start();

  EXPECT_FALSE(fs::Status(partial));
  EXPECT_TRUE(Archives(site.StationFolder(), "PRZERWANE").empty());
  ExpectUnchanged(earlier);
}

// ---- The server's controller in this process ------------------------------------------------

TEST_F(BackupEndToEnd, TheAdministrationChannelStartsABackupListsItAndRestoresIt) {
  Site& site = *site_;
  const std::string source = site.Source("kanal");
  WriteFile(source + "/raport.txt", "treść raportu\n");
  WriteFile(source + "/dane/b.bin", RandomBytes(300000, 7));
  // Its term lies a day ahead: only the request starts it now.
  site.DeclareTask("KANAL", source, {"--at", HourAgo()});
  ProgramResult started = site.Tool({"server", "backup", kStation, "KANAL"});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(site.WaitForResults("KANAL", 1)) << site.LogText();

  ProgramResult listed = site.Tool({"server", "archives", kStation});
  EXPECT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find(site.StationFolder() + "/(KANAL)"), std::string::npos)
      << listed.output;

  ProgramResult contents = site.Tool({"server", "contents", kStation, "KANAL", source});
  EXPECT_EQ(contents.exit_code, 0) << contents.output;
  EXPECT_NE(contents.output.find("file               16  raport.txt"), std::string::npos)
      << contents.output;
  EXPECT_NE(contents.output.find("folder          <DIR>  dane"), std::string::npos)
      << contents.output;
  ProgramResult found = site.Tool({"server", "contents", kStation, "KANAL", "--search", "B.BIN"});
  EXPECT_NE(found.output.find(source + "/dane/b.bin"), std::string::npos) << found.output;

  const std::string target = site.NewFolder();
  ProgramResult restored = site.Tool({"server", "restore", kStation, "KANAL", target});
  EXPECT_EQ(restored.exit_code, 0) << restored.output;
  EXPECT_EQ(ReadTree(target + source), ReadTree(source));
  EXPECT_TRUE(site.WaitForStationLog(2000, "Odzyskiwanie zakończone. Liczba odzyskanych plików: 2"))
      << site.LogText();

  // The archives of a folder chosen by path (moved, or read back from a medium).
  const std::string copied = site.NewFolder() + "/" + kStation + ".VTF";
  fs::ForceFolders(copied);
  for (const auto& entry : fs::ListFolder(site.StationFolder()))
    WriteFile(copied + "/" + entry.name,
              testing::FileText(site.StationFolder() + "/" + entry.name));
  const std::string from_copy = site.NewFolder();
  ProgramResult by_path = site.Tool({"server", "restore", "--folder", copied, "KANAL", from_copy});
  EXPECT_EQ(by_path.exit_code, 0) << by_path.output;
  EXPECT_EQ(ReadTree(from_copy + source), ReadTree(source));

  // The same backup onto the workstation, under a folder of its own there.
  const std::string elsewhere = site.NewFolder();
  ProgramResult sent = site.Tool(
      {"server", "restore", kStation, "KANAL", "--to-station", "--station-path", elsewhere});
  EXPECT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(ReadTree(elsewhere + source), ReadTree(source));

  ProgramResult folders = site.Tool({"server", "folders", kStation, source});
  EXPECT_EQ(folders.exit_code, 0) << folders.output;
  EXPECT_NE(folders.output.find("raport.txt"), std::string::npos) << folders.output;
  EXPECT_NE(folders.output.find("dane"), std::string::npos) << folders.output;

  ProgramResult unknown = site.Tool({"server", "archives", "NIEZNANA"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.output.find("Nie ma stacji NIEZNANA."), std::string::npos) << unknown.output;
}

// The worker reports its progress about once a second; the log keeps the first line and the
// last (and one in ten seconds between them), so a backup fills it with no more than that.
// The window's finer view of the same lines is followed in the console's browser scenario.
TEST_F(BackupEndToEnd, TheLogKeepsTheFirstAndTheLastProgressLineOfABackup) {
  Site& site = *site_;
  const std::string source = site.Source("postep");
  WriteFile(source + "/duzy.bin", RandomBytes(12 << 20, 11));
  site.DeclareTask("POSTEP", source, {"--at", HourAgo()});
  ASSERT_EQ(site.Tool({"server", "backup", kStation, "POSTEP"}).exit_code, 0);
  ASSERT_TRUE(site.WaitForResults("POSTEP", 1)) << site.LogText();
  std::vector<double> percents;
  for (const auto& row : site.TaskLog("POSTEP")) {
    std::optional<ProgressLine> line = ParseProgressLine(row.text);
    if (line) percents.push_back(line->percent);
  }
  ASSERT_GE(percents.size(), 2u) << site.LogText();
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << site.LogText();
  EXPECT_EQ(percents.front(), 0.0) << site.LogText();
  EXPECT_EQ(percents.back(), 100.0) << site.LogText();
  // At the station's speed the backup ends well within twenty seconds.
  EXPECT_LE(percents.size(), 3u) << site.LogText();
}

TEST_F(BackupEndToEnd, ARestoreOntoTheWorkstationKeepsOrSwapsFilesAsAsked) {
  Site& site = *site_;
  const std::string source = site.Source("na-stacje");
  WriteFile(source + "/raport.txt", "z kopii\n");
  site.DeclareTask("NASTACJE", source, {"--at", HourAgo()});
  ASSERT_EQ(site.Tool({"server", "backup", kStation, "NASTACJE"}).exit_code, 0);
  ASSERT_TRUE(site.WaitForResults("NASTACJE", 1)) << site.LogText();
  const std::string there = site.NewFolder();
  const std::string report = there + source + "/raport.txt";
  auto restore = [&](std::vector<std::string> options) {
    std::vector<std::string> arguments{"restore",      "--server",       kStation, "NASTACJE",
                                       "--to-station", "--station-path", there};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return site.Tool(arguments);
  };
  ProgramResult first = restore({});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(testing::FileText(report), "z kopii\n");

  WriteFile(report, "moja wersja\n");
  ProgramResult kept = restore({"--keep-existing"});
  EXPECT_EQ(kept.exit_code, 0) << kept.output;
  EXPECT_EQ(testing::FileText(report), "moja wersja\n");

  // A file someone holds locked is written beside it and takes its place at the next start.
  {
    fs::UniqueFd held = fs::OpenPath(report, O_RDWR);
    ASSERT_TRUE(held.Valid());
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    ProgramResult swapped = restore({"--swap"});
    EXPECT_EQ(swapped.exit_code, 0) << swapped.output;
    EXPECT_EQ(testing::FileText(report), "moja wersja\n");
    EXPECT_EQ(testing::FileText(report + ".vtr"), "z kopii\n");
  }
  const size_t connected = site.home.CountLog(kStation, "Nawiązano połączenie.");
  site.worker->Stop();
  site.worker = site.worker_home.Start();
  ASSERT_TRUE(site.home.WaitForLog(kStation, "Nawiązano połączenie.", connected + 1))
      << site.LogText();
  EXPECT_EQ(testing::FileText(report), "z kopii\n");
  EXPECT_FALSE(fs::FileExists(report + ".vtr"));

  // Two listings asked at once each reach their asker.
  fs::ForceFolders(there + "/jeden");
  fs::ForceFolders(there + "/dwa");
  WriteFile(there + "/jeden/tylko-tu.txt", "1");
  WriteFile(there + "/dwa/a-tu-inny.txt", "2");
  ProgramResult one, two;
  {
    std::jthread a([&] { one = site.Tool({"server", "folders", kStation, there + "/jeden"}); });
    std::jthread b([&] { two = site.Tool({"server", "folders", kStation, there + "/dwa"}); });
  }
  EXPECT_NE(one.output.find("tylko-tu.txt"), std::string::npos) << one.output;
  EXPECT_EQ(one.output.find("a-tu-inny"), std::string::npos) << one.output;
  EXPECT_NE(two.output.find("a-tu-inny.txt"), std::string::npos) << two.output;
  EXPECT_EQ(two.output.find("tylko-tu"), std::string::npos) << two.output;
}

class BackupEndToEndInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(access(testing::kWorkerProgram.c_str(), X_OK), 0) << "build VTXWorker first";
    site_ = std::make_unique<Site>();
    server_ = std::make_unique<InProcessServer>(site_->home.Path(), site_->home.Port());
    site_->worker = site_->worker_home.Start();
    connected_ = server_->Controller() && site_->home.WaitForLog(kStation, "Nawiązano połączenie.");
  }
  static void TearDownTestSuite() {
    if (site_ && site_->worker) site_->worker->Stop();
    server_.reset();
    site_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(site_ && connected_);
    ASSERT_TRUE(WaitIdle());
  }

  static ServerController& Controller() { return *server_->Controller(); }
  // "Archiwizuj teraz" for one task of the station.
  static void Start(const std::string& task) { Controller().Jobs().Start(kStation, task); }
  static bool WaitIdle() {
    return WaitFor(
        [] {
          WorkerPeerRef peer = Controller().Peers().Find(kStation);
          return peer && peer->GetState() == 1;
        },
        kJobWait);
  }
  // A request that the server itself would not send, straight to the worker; `as_job`: the
  // server takes the worker's end of it as that of a job of its own.
  static void SendRequest(const std::string& include, const std::string& task,
                          bool as_job = false) {
    BackupRequest request;
    request.include_list = include;
    request.archive_path = MakeArchiveName(site_->StationFolder(), task);
    if (as_job) Controller().Jobs().Pieces().Begin(request.archive_path, kStation);
    Controller().Peers().Get(kStation)->Send(BuildBackupRequest(request));
  }

  static inline std::unique_ptr<Site> site_;
  static inline std::unique_ptr<InProcessServer> server_;
  static inline bool connected_ = false;
};

TEST_F(BackupEndToEndInProcess, AFragmentDifferentialBackupStoresOnlyTheChangedChunk) {
  Site& site = *site_;
  constexpr int64_t kChunk = 256 << 10;
  site.home.SetStationValue(kStation, "FRAGTHRESHOLD", 1 << 20);
  site.home.SetStationValue(kStation, "FRAGSIZE", kChunk);
  const std::string source = site.Source("fragmenty");
  const std::string large = source + "/duzy.bin";
  std::string bytes = RandomBytes(12 * kChunk + 5000, 3);
  WriteFile(large, bytes);
  WriteFile(source + "/maly.txt", "mały plik\n");
  site.DeclareTask("FRAG", source, {"--type", "2"});
  const Tree first_tree = ReadTree(source);
  Start("FRAG");
  ASSERT_TRUE(site.WaitForResults("FRAG", 1)) << site.LogText();
  std::vector<std::string> archives = Archives(site.StationFolder(), "FRAG");
  ASSERT_EQ(archives.size(), 1u) << site.LogText();
  const std::string full = archives[0];
  std::map<std::string, Listed> entries = ListArchive(full);
  const std::string stored_large = StoredName(large);
  for (int n = 1; n <= 13; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "/%08d", n);
    ASSERT_TRUE(entries.count(stored_large + suffix)) << stored_large + suffix;
    EXPECT_EQ(entries[stored_large + suffix].marks.substr(1, 2), "-F");
  }
  EXPECT_EQ(UnzipTest(full).exit_code, 0);
  const std::string first_copy = site.NewFolder();
  EXPECT_EQ(Extract(full, first_copy).exit_code, 0);
  EXPECT_EQ(Differences(ExtractedTree(first_copy, source), first_tree), "");

  // One chunk changes: only its fragment goes into the next archive.
  const int64_t changed_at = 4 * kChunk + 1000;
  bytes.replace(changed_at, 16, "ZMIENIONY-FRAGM.");
  {
    std::fstream file(large, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(changed_at);
    file.write(bytes.data() + changed_at, 16);
  }
  // An edit made later, as a person makes it: within the same second as the first backup the
  // file's time alone could not tell the change.
  auto written = fs::Status(large);
  ASSERT_TRUE(written);
  ASSERT_TRUE(fs::SetModificationTime(large, written->mtime_ns + 10'000'000'000LL));
  Start("FRAG");
  ASSERT_TRUE(site.WaitForResults("FRAG", 2)) << site.LogText();
  EXPECT_NE(site.Results("FRAG")[1].text.find("Pliki: 2 (nowe: 1 / 1 fragmenty)"),
            std::string::npos)
      << site.Results("FRAG")[1].text;
  archives = Archives(site.StationFolder(), "FRAG");
  ASSERT_EQ(archives.size(), 2u);
  const std::string delta = archives[1];
  entries = ListArchive(delta);
  std::vector<std::string> with_data;
  for (const auto& [name, entry] : entries)
    if (!entry.Blind() && name.back() != '/') with_data.push_back(name);
  EXPECT_EQ(with_data, std::vector<std::string>{stored_large + "/00000005"});
  EXPECT_EQ(entries.size(), 15u) << "the folder, every fragment (blind or not) and the small file";
  EXPECT_EQ(UnzipTest(delta).exit_code, 0);

  // The tool reports the file whose other fragments lie in the older archive; the chain
  // rebuilds it: the full archive's file with the new fragment in its place.
  ProgramResult alone = Extract(delta, site.NewFolder());
  EXPECT_NE(alone.exit_code, 0);
  EXPECT_NE(alone.output.find("plik niepełny"), std::string::npos) << alone.output;
  auto reader = ZipReader::OpenFile(delta);
  TMemoryStream fragment;
  for (const auto& entry : reader->Entries())
    if (entry.name == stored_large + "/00000005") reader->Extract(entry, fragment);
  ASSERT_EQ(fragment.Size(), kChunk);
  std::string rebuilt = FileBytes(first_copy + "/" + stored_large);
  rebuilt.replace(4 * kChunk, kChunk, reinterpret_cast<const char*>(fragment.Bytes().data()),
                  kChunk);
  EXPECT_TRUE(rebuilt == bytes);
}

TEST_F(BackupEndToEndInProcess, EncryptionNeedsAPasswordAndEachCipherExtractsWithIt) {
  Site& site = *site_;
  const std::string source = site.Source("szyfrowane");
  WriteFile(source + "/tajne.txt", "tajemnica\n");
  WriteFile(source + "/dane/losowe.bin", RandomBytes(100000, 4));
  WriteFile(source + "/dane/powtarzalne.txt", std::string(50000, 'x'));
  const Tree tree = ReadTree(source);

  // Without any archive password the tool refuses an encrypting task, and one stored all the
  // same never writes an archive.
  ProgramResult declared = site.Tool({"station", "add", kStation, "--include", source, "--task",
                                      "SZYFR", "--type", "1", "--crypto", "1"});
  EXPECT_NE(declared.exit_code, 0) << declared.output;
  EXPECT_NE(declared.output.find("nie ustawiono hasła szyfrowania archiwów"), std::string::npos)
      << declared.output;
  site.DeclareTask("SZYFR", source, {"--type", "1"});
  {
    CatalogEnvironment env;
    env.home = site.home.Path();
    TVTXDBAbstractionLayer db(env);
    ASSERT_TRUE(db.SelectStation(kStation));
    TTask task = db.FindTask("SZYFR");
    task.CryptoType = ctRijndael;
    db.SaveTask(task);
  }
  const std::string refused =
      "Nie można przeprowadzić archiwizacji. Zadanie wymaga szyfrowania archiwum, ale nie "
      "ustawiono hasła szyfrowania archiwów. Dodaj hasło w oknie \"Hasła szyfrowania\".";
  Start("SZYFR");
  ASSERT_TRUE(site.WaitForStationLog(5000, refused)) << site.LogText();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Archives(site.StationFolder(), "SZYFR").empty());
  EXPECT_TRUE(site.Results("SZYFR").empty());

  const std::string password = "Zażółć-7 gęślą";
  ProgramResult added = site.Tool({"password", "add"}, password + "\n");
  ASSERT_EQ(added.exit_code, 0) << added.output;
  for (int32_t cipher = 1; cipher <= 3; ++cipher) {
    SCOPED_TRACE("szyfr " + std::to_string(cipher));
    site.DeclareTask("SZYFR", source, {"--type", "1", "--crypto", std::to_string(cipher)});
    Start("SZYFR");
    ASSERT_TRUE(site.WaitForResults("SZYFR", static_cast<size_t>(cipher))) << site.LogText();
    EXPECT_EQ(site.Results("SZYFR").back().text.rfind("Zadanie SZYFR wykonane. ", 0), 0u);
    const std::vector<std::string> archives = Archives(site.StationFolder(), "SZYFR");
    ASSERT_EQ(archives.size(), static_cast<size_t>(cipher));
    const std::string archive = archives.back();
    auto reader = ZipReader::OpenFile(archive);
    for (const auto& entry : reader->Entries()) {
      if (entry.IsFolder()) continue;
      EXPECT_TRUE(entry.IsEncrypted()) << entry.name;
      EXPECT_EQ(EntryCryptoMethod(archive, entry), cipher) << entry.name;
    }
    EXPECT_NE(Extract(archive, site.NewFolder()).exit_code, 0) << "no password, no data";
    const std::string copy = site.NewFolder();
    ProgramResult extracted = Extract(archive, copy, password);
    EXPECT_EQ(extracted.exit_code, 0) << extracted.output;
    EXPECT_EQ(Differences(ExtractedTree(copy, source), tree), "");
    EXPECT_EQ(ArchiveTool({"verify", archive, "--password", password}).exit_code, 0);
  }
}

TEST_F(BackupEndToEndInProcess, AFileRewrittenDuringTheBackupIsStoredAsOneState) {
  Site& site = *site_;
  const std::string source = site.Source("zmienne");
  const std::string changing = source + "/zmienny.txt";
  constexpr size_t kLine = 16;
  constexpr size_t kLines = 262144;  // 4 MiB
  auto state = [&](int n) {
    char line[kLine + 1];
    std::snprintf(line, sizeof line, "stan %010d\n", n);
    std::string bytes;
    for (size_t i = 0; i < kLines; ++i) bytes += line;
    return bytes;
  };
  WriteFile(changing, state(0));
  WriteFile(source + "/staly.bin", RandomBytes(300000, 5));
  WriteFile(source + "/inne/opis.txt", "bez zmian\n");
  const Tree tree = ReadTree(source);
  site.DeclareTask("ZMIENNY", source, {"--type", "1"});

  std::atomic<int> rewrites{0};
  // Each state goes in with one write, as a program that replaces its data in one go: a reader
  // that does not notice the change gets parts of two states, a snapshot gets one of them.
  std::jthread rewriter([&](std::stop_token stop) {
    for (int n = 1; !stop.stop_requested(); ++n) {
      const std::string bytes = state(n);
      const int fd = ::open(changing.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
      ::close(fd);
      if (written != static_cast<ssize_t>(bytes.size())) return;
      ++rewrites;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return rewrites.load() > 0; }));
  const int before = rewrites.load();
  Start("ZMIENNY");
  ASSERT_TRUE(site.WaitForResults("ZMIENNY", 1)) << site.LogText();
  rewriter.request_stop();
  rewriter.join();
  EXPECT_GT(rewrites.load(), before);
  EXPECT_EQ(site.Results("ZMIENNY")[0].text.rfind("Zadanie ZMIENNY wykonane. ", 0), 0u)
      << site.LogText();

  const std::vector<std::string> archives = Archives(site.StationFolder(), "ZMIENNY");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(UnzipTest(archives[0]).exit_code, 0);
  const std::string copy = site.NewFolder();
  Extract(archives[0], copy);
  Tree extracted = ExtractedTree(copy, source);
  // The writer opens the file for each state, which the snapshot's listener sees: the file
  // goes in as one whole state, every line the same and the size unchanged.
  auto kept = extracted.find("zmienny.txt");
  ASSERT_NE(kept, extracted.end()) << site.LogText();
  const std::string& bytes = kept->second;
  ASSERT_EQ(bytes.size(), kLine * kLines);
  EXPECT_TRUE(bytes == state(std::stoi(bytes.substr(5, 10)))) << "a mixture of states";
  EXPECT_EQ(Differences(Without(extracted, "zmienny.txt"), Without(tree, "zmienny.txt")), "");
}

TEST_F(BackupEndToEndInProcess, ABusyWorkerRefusesMoreWorkAndTheCancelDeletesTheArchive) {
  Site& site = *site_;
  const std::string source = site.Source("wolne");
  WriteFile(source + "/duzy.bin", RandomBytes(kLargeFileSize, 6));
  site.DeclareTask("WOLNY", source, {"--type", "1"});
  Start("WOLNY");
  const std::string archive = site.WaitForArchiveInProgress("WOLNY", 1 << 20);
  ASSERT_FALSE(archive.empty()) << site.LogText();

  // The server refuses a second job of the station while its backup runs, and the worker
  // refuses a second request (the running backup goes on).
  Start("WOLNY");
  EXPECT_TRUE(site.WaitForStationLog(3000,
                                     "Nie można przeprowadzić archiwizacji. Poprzednie zadanie w "
                                     "toku. Bieżące zadanie zostało odrzucone."))
      << site.LogText();
  SendRequest(source, "WOLNY");
  EXPECT_TRUE(site.WaitForStationLog(3000, "Poprzednie zadanie w toku. Zadanie odrzucone."))
      << site.LogText();
  EXPECT_TRUE(site.Results("WOLNY").empty());

  // The console's cancel.
  {
    CatalogEnvironment env;
    env.home = site.home.Path();
    TVTXDBAbstractionLayer db(env);
    Controller().Jobs().Cancel(db, db, kStation);
  }
  EXPECT_TRUE(site.WaitForStationLog(2000, "Trwa anulowanie zadania...")) << site.LogText();
  ASSERT_TRUE(site.WaitForResults("WOLNY", 1)) << site.LogText();
  const LogEntry result = site.Results("WOLNY")[0];
  EXPECT_EQ(result.text, "Archiwizacja anulowana.");
  EXPECT_EQ(result.level, 3000);
  EXPECT_FALSE(fs::Status(archive));
  EXPECT_TRUE(Archives(site.StationFolder(), "WOLNY").empty());
  EXPECT_TRUE(WaitIdle());
}

TEST_F(BackupEndToEndInProcess, ARequestWithoutAnIncludeListIsRefusedByTheWorker) {
  Site& site = *site_;
  site.DeclareTask("ODRZUCONE", site.Source("odrzucone"));
  SendRequest("", "ODRZUCONE", true);
  EXPECT_TRUE(site.WaitForStationLog(
      3000, "Lista archiwizowanych plików nie została określona. Zadanie odrzucone."))
      << site.LogText();
  ASSERT_TRUE(site.WaitForResults("ODRZUCONE", 1)) << site.LogText();
  const LogEntry result = site.Results("ODRZUCONE")[0];
  EXPECT_EQ(result.text, "Archiwizacja przerwana z powodu błędu. Kod błędu: -2147467259");
  EXPECT_EQ(result.level, 5000);
  EXPECT_TRUE(Archives(site.StationFolder(), "ODRZUCONE").empty());
}

}  // namespace
}  // namespace vtx
