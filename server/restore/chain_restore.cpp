#include "server/restore/chain_restore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/password_manager.h"
#include "common/archive/zip_reader.h"
#include "platform/confined_folder.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "server/restore/extraction_pool.h"

namespace vtx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(50);
constexpr mode_t kDefaultMode = 0644;
// Files put in place together; each holds its descriptor, and its folder's, until then.
constexpr size_t kCommitBatch = 128;
// Entries being extracted at a time, per thread: enough that the threads go on while the
// outcomes wait for a batch's commit.
constexpr size_t kWaitingPerThread = 16;
constexpr unsigned kMostThreads = 4;

unsigned ExtractionThreads(unsigned wanted) {
  return wanted > 0 ? wanted : std::min(UsableProcessorCount(), kMostThreads);
}

bool IsFragment(const ZipEntry& e) {
  return e.internal_attributes != 0 && e.FragmentNumber() > 0;
}

int64_t EntryTimeNs(const ZipEntry& e) {
  int64_t unix = DosTimeToUnix(e.dos_time);
  return unix < 0 ? -1 : unix * 1'000'000'000;
}

mode_t EntryMode(const ZipEntry& e) {
  return e.UnixMode() != 0 ? e.UnixMode() : kDefaultMode;
}

// An entry handed to the extraction threads, or one that failed before it could be.
struct Handed {
  const ZipEntry* entry = nullptr;
  bool fragment = false;
  std::exception_ptr early_error;
};

// The pieces of one fragmented file until all of them are there.
struct FragmentedFile {
  int64_t count = 0;  // fragments the chosen archive lists
  uint32_t dos_time = 0;
  mode_t mode = kDefaultMode;
  std::map<int64_t, fs::StagedFile> pieces;
};

class ChainRestore {
 public:
  ChainRestore(const RestoreRequest& request, const RestoreEvents& events)
      : request_(request),
        events_(events),
        folder_(fs::ConfinedFolder::Open(request.base_folder)),
        passwords_(WriteCommaText(request.passwords)),
        threads_(ExtractionThreads(request.threads)) {}

  RestoreResult Run();

 private:
  bool Selected(const ZipEntry& e) const;
  void ReadArchive(size_t index);
  void ReadEntries(size_t index, ZipReader& reader);
  void TakeChosen(ZipReader& reader, const ZipEntry& e);
  void TakeOlder(ZipReader& reader, const ZipEntry& e);
  void PlanFragments(const ZipReader& reader);
  void Extract(ZipReader& reader, const ZipEntry& e);
  void ExtractFragment(ZipReader& reader, const ZipEntry& e);
  void Hand(ZipReader& reader, const ZipEntry& e, std::vector<std::string> steps, bool fragment);
  void TakeBackOldest();
  void TakeBackAll();
  void Received(const Handed& h, ExtractionOutcome outcome);
  void PieceReceived(const ZipEntry& e, fs::StagedFile staged);
  void JoinWhenComplete(const std::string& file);
  bool KeepExisting(const std::vector<std::string>& steps);
  void Fail(const std::string& name, const std::string& why);
  void Progress(size_t archive, const std::string& text);
  bool Cancelled() const { return events_.cancelled && events_.cancelled(); }
  void Log(int level, const std::string& line) const {
    if (events_.log) events_.log(level, line);
  }
  Answer Ask(const std::string& title, const std::string& text) const {
    return events_.questions ? events_.questions->Ask({title, text}) : Answer::kNoAnswer;
  }
  ZipReader::PasswordSource Passwords();
  void Place(fs::StagedFile staged, mode_t mode, int64_t mtime_ns, const std::string& name);
  void CommitPending();
  void WaitForCommit();
  void FinishFolders();
  void ReportMissing();

  const RestoreRequest& request_;
  const RestoreEvents& events_;
  fs::ConfinedFolder folder_;
  fs::CommitBatch batch_;
  TZipPwdManager passwords_;
  const unsigned threads_;
  std::optional<ExtractionPool> pool_;  // of the archive being read, made at its first file
  std::deque<Handed> handed_;           // in the archive's order
  bool skip_encrypted_ = false;
  std::string archive_path_;
  RestoreResult result_;
  // Stored names the chosen archive holds without data: the older archives must give them.
  std::set<std::string> pending_;
  std::map<std::string, FragmentedFile> fragmented_;
  std::vector<std::pair<std::vector<std::string>, int64_t>> folder_times_;
  Clock::time_point last_progress_{};
  std::vector<fs::CommitBatch::Failure> commit_failures_;  // of the batch committed last
  std::jthread committer_;  // last: joined before anything it uses goes
};

