// The part of an incremental backup that does not depend on file contents, phase by phase, on
// a tree of many small files that the file list of an earlier backup already holds: the walk,
// the decision per file by the list, and the blind entries written through the storer and the
// writer into the worker's sending window (whose pieces are counted, not sent). With --worker
// also the whole incremental job of a real worker session against a stand-in server over TCP on
// 127.0.0.1, from the request to the job's end. Prints the time of each phase and per file. Not
// part of the test suite.
//
//   incremental_bench [--files N] [--work DIR] [--keep] [--worker]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/archive/blind_decision.h"
#include "common/archive/file_list.h"
#include "common/archive/file_storer.h"
#include "common/archive/source_walk.h"
#include "common/archive/wrapper_stream.h"
#include "common/archive/zip_writer.h"
#include "common/packets/packet_kinds.h"
#include "platform/ini_file.h"
#include "platform/mounter_test_support.h"
#include "worker/fake_server_test_support.h"
#include "worker/session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerParent = 20;
constexpr int64_t kWindowBytes = 1 << 20;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Folders of a hundred files, twenty folders to a parent: d000/s000/f00000.txt.
void MakeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    const int folder = i / kFilesPerFolder;
    char relative[64];
    std::snprintf(relative, sizeof relative, "/d%03d/s%03d/f%05d.txt", folder / kFoldersPerParent,
                  folder % kFoldersPerParent, i);
    const std::string path = root + relative;
    if (i % kFilesPerFolder == 0) vtx::bench::MakeFolders(path);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f, "plik numer %d\n", i);
    std::fclose(f);
  }
}

std::string StoredName(const vtx::ArchiveSource& s) {
  return vtx::FileStorer::DefaultStoredName(s.path) + (s.is_folder ? "/" : "");
}

// The list as the server gives it after a full backup of the same tree.
vtx::TFileDescriptionList ListOf(const std::vector<vtx::ArchiveSource>& sources) {
  vtx::TFileDescriptionList list;
  for (const auto& s : sources) {
    const auto record = vtx::MakeFileDescription(vtx::ListNameOfEntry(StoredName(s)),
                                                 vtx::DosTimeToFileTime(s.dos_time),
                                                 static_cast<uint32_t>(s.size), 0);
    size_t index = 0;
    if (!list.FindWithHint(record.name, index)) list.Insert(index, record);
  }
  return list;
}

struct Figures {
  double walk = 0;
  double decision = 0;
  double writing = 0;
  size_t files = 0;
  size_t blind = 0;
  int64_t archive_bytes = 0;
  int pieces = 0;
};

void DecideAll(const std::vector<vtx::ArchiveSource>& sources,
               const vtx::TFileDescriptionList& list, const vtx::IDaylightSavingClock& clock,
               Figures& figures) {
  const auto start = Clock::now();
  for (const auto& s : sources) {
    if (s.is_folder) continue;
    vtx::DirItem item;
    item.name = StoredName(s);
    item.dos_time = s.dos_time;
    figures.blind += vtx::ApplyEarlierBackup(list, item, nullptr, clock);
  }
  figures.decision = SecondsSince(start);
}

void WriteAll(const std::vector<vtx::ArchiveSource>& sources, const vtx::TFileDescriptionList& list,
              const vtx::IDaylightSavingClock& clock, Figures& figures) {
  const auto start = Clock::now();
  vtx::TZipForgeWrapperStream window(
      "bench.zip", kWindowBytes,
      [&](const uint8_t*, const std::string&, size_t count, int64_t offset) {
        ++figures.pieces;
        figures.archive_bytes = std::max<int64_t>(figures.archive_bytes, offset + count);
      });
  vtx::ZipWriterOptions options;
  options.threads = 2;
  vtx::ZipWriter writer(window, options);
  vtx::FileStorer storer(writer, {});
  storer.after_open_source_file = [&](const std::string&, std::unique_ptr<vtx::TStream>& source,
                                      vtx::DirItem& item) {
    vtx::DecideByEarlierBackup(list, item, source.get(), clock);
  };
  storer.decide_unopened = [&](const vtx::ArchiveSource& source, vtx::DirItem& item) {
    return vtx::ApplyEarlierBackupBySize(list, item, source.size, clock);
  };
  storer.on_overall_progress = [](double, vtx::ProgressPhase, bool&) {};
  writer.on_file_progress = [](const std::string&, double, vtx::ProgressPhase, bool&) {};
  storer.AddSources(sources);
  writer.Close();
  window.Finish();
  figures.writing = SecondsSince(start);
}

