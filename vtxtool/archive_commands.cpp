// vtxtool archive create|list|verify|stats|extract: backups into a local archive file and the
// administrator's look into archives.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/archive_store.h"
#include "common/archive/blind_decision.h"
#include "common/archive/buffered_file_stream.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/file_storer.h"
#include "common/archive/password_manager.h"
#include "common/archive/snapshot_opener.h"
#include "common/archive/source_walk.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "common/reading/vtx_fd.h"
#include "common/version.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "server/app/archive_follow_up.h"
#include "server/app/server_setup.h"
#include "server/catalog/catalog_log.h"
#include "server/model/task_names.h"
#include "server/net/unverified_archives.h"
#include "server/retention/chain_needs.h"
#include "server/retention/retention_run.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

using vtx::ZipEntry;
using vtx::ZipReader;

constexpr const char* kUsage =
    "archive create WYJŚCIE.zip ŚCIEŻKA... [--level N] [--crypto 0..3 --password HASŁO] "
    "[--frag-threshold B --frag-size B] [--base WCZEŚNIEJSZE.zip...] [--snapshot] | "
    "archive list|verify|stats ARCHIWUM [--password HASŁO...] | "
    "archive extract ARCHIWUM FOLDER [--password HASŁO...] | "
    "archive chain MAGAZYN STACJA ZADANIE [--password HASŁO...] | "
    "archive retain MAGAZYN STACJA ZADANIE --keep N [--repack] [--catalog KATALOG_SERWERA]";

// A missing option gives the fallback without a range check. The number must take up the whole
// text: "12x" stops after 2 of 3 characters and is refused.
int64_t NumberOption(const Options& o, const std::string& name, int64_t fallback, int64_t low,
                     int64_t high) {
  auto text = o.Value(name);
  if (!text) return fallback;
  size_t used = 0;
  int64_t v = 0;
  try {
    v = std::stoll(*text, &used);
  } catch (const std::exception&) {
    // Makes the length test below fail for text that stoll rejects, such as letters or a number
    // too large for 64 bits.
    used = 0;
  }
  if (used != text->size() || v < low || v > high)
    throw std::runtime_error("niepoprawna wartość opcji " + name + ": " + *text);
  return v;
}

// The buffer starts as zeros and the call is told it is one byte shorter, so the name ends in a
// zero byte even if gethostname cuts it off.
std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Passwords given on the command line, tried in turn for each encrypted entry.
struct PasswordTrial {
  explicit PasswordTrial(const Options& o) : manager(vtx::WriteCommaText(o.Values("--password"))) {}
  ZipReader::PasswordSource Source() {
    // The function refers back to this object, so the PasswordTrial must stay alive and in place
    // for as long as the source is in use.
    return [this](const ZipEntry& entry, std::string& password) {
      return manager.NextPassword(password, entry.name);
    };
  }
  vtx::TZipPwdManager manager;
};

// Unpacks the DOS date and time: 7 bits of years since 1980, then 4 for the month, 5 for the day,
// 5 for the hour and 6 for the minute; the seconds in the low 5 bits are left out. For example,
// 0x582163C0 gives 2024-01-01 12:30. Zero means no time and yields dashes of the same width, which
// keeps the columns of the list straight.
std::string DosTimeText(uint32_t dos) {
  if (dos == 0) return "----------------";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 1980 + (dos >> 25), (dos >> 21) & 15,
                (dos >> 16) & 31, (dos >> 11) & 31, (dos >> 5) & 63);
  return text;
}

// ---- create ----

struct CreateCounters {
  // Entries stored without data because an earlier archive already covers the file.
  int64_t blind = 0;
  // Files and folders given up on; a value above zero turns the exit status into 3.
  int64_t failed = 0;
};

