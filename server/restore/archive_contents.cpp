/*
 * Builds the list of files one backup holds, then lets it be browsed, searched and turned into
 * restore masks. ContentsBuilder does the building: Run calls Walk on one archive after another
 * while blind entries keep turning up, Walk passes the entries to TakeChosen or TakeOlder, and
 * RemoveUnresolved drops the records that stayed blind. The browsing functions keep no state and
 * work on the finished list, whose byte order of names lets ShowFolder read a folder as one run of
 * records. Fragment records are folded into one row per file there and in the search.
 */
#include "server/restore/archive_contents.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>

#include "base/date_time.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "server/model/sorted_string_list.h"

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(50);
constexpr char kBuildError[] = "Błąd podczas budowania listy plików";
// The directory bit of the DOS attributes, as the external attributes of a ZIP entry carry it.
constexpr uint32_t kFolderAttribute = 0x10;

// Leaves the walk of one archive (the user declined to go on past a duplicate).
struct StopWalk {};

// Ten characters are the least that can match, as in "b/00000001": one for the file, the slash and
// eight digits. The size test also keeps the index and the iterator arithmetic inside the view.
bool IsFragmentName(std::string_view name) {
  if (name.size() < 10 || name[name.size() - 9] != '/') return false;
  return std::all_of(name.end() - 8, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ContentsName(const ZipEntry& e, std::string_view stored) {
  std::string name = "/" + std::string(stored);
  if (name.size() > 1 && name[1] == '/') name[1] = '$';
  // Digits alone do not make a fragment: a plain file stored as "x/00000001" with zero internal
  // attributes keeps its name, so it is later shown as a file of its own.
  if (e.internal_attributes != 0 && IsFragmentName(stored)) name += '?';
  // The browsing code tells a folder from a file by the final slash, so a folder entry stored
  // without one gets it here.
  if ((e.external_attributes & kFolderAttribute) != 0 && name.back() != '/') name += '/';
  return name;
}

// Keeps references to the caller's chain and events, so it must not outlive them. One object
// serves one Run, which moves the result out.
class ContentsBuilder {
 public:
  ContentsBuilder(const std::vector<RestoreArchive>& chain, const ContentsEvents& events)
      : chain_(chain), events_(events) {}
  ArchiveContents Run();

 private:
  void Walk(size_t index);
  void TakeChosen(const ZipEntry& e, std::string_view stored, size_t position);
  void TakeOlder(const ZipEntry& e, std::string_view stored, size_t position);
  void RemoveUnresolved();
  void Progress(size_t index, const std::string& text);
  bool ProgressDue() const {
    return events_.progress && Clock::now() - last_progress_ >= kProgressEvery;
  }
  bool Cancelled() const { return events_.cancelled && events_.cancelled(); }
  // With no broker the answer is kNoAnswer, which silences further questions but stops nothing.
  Answer Ask(const std::string& title, const std::string& text) const {
    return events_.questions ? events_.questions->Ask({title, text}) : Answer::kNoAnswer;
  }
  void Report(const std::string& text) const {
    if (events_.report) events_.report(kBuildError, text);
  }

  const std::vector<RestoreArchive>& chain_;
  const ContentsEvents& events_;
  ArchiveContents result_;
  // Blind entries met in the archive being walked. Walk resets it and Run reads it afterwards to
  // decide whether an older archive is needed.
  int64_t blind_met_ = 0;
  bool ask_duplicates_ = true;
  Clock::time_point last_progress_{};
};

void ContentsBuilder::Progress(size_t index, const std::string& text) {
  if (!events_.progress) return;
  last_progress_ = Clock::now();
  // Progress counts archives, not entries: a chain of three gives 33, 66 and 100, each from the
  // moment its archive is opened. The division needs a chain that is not empty, which holds
  // because Run calls Walk only for existing elements.
  events_.progress(static_cast<int>((index + 1) * 100 / chain_.size()), text);
}

// Entries of the chosen archive decide which names the list has; older archives only fill in times
// and sizes. The first entry of a name wins and a duplicate changes nothing.
void ContentsBuilder::TakeChosen(const ZipEntry& e, std::string_view stored, size_t position) {
  if (e.IsBlind()) ++blind_met_;
  std::string name = ContentsName(e, stored);
  size_t index = position;
  // The entry's position in its archive serves as the first guess at its place in the list; the
  // call leaves in index the place to insert at.
  if (!result_.records.FindWithHint(name, index)) {
    bool blind = e.IsBlind();
    // Zero time and size mark the record as blind until TakeOlder fills them in.
    result_.records.Insert(
        index, {std::move(name), blind ? 0 : e.dos_time, blind ? 0 : e.uncompressed_size});
    return;
  }
  if (!ask_duplicates_) return;
  Answer go_on = Ask("Uszkodzone archiwum",
                     FormatText("Archiwum %s jest uszkodzone. Zawiera zdublowany zapis dotyczący "
                                "pliku %s.\r\n\r\nCzy kontynuować ?",
                                {chain_[0].path, name}));
  // Ends the walk of this archive but not the build: the records taken so far stay, and the blind
  // ones among them can still be resolved.
  if (go_on == Answer::kNo) throw StopWalk{};
  // Nobody to ask: every further duplicate is skipped the same way.
  if (go_on == Answer::kNoAnswer) ask_duplicates_ = false;
}

// A name the chosen archive lacks is ignored, so files deleted before that backup do not come back
// from older ones.
void ContentsBuilder::TakeOlder(const ZipEntry& e, std::string_view stored, size_t position) {
  if (e.IsBlind()) {
    // Counted even when the chosen archive has no such name, so the walk may go one archive
    // further than the list strictly needs.
    ++blind_met_;
    return;
  }
  std::string name = ContentsName(e, stored);
  size_t index = position;
  // The chain runs from the nearest archive to the oldest. The first one with data fills the
  // record, which is then no longer blind, so a still older copy cannot replace it.
  if (!result_.records.FindWithHint(name, index) || !result_.records.At(index).IsBlind()) return;
  TFileDescription record = result_.records.At(index);
  record.time = e.dos_time;
  record.size = e.uncompressed_size;
  result_.records.Put(index, record);
}

// Failures while reading stay within this archive: entries taken before the failure are kept and
// Run goes on. Cancelling is the exception and ends the whole build.
void ContentsBuilder::Walk(size_t index) {
  const std::string& path = chain_[index].path;
  Progress(index, "Otwieranie archiwum: " + path);
  if (Cancelled()) throw EVTXExceptionBreak();
  blind_met_ = 0;
  size_t position = 0;
  try {
    ZipReader::WalkDirectory(path, [&](const ZipEntry& e, std::string_view stored) {
      if (Cancelled()) throw EVTXExceptionBreak();
      if (ProgressDue()) Progress(index, "Przetwarzanie: " + std::string(stored));
      index == 0 ? TakeChosen(e, stored, position) : TakeOlder(e, stored, position);
      ++position;
    });
  } catch (const StopWalk&) {
  } catch (const EVTXExceptionBreak&) {
    // Must come before the general handler, which would report a cancelled walk as a damaged
    // archive and carry on.
    throw;
  } catch (const std::exception&) {
    Report(FormatText("Archiwum %s jest uszkodzone", {path}));
    blind_met_ = 1;  // a damaged archive says nothing; the older ones may still help
  }
  result_.read.push_back(path);
}

// Goes through the finished list once. Turning down further questions only stops the asking; the
// remaining blind records are still left out.
void ContentsBuilder::RemoveUnresolved() {
  std::vector<TFileDescription> kept;
  kept.reserve(result_.records.Count());
  bool ask = true;
  for (size_t i = 0; i < result_.records.Count(); ++i) {
    const TFileDescription& record = result_.records.At(i);
    if (!record.IsBlind()) {
      kept.push_back(record);
      continue;
    }
    if (!ask) continue;
    Answer more =
        Ask("Niekompletne archiwum",
            FormatText("Wybrane archiwum różnicowe %S jest niekompletne.\r\nNie odnaleziono pliku: "
                       "%S\r\nPrawdopodobnie jedno z wcześniejszych archiwów, do którego odwołuje "
                       "się \r\nwybrane archiwum, zostało usunięte z dysku lub przeniesione w inne "
                       "miejsce.\r\n\r\nCzy informować o innych brakujących plikach ?",
                       {chain_[0].path, record.name}));
    ask = more == Answer::kYes;
  }
  // Records were copied in list order, so they are still sorted as AssignSorted needs.
  result_.records.AssignSorted(std::move(kept));
}

ArchiveContents ContentsBuilder::Run() {
  try {
    for (size_t i = 0; i < chain_.size(); ++i) {
      Walk(i);
      // With no blind entry here, nothing points further back, so the older archives are not even
      // opened.
      if (blind_met_ == 0) break;
    }
    RemoveUnresolved();
  } catch (const EVTXExceptionBreak&) {
    // A half-built list would look like a complete backup, so cancelling leaves no records at all.
    result_.records.Clear();
    result_.cancelled = true;
  } catch (const std::exception& error) {
    Report(error.what());
    result_.records.Clear();
  }
  // A member is not moved by a plain return, so the move avoids copying the whole list.
  return std::move(result_);
}

// --- browsing ---------------------------------------------------------------------------

struct Child {
  bool folder = false;
  // Set for a file stored in pieces; its key in the map then ends with "?", which MakeRow takes
  // off.
  bool fragmented = false;
  int64_t size = 0;
  uint32_t dos_time = 0;
};

bool IsFragmentRecord(std::string_view name) {
  // The digits are checked as well as the mark, because a real file may be named "co?".
  return name.ends_with('?') && IsFragmentName(name.substr(0, name.size() - 1));
}

// "/srv/big.iso/00000001?" → "/srv/big.iso?": the pieces of a file count as the file.
std::string WholeFileName(const std::string& name) {
  if (!IsFragmentRecord(name)) return name;
  // Ten characters go: the slash, eight digits and the "?".
  return name.substr(0, name.size() - 10) + "?";
}

void AddTo(std::map<std::string, Child>& level, const std::string& name, bool folder,
           bool fragmented, int64_t size, uint32_t dos_time) {
  // The first record of a name creates the child; later ones add their size, unless it is a folder
  // with its fixed negative size, and raise the time to the newest.
  auto [it, added] = level.try_emplace(name, Child{folder, fragmented, size, dos_time});
  if (added) return;
  Child& c = it->second;
  if (!folder) c.size += size;
  c.dos_time = std::max(c.dos_time, dos_time);
}

int64_t RowTime(uint32_t dos_time) {
  // Zero stands for no time and must not be converted as if it were a date.
  if (dos_time == 0) return 0;
  int64_t unix = DosTimeToUnix(dos_time);
  return unix < 0 ? 0 : unix;
}

// Fills name, extension and the fragmented flag from a child's (or result's) name.
ContentsRow MakeRow(std::string name, const Child& c, RowKind folder_kind) {
  ContentsRow row;
  row.fragmented = c.fragmented;
  if (row.fragmented) name.pop_back();
  size_t slash = name.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.find_last_of('.');
  // The dot must lie past the first character of the last name: ".bashrc" has no extension, and a
  // dot in a parent folder does not count.
  if (dot != std::string::npos && dot > base) {
    row.extension = name.substr(dot + 1);
    // A folder keeps its full name, since OpenFolder and RestoreMasks build paths from it: "lib.d"
    // stays "lib.d" with extension "d".
    if (!c.folder) name.resize(dot);
  }
  row.kind = c.folder ? folder_kind : RowKind::kFile;
  row.name = std::move(name);
  row.size = c.size;
  row.time = RowTime(c.dos_time);
  return row;
}

}  // namespace

ArchiveContents BuildArchiveContents(const std::vector<RestoreArchive>& chain,
                                     const ContentsEvents& events) {
  return ContentsBuilder(chain, events).Run();
}

std::vector<ContentsRow> ShowFolder(const TFileDescriptionList& contents,
                                    const std::string& folder) {
  const bool root = folder == "/";
  std::map<std::string, Child> level;
  size_t first = 0;
  // The result is not needed: whether or not the folder has a record of its own, first is where
  // names beginning with it start.
  contents.Find(folder, first);
  for (size_t i = first; i < contents.Count(); ++i) {
    const TFileDescription& record = contents.At(i);
    // Names sharing a prefix stand together in byte order, so the first one that differs ends the
    // folder.
    if (record.name.compare(0, folder.size(), folder) != 0) break;
    const bool fragment = IsFragmentRecord(record.name);
    std::string name = WholeFileName(record.name);
    // The folder's own record is not its child.
    if (name.size() == folder.size()) continue;
    // A further slash means the record lies deeper. For "/home/" the record "/home/jan/Sub/c.txt"
    // counts towards the child "jan", so folders without a record of their own appear too.
    size_t slash = name.find('/', folder.size());
    auto dos_time = static_cast<uint32_t>(record.time);
    if (slash == std::string::npos) {
      AddTo(level, name.substr(folder.size()), false, fragment, static_cast<int64_t>(record.size),
            dos_time);
    } else {
      AddTo(level, name.substr(folder.size(), slash - folder.size()), true, false,
            root ? kDriveSize : kFolderSize, dos_time);
    }
  }
  std::vector<ContentsRow> rows;
  if (!root) rows.push_back({RowKind::kUp, "..", "", kUpSize, 0, false});
  for (const auto& [name, child] : level)
    rows.push_back(MakeRow(name, child, root ? RowKind::kDrive : RowKind::kFolder));
  return rows;
}

std::string NormalizeFolder(const std::string& folder) {
  std::vector<std::string> steps;
  size_t start = 0;
  while (start < folder.size()) {
    size_t end = folder.find('/', start);
    if (end == std::string::npos) end = folder.size();
    std::string step = folder.substr(start, end - start);
    if (step == "..") {
      // Going up from the root stays at the root.
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(std::move(step));
    }
    start = end + 1;
  }
  std::string out = "/";
  for (const std::string& step : steps) out += step + "/";
  return out;
}

std::string OpenFolder(const std::string& folder, const ContentsRow& row) {
  if (row.kind == RowKind::kFile) return folder;
  // A slash in the name marks a search result, which carries its whole path and does not depend on
  // the current folder.
  if (row.name.find('/') != std::string::npos) return NormalizeFolder(row.name + "/");
  return NormalizeFolder(folder + row.name + "/");
}

std::vector<ContentsRow> SearchContents(const TFileDescriptionList& contents,
                                        const std::string& text, const ContentsEvents* events) {
  const std::string mask = "*" + text + "*";
  std::map<std::string, Child> found;
  Clock::time_point last{};
  for (size_t i = 0; i < contents.Count(); ++i) {
    const TFileDescription& record = contents.At(i);
    if (fs::MatchesMask(record.name, mask)) {
      auto dos_time = static_cast<uint32_t>(record.time);
      // Folders are found through their own records only; one known just from the files below it
      // gives no row.
      if (record.name.back() == '/') {
        AddTo(found, record.name.substr(0, record.name.size() - 1), true, false, kFolderSize,
              dos_time);
      } else {
        AddTo(found, WholeFileName(record.name), false, IsFragmentRecord(record.name),
              static_cast<int64_t>(record.size), dos_time);
      }
    }
    if (!events) continue;
    // Checked after the record is handled, so the rows returned include it.
    if (events->cancelled && events->cancelled()) break;
    if (events->progress && Clock::now() - last >= kProgressEvery) {
      last = Clock::now();
      events->progress(static_cast<int>((i + 1) * 100 / contents.Count()), "Wyszukiwanie...");
    }
  }
  std::vector<ContentsRow> rows;
  rows.reserve(found.size());
  for (const auto& [name, child] : found) rows.push_back(MakeRow(name, child, RowKind::kFolder));
  return rows;
}

std::vector<std::string> RestoreMasks(const std::string& folder,
                                      const std::vector<ContentsRow>& rows) {
  TSortedStringList masks;
  for (const ContentsRow& row : rows) {
    if (row.kind == RowKind::kUp) continue;
    std::string path = row.name.find('/') != std::string::npos ? row.name : folder + row.name;
    if (row.kind == RowKind::kFile) {
      if (!row.extension.empty()) path += "." + row.extension;
      // One "?" for each digit of a piece's name, so the mask takes the pieces and nothing with a
      // longer or shorter name.
      if (row.fragmented) path += "/????????";
    } else {
      path += "/*";
    }
    // Stored names have no leading slash, so the one added for browsing comes off.
    std::string mask = path.substr(1);
    if (mask.starts_with("$/")) mask.replace(0, 2, "/");
    masks.Add(std::move(mask));
  }
  return masks.Items();
}

std::vector<int> CheckArchiveTypes(const std::vector<RestoreArchive>& list, std::stop_token stop,
                                   const std::function<void(size_t row, int type)>& on_type) {
  std::vector<int> types(list.size(), kTypeUnknown);
  for (size_t i = 0; i < list.size() && !stop.stop_requested(); ++i) {
    try {
      types[i] = ArchiveBlindTest(list[i].path);
    } catch (const std::exception&) {
      continue;  // an unreadable archive stays unknown; the others still get their type
    }
    // Stop is looked at again because it may be requested while the archive is read; the type is
    // then kept in the result but not handed out.
    if (on_type && !stop.stop_requested()) on_type(i, types[i]);
  }
  return types;
}

}  // namespace vtx