class LeaveClock : public vtx::SystemClock {
 public:
  std::string ReasonToLeaveAlone() override { return "bench"; }
  void Set(int64_t) override {}
};

bool WaitIdle(const vtx::worker::TClientTask& session) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (session.JobSlot() != vtx::worker::kJobSlotIdle) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The whole job of a worker session: the request with the list, the archive's pieces and the
// messages read by the stand-in server until the job's end. Nothing when the job did not end.
std::optional<double> WorkerSeconds(const std::string& root, const std::string& work,
                                    const vtx::TFileDescriptionList& list) {
  vtx::testing::FakeServer server;
  const std::string ini_path = work + "/VTXWorker.ini";
  {
    vtx::IniFile ini(ini_path);
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "PORT", server.Port());
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteString("CONNECTION", "VIRTUALNAME", "BENCH");
  }
  vtx::testing::RecordingMounter mounter;
  LeaveClock clock;
  vtx::worker::TClientTask session({ini_path, "KOMPUTER", "1.2.3.4", true, {}},
                                   {mounter, clock, {}});
  session.Start();
  std::optional<double> seconds;
  auto connection = server.Accept();
  if (connection && connection->Receive() && WaitIdle(session)) {
    vtx::BackupRequest request;
    request.include_list = root + "/*.*";
    request.archive_path = work + "/BENCH.VTF/(Zadanie)20240101vtx120000000.zip";
    request.file_list = list.SaveToBytes();
    const auto start = Clock::now();
    connection->Send(vtx::BuildBackupRequest(request));
    while (auto packet = connection->Receive()) {
      if (packet->Kind() != vtx::qpiBackupFinished) continue;
      seconds = SecondsSince(start);
      break;
    }
  }
  session.Stop();
  session.Join();
  return seconds;
}

void Report(const char* phase, double seconds, size_t files) {
  std::printf("%-22s %8.3f s %8.2f us/file\n", phase, seconds, 1e6 * seconds / files);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options =
      vtx::bench::TakeOptions(argc, argv, {"--files", "--work"}, {"--keep", "--worker"});
  const int files = std::stoi(options.Value("--files", "30000"));
  const std::string work = options.Value("--work", "/tmp/vtx-incremental-bench");
  const std::string root = work + "/tree-" + std::to_string(files);
  if (vtx::bench::FileSize(root) < 0) {
    std::printf("Making %d files in %s ...\n", files, root.c_str());
    MakeTree(root, files);
  }
  Figures figures;
  vtx::SourceWalk walk;
  auto start = Clock::now();
  const std::vector<vtx::ArchiveSource> sources = walk.Collect({root});
  figures.walk = SecondsSince(start);
  figures.files = static_cast<size_t>(
      std::count_if(sources.begin(), sources.end(), [](const auto& s) { return !s.is_folder; }));
  const vtx::TFileDescriptionList list = ListOf(sources);
  vtx::SystemDaylightSavingClock clock;
  DecideAll(sources, list, clock, figures);
  WriteAll(sources, list, clock, figures);
  std::printf("%zu files, %zu blind by the list, archive %lld bytes in %d pieces\n", figures.files,
              figures.blind, static_cast<long long>(figures.archive_bytes), figures.pieces);
  Report("walk", figures.walk, figures.files);
  Report("decision by the list", figures.decision, figures.files);
  Report("blind entries written", figures.writing, figures.files);
  if (options.Has("--worker")) {
    const auto seconds = WorkerSeconds(root, work, list);
    if (seconds) {
      Report("worker job (TCP)", *seconds, figures.files);
    } else {
      std::printf("the worker's job did not end\n");
    }
  }
  if (!options.Has("--keep")) vtx::bench::Shell("rm -rf " + vtx::bench::Quote(root));
  return 0;
}