// Checks that each base exists before any is read. RunCreate calls this before it opens the
// output, so a mistyped name leaves nothing behind. Without --base the list is built from no
// archives.
vtx::TFileDescriptionList EarlierFileList(const Options& o) {
  std::vector<std::string> bases = o.Values("--base");
  for (const auto& b : bases)
    if (!vtx::fs::FileExists(b)) throw std::runtime_error("nie ma archiwum bazowego: " + b);
  return vtx::BuildFileList(vtx::NewestFirstByOwnTimes(bases));
}

vtx::ZipWriterOptions WriterOptions(const Options& o, const std::string& output) {
  vtx::ZipWriterOptions w;
  w.level = static_cast<int>(NumberOption(o, "--level", 4, 0, 9));
  w.crypto_method = static_cast<int32_t>(NumberOption(o, "--crypto", 0, 0, 3));
  w.password = o.Value("--password").value_or("");
  // Only encryption without a password is refused. This runs after the output file is open, so the
  // exception passes through the catch in RunCreate, which removes the file.
  if (w.crypto_method != 0 && w.password.empty())
    throw std::runtime_error("szyfrowanie wymaga opcji --password");
  w.comment.enabled = true;
  w.comment.start_time = vtx::Now();
  w.comment.worker_version = vtx::OwnVersion();
  w.comment.original_path = output;
  w.comment.computer_name = HostName();
  return w;
}

// The snapshots pointer is not set here; RunCreate fills it in, because it owns the opener.
vtx::FileStorerOptions StorerOptions(const Options& o) {
  vtx::FileStorerOptions f;
  f.frag_threshold = NumberOption(o, "--frag-threshold", 0, 0, INT64_MAX);
  f.frag_chunk_size = NumberOption(o, "--frag-size", 0, 0, INT64_MAX);
  // --snapshot reads every file as one consistent state even while other programs write it.
  f.open_locked_files = o.Has("--snapshot");
  f.snapshot_every_file = o.Has("--snapshot");
  return f;
}