bool ChainRestore::Selected(const ZipEntry& e) const {
  if (request_.masks.empty()) return true;
  std::string name = e.IsFolder() ? e.name.substr(0, e.name.size() - 1) : e.name;
  // A fragmented file is chosen by its own name as well as by its pieces' names.
  std::string file = IsFragment(e) ? e.FileName() : name;
  return std::any_of(request_.masks.begin(), request_.masks.end(), [&](const std::string& mask) {
    return fs::MatchesMask(name, mask) || fs::MatchesMask(file, mask);
  });
}

void ChainRestore::Progress(size_t archive, const std::string& text) {
  if (!events_.progress) return;
  Clock::time_point now = Clock::now();
  if (now - last_progress_ < kProgressEvery) return;
  last_progress_ = now;
  events_.progress(static_cast<int>(archive * 100 / request_.chain.size()), text);
}

void ChainRestore::Fail(const std::string& name, const std::string& why) {
  result_.failed.push_back(name + ": " + why);
  Log(kRestoreWarning, name + ": " + why);
}

ZipReader::PasswordSource ChainRestore::Passwords() {
  return [this](const ZipEntry& entry, std::string& password) {
    if (skip_encrypted_) return false;
    if (passwords_.NextPassword(password, entry.name)) return true;
    Answer go_on =
        Ask("Brak hasła", FormatText("Nie można wypakować pliku \"%S\" z archiwum \"%S\"ponieważ "
                                     "żadne z dostępnych haseł nie jest poprawne.\r\n\r\nCzy "
                                     "kontynuować wypakowywanie kolejnych plików ?",
                                     {entry.name, archive_path_}));
    // Nobody to ask: every encrypted entry still gets each password.
    if (go_on == Answer::kNo) skip_encrypted_ = true;
    return false;
  };
}

bool ChainRestore::KeepExisting(const std::vector<std::string>& steps) {
  if (request_.overwrite || !folder_.StatusOf(steps)) return false;
  ++result_.kept;
  return true;
}

void ChainRestore::Extract(ZipReader& reader, const ZipEntry& e) {
  Hand(reader, e, fs::ConfinedFolder::SafeSteps(e.name), false);
}

// The password is found here, in the entries' order, since it may take a question; the
// threads only use it.
void ChainRestore::Hand(ZipReader& reader, const ZipEntry& e, std::vector<std::string> steps,
                        bool fragment) {
  while (handed_.size() >= threads_ * kWaitingPerThread) TakeBackOldest();
  ExtractionJob job{.entry = &e,
                    .steps = std::move(steps),
                    .keep_existing = !fragment && !request_.overwrite,
                    .whole_file = !fragment,
                    .mode = EntryMode(e),
                    .mtime_ns = EntryTimeNs(e),
                    .password = std::nullopt};
  try {
    if (e.IsEncrypted()) job.password = reader.FindPassword(e, Passwords());
  } catch (const EVTXBase&) {
    handed_.push_back({&e, fragment, std::current_exception()});
    return;
  }
  if (!pool_) pool_.emplace(archive_path_, folder_, threads_);
  pool_->Submit(std::move(job));
  handed_.push_back({&e, fragment, nullptr});
}

void ChainRestore::TakeBackOldest() {
  Handed h = handed_.front();
  handed_.pop_front();
  ExtractionOutcome outcome;
  if (h.early_error) {
    outcome.error = h.early_error;
  } else {
    outcome = pool_->TakeOldest();
  }
  try {
    Received(h, std::move(outcome));
  } catch (const EVTXExceptionBreak&) {
    throw;
  } catch (const EVTXBase& error) {
    Fail(h.entry->name, error.what());
  }
}

void ChainRestore::TakeBackAll() {
  while (!handed_.empty()) TakeBackOldest();
}