int RunCreate(const Options& o) {
  const auto& pos = o.Positional();
  if (pos.size() < 3) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  // Made absolute like the source paths, because the walk later compares the two as plain text to
  // keep the archive out of itself.
  std::string output = AbsolutePath(pos[1]);
  std::vector<std::string> paths;
  for (size_t i = 2; i < pos.size(); ++i) {
    std::string p = AbsolutePath(pos[i]);
    if (!vtx::fs::Status(p)) throw std::runtime_error("nie ma takiej ścieżki: " + pos[i]);
    paths.push_back(p);
  }
  vtx::TFileDescriptionList earlier = EarlierFileList(o);
  vtx::SystemDaylightSavingClock clock;
  CreateCounters counters;
  // The paths and bases have been checked by now, so a mistake there does not touch the output.
  // Failures inside the try below delete it.
  vtx::BufferedFileStream out(output, vtx::fmCreate);
  // One listener for the whole run, started when the first snapshot needs it.
  vtx::VtxFdSlot listener;
  vtx::SnapshotOptions snapshot_base;
  // Only the address is handed over. The listener is declared before the opener, so it is
  // destroyed after it.
  snapshot_base.driver = &listener;
  snapshot_base.log = [](int32_t, const std::string& text) {
    std::fprintf(stderr, "vtxtool: %s\n", text.c_str());
  };
  vtx::FileSnapshotOpener snapshots(snapshot_base);
  try {
    vtx::ZipWriter writer(out, WriterOptions(o, output));
    vtx::FileStorerOptions storer_options = StorerOptions(o);
    storer_options.snapshots = &snapshots;
    vtx::FileStorer storer(writer, storer_options);
    vtx::SourceWalk walk;
    // The output already exists while the folders are walked, so an archive written into one of
    // its own source folders would otherwise be collected as a source.
    walk.on_confirm_file = [&](const std::string& path, bool) { return path != output; };
    // Called with the source open, so the decision can use its stream as well as the directory
    // item.
    storer.after_open_source_file = [&](const std::string&, std::unique_ptr<vtx::TStream>& source,
                                        vtx::DirItem& item) {
      if (vtx::DecideByEarlierBackup(earlier, item, source.get(), clock)) ++counters.blind;
    };
    // The counterpart for a source that has not been opened: it works with the size instead of a
    // stream, and the returned flag tells the storer the outcome.
    storer.decide_unopened = [&](const vtx::ArchiveSource& source, vtx::DirItem& item) {
      const bool blind = vtx::ApplyEarlierBackupBySize(earlier, item, source.size, clock);
      if (blind) ++counters.blind;
      return blind;
    };
    // Counts the attempts for each file by name. It lives outside the callback because a retry
    // means another call for the same file.
    std::map<std::string, int> retries;
    storer.on_file_failure = [&](vtx::FileFailure& f) {
      // A file that changed while it was read is read again a few times.
      if (f.code == vtx::kZipErrorSizeChanged && ++retries[f.file_name] <= 3) {
        // The count reaches 1, 2 and 3 on the first three failures, which are retried; the fourth
        // falls through and is counted as failed. Other error codes never touch the count.
        f.action = vtx::FileFailureAction::fxaRetry;
        return;
      }
      ++counters.failed;
      std::fprintf(stderr, "vtxtool: pominięto %s: %s\n", f.file_name.c_str(), f.message.c_str());
    };
    // This copies the callback, so it must come after the assignment above. Both copies share the
    // same retries and counters by reference.
    walk.on_folder_failure = storer.on_file_failure;
    storer.AddSources(walk.Collect(paths));
    // The archive has to be finished by Close before it is flushed to disk, and the size printed
    // below is taken after both.
    writer.Close();
    out.FlushToDisk();
    std::printf("Utworzono %s: %" PRIu64 " pozycji, bez danych (niezmienione): %" PRId64
                ", pominięte: %" PRId64 ", rozmiar %" PRId64 " B\n",
                output.c_str(), writer.EntryCount(), counters.blind, counters.failed, out.Size());
  } catch (...) {
    // The stream is still open here, which does not stop a file from being deleted on Linux. The
    // exception goes on to the caller after that.
    vtx::fs::DeleteFile(output);
    throw;
  }
  // Skipped files leave a finished archive behind, so they get a status of their own instead of an
  // exception.
  return counters.failed > 0 ? 3 : 0;
}

// ---- list, verify, stats ----

int RunList(const Options& o) {
  auto reader = ZipReader::OpenFile(o.Positional().at(1));
  std::printf("%14s %14s %-16s %-5s %s\n", "rozmiar", "spakowany", "data", "cechy", "nazwa");
  for (const auto& e : reader->Entries()) {
    std::string marks;
    // The marks are one letter per position: E encrypted, B without data, F internal attributes
    // set, then D for method 8, which is deflate in ZIP, or S for anything else. An encrypted,
    // deflated whole file shows as E--D.
    marks += e.IsEncrypted() ? 'E' : '-';
    marks += e.IsBlind() ? 'B' : '-';
    marks += e.internal_attributes != 0 ? 'F' : '-';
    marks += e.method == 8 ? 'D' : 'S';
    std::printf("%14" PRIu64 " %14" PRIu64 " %-16s %-5s %s\n", e.uncompressed_size,
                e.compressed_size, DosTimeText(e.dos_time).c_str(), marks.c_str(), e.name.c_str());
  }
  std::printf("Pozycji: %zu\nKomentarz: %s\n", reader->Entries().size(), reader->Comment().c_str());
  return 0;
}

int RunVerify(const Options& o) {
  const std::string& path = o.Positional().at(1);
  // Comes before the entries are tested; if it throws, the run ends here without a summary.
  vtx::FullCheckArchive(path);
  auto reader = ZipReader::OpenFile(path);
  PasswordTrial trial(o);
  int64_t failed = 0;
  for (const auto& e : reader->Entries()) {
    // Caught for each entry, so one damaged entry is reported and the rest are still tested.
    try {
      reader->Test(e, trial.Source());
    } catch (const std::exception& ex) {
      ++failed;
      std::fprintf(stderr, "vtxtool: %s: %s\n", e.name.c_str(), ex.what());
    }
  }
  std::printf("%s: pozycji %zu, błędnych %" PRId64 "\n", path.c_str(), reader->Entries().size(),
              failed);
  return failed > 0 ? 1 : 0;
}

int RunStats(const Options& o) {
  const std::string& path = o.Positional().at(1);
  vtx::ArchiveStatistics s =
      vtx::ReadArchiveStatistics({}, path, vtx::WriteCommaText(o.Values("--password")));
  std::printf("Plików: %" PRId64 "\nZapisanych plików: %" PRId64 "\nZapisanych fragmentów: %" PRId64
              "\nRozmiar archiwum: %" PRId64
              " B\nStopień kompresji: %.2Lf %%\n"
              "Początek: %s\nKoniec: %s\n%s\n",
              s.files, s.stored_files, s.stored_fragments, s.archive_size, s.compression_ratio,
              vtx::DateTimeText(s.start_time).c_str(), vtx::DateTimeText(s.stop_time).c_str(),
              vtx::FormatStatisticsLine(s).c_str());
  return 0;
}

// ---- extract ----

// The entry's place under the target folder, or nothing when the name would lead outside it:
// ".." parts are refused, a leading "/" is dropped, and no existing part of the way may be a
// symbolic link.
std::optional<std::string> TargetPath(const std::string& folder, const std::string& name) {
  // Builds the path part by part and checks each prefix on disk before going deeper. With the name
  // "/a/./b//c" the leading slash, the dot and the empty part drop out, which leaves a/b/c under
  // the folder.
  std::string relative = name;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  std::string path = folder;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, even in "a/../b", which would end up inside the folder.
    if (part == "..") return std::nullopt;
    path += "/" + part;
    // A part that does not exist yet has no status and passes, since extraction creates it later.
    auto st = vtx::fs::Status(path);
    if (st && st->is_symlink) return std::nullopt;
  }
  // Names such as "/" or "." leave no part at all and would otherwise stand for the target folder
  // itself.
  if (path == folder) return std::nullopt;
  return path;
}

// Holds the state of one extraction. PlanFragments must run before the first call to One, because
// fragments are placed by the sizes in chunk_of. The reader is only referred to and must outlive
// this object.
struct Extraction {
  Extraction(ZipReader& r, std::string target, const Options& o)
      : reader(r), folder(std::move(target)), trial(o) {}
  ZipReader& reader;
  std::string folder;
  PasswordTrial trial;
  int64_t failed = 0;
  int64_t blind = 0;
  // Zero marks a file that cannot be put together from this archive alone.
  std::map<std::string, uint64_t> chunk_of;  // fragmented file -> fragment size
  // Applied by RunExtract after all entries, because creating files in a folder changes its
  // modification time.
  std::vector<std::pair<std::string, uint32_t>> folder_times;

  void Warn(const ZipEntry& e, const std::string& what) {
    ++failed;
    std::fprintf(stderr, "vtxtool: %s: %s\n", e.name.c_str(), what.c_str());
  }

  // Takes the largest fragment of a file as its fragment size, since the last one may be shorter:
  // sizes 100, 100 and 40 give 100. Files with a fragment without data are set to zero only after
  // the loop, as a later fragment would raise the value again.
  void PlanFragments() {
    std::map<std::string, bool> incomplete;
    for (const auto& e : reader.Entries()) {
      if (e.internal_attributes == 0 || e.FragmentNumber() == 0) continue;
      auto& chunk = chunk_of[e.FileName()];
      chunk = std::max(chunk, e.uncompressed_size);
      if (e.IsBlind() && e.FragmentNumber() >= 1) incomplete[e.FileName()] = true;
    }
    for (const auto& [name, missing] : incomplete)
      if (missing) chunk_of[name] = 0;
  }