void ChainRestore::Received(const Handed& h, ExtractionOutcome outcome) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (outcome.kept) {
    ++result_.kept;
  } else if (h.fragment) {
    PieceReceived(*h.entry, std::move(outcome.staged));
  } else {
    Place(std::move(outcome.staged), EntryMode(*h.entry), EntryTimeNs(*h.entry), h.entry->name);
  }
}

// Counted as restored now; a file that then cannot take its place is counted back as failed.
void ChainRestore::Place(fs::StagedFile staged, mode_t mode, int64_t mtime_ns,
                         const std::string& name) {
  batch_.Add(std::move(staged), mode, mtime_ns, name);
  ++result_.restored;
  if (batch_.Size() >= kCommitBatch) CommitPending();
}

// A batch is put in place beside the extraction of the next one: the flushes wait for the disk
// while the next files are inflated.
void ChainRestore::CommitPending() {
  WaitForCommit();
  auto batch = std::make_shared<fs::CommitBatch>(std::move(batch_));
  batch_ = fs::CommitBatch();
  committer_ = std::jthread([this, batch] { commit_failures_ = batch->Commit(); });
}

void ChainRestore::WaitForCommit() {
  if (committer_.joinable()) committer_.join();
  for (const fs::CommitBatch::Failure& f : commit_failures_) {
    if (!f.folder) --result_.restored;
    Fail(f.name, "Nie można zapisać pliku: " + SystemErrorText(f.error));
  }
  commit_failures_.clear();
}

void ChainRestore::ExtractFragment(ZipReader& reader, const ZipEntry& e) {
  Hand(reader, e, fs::ConfinedFolder::SafeSteps(e.FileName()), true);
}

void ChainRestore::PieceReceived(const ZipEntry& e, fs::StagedFile staged) {
  std::string file = e.FileName();
  FragmentedFile& f = fragmented_[file];
  // Blind pieces carry no time: the file's time is that of its newest piece with data.
  f.dos_time = std::max(f.dos_time, e.dos_time);
  f.pieces.insert_or_assign(e.FragmentNumber(), std::move(staged));
  JoinWhenComplete(file);
}