  // A negative result from the conversion means no usable time, and a mode of zero means none was
  // stored; both leave the file as it was created. The mask keeps only the nine permission bits,
  // so setuid, setgid and sticky bits are dropped.
  void SetTimeAndMode(const std::string& path, const ZipEntry& e) {
    int64_t unix = vtx::DosTimeToUnix(e.dos_time);
    if (unix >= 0) vtx::fs::SetModificationTime(path, unix * 1'000'000'000);
    if (e.UnixMode() != 0) vtx::fs::SetMode(path, e.UnixMode() & 0777);
  }

  void One(const ZipEntry& e) {
    bool fragment = e.internal_attributes != 0 && e.FragmentNumber() > 0;
    // Fragments use the name of the whole file, so that all of them lead to one target.
    std::string name = fragment ? e.FileName() : e.name;
    auto target = TargetPath(folder, name);
    if (!target) return Warn(e, "nazwa prowadzi poza folder docelowy, pominięto");
    if (e.IsFolder()) {
      vtx::fs::ForceFolders(*target);
      folder_times.emplace_back(*target, e.dos_time);
      return;
    }
    // A whole file without data has its contents in an older archive. It is counted but is no
    // failure, and no empty file is created in its place.
    if (e.IsBlind() && !fragment) {
      ++blind;
      return;
    }
    // TargetPath puts a slash before each part it adds, so one is always found here.
    size_t slash = target->find_last_of('/');
    vtx::fs::ForceFolders(target->substr(0, slash));
    if (fragment) return Fragment(e, *target);
    vtx::BufferedFileStream out(*target, vtx::fmCreate);
    reader.Extract(e, out, trial.Source());
    // The data must be written out before the time is set, or the late write would change the time
    // again.
    out.Flush();
    SetTimeAndMode(*target, e);
  }

  void Fragment(const ZipEntry& e, const std::string& target) {
    uint64_t chunk = chunk_of[e.FileName()];
    if (chunk == 0) {
      // Warns for the first fragment only, so a file in ten pieces gives one message and one
      // failure instead of ten.
      if (e.FragmentNumber() == 1)
        Warn(e, "plik niepełny: część fragmentów jest w starszych archiwach, pominięto");
      return;
    }
    // The first fragment creates the file and the later ones open it without losing what is there,
    // so the first must come before the others in the archive.
    uint32_t mode = e.FragmentNumber() == 1 ? vtx::fmCreate : vtx::fmOpenReadWrite;
    vtx::BufferedFileStream out(target, mode);
    // Fragments count from 1: with a fragment size of 100, number 3 starts at byte 200.
    out.Seek(static_cast<int64_t>((e.FragmentNumber() - 1) * chunk), vtx::SeekOrigin::kBeginning);
    reader.Extract(e, out, trial.Source());
    out.Flush();
    SetTimeAndMode(target, e);
  }
};

int RunExtract(const Options& o) {
  const auto& pos = o.Positional();
  if (pos.size() != 3) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  auto reader = ZipReader::OpenFile(pos[1]);
  std::string folder = AbsolutePath(pos[2]);
  vtx::fs::ForceFolders(folder);
  Extraction x(*reader, folder, o);
  x.PlanFragments();
  for (const auto& e : reader->Entries()) {
    // Caught for each entry, so a wrong password or damaged data costs one file and the rest are
    // still extracted.
    try {
      x.One(e);
    } catch (const std::exception& ex) {
      x.Warn(e, ex.what());
    }
  }
  // Goes backwards, so a folder listed after its parent gets its time first.
  for (auto it = x.folder_times.rbegin(); it != x.folder_times.rend(); ++it) {
    int64_t unix = vtx::DosTimeToUnix(it->second);
    if (unix >= 0) vtx::fs::SetModificationTime(it->first, unix * 1'000'000'000);
  }
  if (x.blind > 0)
    std::printf("Pozycji bez danych (zawartość w starszych archiwach): %" PRId64 "\n", x.blind);
  std::printf("Wypakowano do %s, błędów: %" PRId64 "\n", folder.c_str(), x.failed);
  return x.failed > 0 ? 1 : 0;
}

// ---- chain and retain: one task's archives in the store ----

// The station's folder in the store: the name compared as a whole, without regard to case.
std::string StationFolder(const std::string& store, const std::string& station) {
  const std::string wanted = station + std::string(vtx::kStationFolderSuffix);
  for (const auto& entry : vtx::fs::ListFolder(store))
    if (entry.status.is_folder && vtx::SameName(entry.name, wanted))
      return store + "/" + entry.name;
  throw std::runtime_error("W magazynie " + store + " nie ma katalogu stacji " + station + ".");
}

// The task's valid archives, oldest first; the mask finds them, the exact name decides.
std::vector<std::string> TaskArchives(const std::string& folder, const std::string& task) {
  std::vector<std::string> found, archives;
  vtx::ListArchives(folder, vtx::ArchiveMask(task), &found, true);
  for (std::string& path : found)
    if (vtx::SameName(vtx::TaskNameFromArchive(path), task)) archives.push_back(std::move(path));
  return archives;
}

std::string BaseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

std::string NameList(const std::vector<std::string>& archives, const std::vector<size_t>& which) {
  if (which.empty()) return "brak";
  std::string text;
  for (size_t i : which) text += (text.empty() ? "" : ", ") + BaseName(archives[i]);
  return text;
}

void PrintChainArchive(const std::string& path, const std::string& passwords) {
  std::printf("%s\n", BaseName(path).c_str());
  try {
    vtx::ArchiveStatistics s = vtx::ReadArchiveStatistics({}, path, passwords);
    std::printf("  Plików: %" PRId64 " (z danymi: %" PRId64 ", fragmentów: %" PRId64
                "), rozmiar: %" PRId64
                " B, kompresja: %.2Lf %%\n"
                "  Początek: %s, koniec: %s\n",
                s.files, s.stored_files, s.stored_fragments, s.archive_size, s.compression_ratio,
                vtx::DateTimeText(s.start_time).c_str(), vtx::DateTimeText(s.stop_time).c_str());
  } catch (const std::exception& e) {
    std::printf("  Statystyka niedostępna: %s\n", e.what());
  }
  if (vtx::HasArchiveMark(path, vtx::amConsolidated)) std::printf("  Scalone przy porządkowaniu\n");
}

int RunChain(const Options& o) {
  const auto& pos = o.Positional();
  if (pos.size() != 4) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  const std::string folder = StationFolder(AbsolutePath(pos[1]), pos[2]);
  const std::vector<std::string> archives = TaskArchives(folder, pos[3]);
  if (archives.empty()) throw std::runtime_error("Zadanie " + pos[3] + " nie ma archiwów.");
  const std::vector<vtx::ArchiveNeeds> needs = vtx::ChainNeeds(archives);
  const std::string passwords = vtx::WriteCommaText(o.Values("--password"));
  int64_t without_source = 0;
  for (size_t i = 0; i < archives.size(); ++i) {
    PrintChainArchive(archives[i], passwords);
    std::printf("  Pozycji bez danych: %" PRId64 ", wymaga starszych: %s\n", needs[i].blind,
                NameList(archives, needs[i].needs).c_str());
    std::printf("  Potrzebne dla nowszych: %s\n", NameList(archives, needs[i].needed_by).c_str());
    if (needs[i].without_source > 0)
      std::printf("  Uwaga: %" PRId64 " pozycji bez danych nie ma źródła w starszych archiwach\n",
                  needs[i].without_source);
    without_source += needs[i].without_source;
  }
  return without_source > 0 ? 1 : 0;
}

// The run's log lines on the terminal, as the server writes them into its catalog.
class TerminalLog : public vtx::ICatalogLog {
 public:
  void Log(std::string_view, int32_t level, std::string_view text, std::string_view, int32_t,
           int32_t) override {
    failed_ = failed_ || level >= vtx::kLevelError ||
              text.starts_with("Zwalnianie miejsca nie powiodło się.");
    const char* kind = level >= vtx::kLevelError     ? "Błąd: "
                       : level >= vtx::kLevelWarning ? "Uwaga: "
                                                     : "";
    std::printf("%s%.*s\n", kind, static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }
  void LogAs(std::string_view station, int32_t level, std::string_view task, int32_t extra,
             int32_t kind, std::string_view text) override {
    Log(station, level, text, task, extra, kind);
  }
  std::optional<std::string> LastStatisticsLine(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  int64_t CountBackupProblems(std::string_view, std::string_view, vtx::TDateTime) override {
    return 0;
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// VTX_RETENTION_PAUSE_AT names a phase of a merge ("before-rename", "after-rename",
// "before-delete") at which the run says so and waits a minute, so that a test can kill the
// process right there.
vtx::MergePhaseHook PauseHook() {
  auto wanted = vtx::EnvironmentValue("VTX_RETENTION_PAUSE_AT");
  if (!wanted || wanted->empty()) return {};
  return [wanted = *wanted](vtx::MergePhase phase, const std::string& target) {
    static constexpr const char* kNames[] = {"before-rename", "after-rename", "before-delete"};
    if (wanted != kNames[static_cast<int>(phase)]) return;
    std::printf("Wstrzymano (%s): %s\n", wanted.c_str(), target.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  };
}

// The archives a server on this machine is still receiving, as its journal lists them: read at
// every question, since a backup may start while the run goes on.
vtx::ArchiveRegistry::WrittenElsewhere ServerBackupsInProgress(const std::string& home) {
  return vtx::ListedAsInProgress([journal = home + "/" + vtx::kUnverifiedJournalName] {
    const auto text = vtx::fs::ReadSmallFile(journal);
    return text ? vtx::ParseJournal(*text) : std::vector<std::string>();
  });
}

int RunRetain(const Options& o) {
  const auto& pos = o.Positional();
  if (pos.size() != 4 || !o.Value("--keep"))
    throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  vtx::TTask task;
  task.TaskName = pos[3];
  task.RotationBackup = static_cast<int32_t>(NumberOption(o, "--keep", 0, 1, 999));
  task.Repacking = o.Has("--repack") ? 1 : 0;
  const std::string folder = StationFolder(AbsolutePath(pos[1]), pos[2]);
  TerminalLog log;
  vtx::ArchiveRegistry in_use(
      ServerBackupsInProgress(o.Value("--catalog").value_or(vtx::ServerHome())));
  vtx::RetentionRun run(folder, task, log, {}, {.registry = &in_use, .at_phase = PauseHook()});
  run.Execute();
  return log.Failed() ? 1 : 0;
}

int RunArchive(const Args& args) {
  Options o(args,
            {"--level", "--crypto", "--password", "--frag-threshold", "--frag-size", "--base",
             "--keep", "--catalog"},
            {"--snapshot", "--repack"});
  const auto& pos = o.Positional();
  if (pos.size() < 2) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  const std::string& what = pos[0];
  if (what == "create") return RunCreate(o);
  if (what == "list") return RunList(o);
  if (what == "verify") return RunVerify(o);
  if (what == "stats") return RunStats(o);
  if (what == "extract") return RunExtract(o);
  if (what == "chain") return RunChain(o);
  if (what == "retain") return RunRetain(o);
  throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
}

// A static object whose constructor runs before main, so the command is registered without being
// named anywhere else in this code.
Registrar archive({"archive", kUsage, RunArchive});

}  // namespace
}  // namespace vtxtool