// The pieces are joined in order into the first one, which then takes the file's place.
void ChainRestore::JoinWhenComplete(const std::string& file) {
  FragmentedFile& f = fragmented_[file];
  if (static_cast<int64_t>(f.pieces.size()) < f.count) return;
  auto first = f.pieces.begin();
  for (int64_t n = 1; n <= f.count; ++n) {
    if (!f.pieces.count(n)) return Fail(file, "brak fragmentu " + std::to_string(n));
    if (n > 1 && !first->second.Append(f.pieces.at(n)))
      throw EVTXException(errno, "Błąd scalania pliku. " + SystemErrorText(errno));
  }
  int64_t unix = DosTimeToUnix(f.dos_time);
  fs::StagedFile joined = std::move(first->second);
  mode_t mode = f.mode;
  fragmented_.erase(file);
  Place(std::move(joined), mode, unix < 0 ? -1 : unix * 1'000'000'000, file);
}

void ChainRestore::TakeChosen(ZipReader& reader, const ZipEntry& e) {
  std::string name = IsFragment(e) ? e.FileName() : e.name;
  std::vector<std::string> steps = fs::ConfinedFolder::SafeSteps(name);
  if (steps.empty()) {
    result_.refused.push_back(e.name);
    Log(kRestoreWarning, "Pominięto pozycję o niedozwolonej nazwie: " + e.name);
    return;
  }
  if (e.IsFolder()) {
    if (!folder_.MakeFolders(steps)) return Fail(e.name, SystemErrorText(errno));
    folder_times_.emplace_back(steps, EntryTimeNs(e));
    return;
  }
  if (IsFragment(e) && !fragmented_.count(name)) return;  // an existing file kept
  if (e.IsBlind()) {
    pending_.insert(e.name);
    return;
  }
  IsFragment(e) ? ExtractFragment(reader, e) : Extract(reader, e);
}

// A fragmented file is joined once all its pieces are there, so their number must be known
// before the first one is written.
void ChainRestore::PlanFragments(const ZipReader& reader) {
  std::set<std::string> kept;
  for (const ZipEntry& e : reader.Entries()) {
    if (!IsFragment(e) || !Selected(e)) continue;
    std::string file = e.FileName();
    std::vector<std::string> steps = fs::ConfinedFolder::SafeSteps(file);
    if (steps.empty() || kept.count(file)) continue;
    if (!fragmented_.count(file) && KeepExisting(steps)) {
      kept.insert(file);
      continue;
    }
    FragmentedFile& f = fragmented_[file];
    ++f.count;
    if (e.FragmentNumber() == 1) f.mode = EntryMode(e);
    f.dos_time = std::max(f.dos_time, e.dos_time);
  }
}

void ChainRestore::TakeOlder(ZipReader& reader, const ZipEntry& e) {
  if (e.IsBlind() || !pending_.count(e.name)) return;
  pending_.erase(e.name);
  IsFragment(e) ? ExtractFragment(reader, e) : Extract(reader, e);
}

void ChainRestore::ReadArchive(size_t index) {
  archive_path_ = request_.chain[index].path;
  Log(kRestoreInfo, "Przetwarzanie archiwum: " + archive_path_);
  passwords_.Reset();
  std::unique_ptr<ZipReader> reader = ZipReader::OpenFile(archive_path_);
  if (index == 0) PlanFragments(*reader);
  try {
    ReadEntries(index, *reader);
  } catch (...) {
    // What the threads extracted past the point of failure is dropped, as if never begun.
    handed_.clear();
    pool_.reset();
    throw;
  }
  pool_.reset();
}

void ChainRestore::ReadEntries(size_t index, ZipReader& reader) {
  for (const ZipEntry& e : reader.Entries()) {
    if (Cancelled()) throw EVTXExceptionBreak("Operacja przerwana.");
    if (index == 0 && !Selected(e)) continue;
    Progress(index, "Wypakowywanie: " + e.name);
    try {
      index == 0 ? TakeChosen(reader, e) : TakeOlder(reader, e);
    } catch (const EVTXExceptionBreak&) {
      throw;
    } catch (const EVTXBase& error) {
      Fail(e.name, error.what());
    }
  }
  TakeBackAll();
}

void ChainRestore::FinishFolders() {
  // Deepest first, since a folder's time moves when something is written inside it.
  for (auto it = folder_times_.rbegin(); it != folder_times_.rend(); ++it)
    folder_.SetFolderTime(it->first, it->second);
}

void ChainRestore::ReportMissing() {
  // A fragmented file still here lacks a piece; it is reported once, as a whole.
  for (const auto& entry : fragmented_) pending_.insert(entry.first);
  for (const std::string& name : pending_) {
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos && fragmented_.count(name.substr(0, slash))) continue;
    result_.missing.push_back(name);
    Log(kRestoreWarning, "Nie odnaleziono pliku: " + name);
  }
}

RestoreResult ChainRestore::Run() {
  if (!folder_.Valid())
    throw EVTXException(errno, FormatText("Katalog %S nie istanieje i nie można go utworzyć.",
                                          {request_.base_folder}));
  Log(kRestoreInfo, "Odzyskiwanie...");
  Log(kRestoreInfo, "Miejsce docelowe: " + request_.base_folder);
  for (size_t i = 0; i < request_.chain.size(); ++i) {
    if (i > 0 && pending_.empty()) break;
    try {
      ReadArchive(i);
    } catch (const EVTXExceptionBreak& stop) {
      Log(kRestoreWarning, stop.what());
      result_.cancelled = true;
      break;
    } catch (const std::exception& error) {
      Log(kRestoreError, error.what());
      Answer go_on = Ask("Błąd wypakowywania",
                         FormatText("W trakcie wypakowywania plików z archiwum %S pojawił się "
                                    "błąd: %S\r\n\r\nCzy kontynuować wypakowywanie z kolejnych "
                                    "archiwów?",
                                    {archive_path_, error.what()}));
      // Nobody to ask: the older archives may still give what is missing.
      if (go_on == Answer::kNo) break;
    }
  }
  CommitPending();
  WaitForCommit();
  FinishFolders();
  if (!result_.cancelled) ReportMissing();
  Log(kRestoreInfo,
      "Odzyskiwanie zakończone. Liczba odzyskanych plików: " + std::to_string(result_.restored));
  return std::move(result_);
}

}  // namespace

RestoreResult RunRestore(const RestoreRequest& request, const RestoreEvents& events) {
  return ChainRestore(request, events).Run();
}

}  // namespace vtx
