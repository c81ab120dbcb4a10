#include "server/retention/retention_run.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/errors.h"
#include "base/human_texts.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "platform/locks.h"
#include "server/catalog/catalog_database.h"
#include "server/model/task_names.h"

namespace vtx {
namespace {

std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

EVTXException InUseError(const std::string& path) {
  return EVTXException(
      kLevelError,
      FormatText("Archiwum \"%S\" jest w użyciu (trwa jego zapis lub odczyt).", {path}));
}

// Raised inside a walk of a central directory once the walk has seen enough.
struct WalkDone {};

}  // namespace

void CheckArchiveForRetention(const std::string& path, const ArchiveRegistry* registry) {
  if (registry && registry->BeingWritten(path)) throw InUseError(path);
  CheckArchiveSignatures(path);
}

RetentionRun::RetentionRun(std::string folder, TTask task, ICatalogLog& log, std::stop_token stop,
                           RetentionHooks hooks)
    : folder_(std::move(folder)),
      task_(std::move(task)),
      log_(log),
      stop_(std::move(stop)),
      hooks_(std::move(hooks)) {}

void RetentionRun::Execute() {
  try {
    Log(2000, FormatText("Zwalnianie miejsca na dysku (%S)...", {folder_}), kLogKindRetentionRun);
    try {
      Collect();
    } catch (const EVTXExceptionBreak&) {
      // A stop request ends the run quietly; what was done is still reported below.
    } catch (const std::exception& e) {
      Log(3000, std::string("Zwalnianie miejsca nie powiodło się. ") + e.what(),
          kLogKindRetentionArchive);
    }
    for (const std::string& name : deleted_)
      Log(2000, FormatText("Usunięto plik: %S.", {name}), kLogKindRetentionArchive);
    Log(2000, FormatText("Zwalnianie miejsca na dysku (%S) zakończone.", {folder_}),
        kLogKindRetentionRun);
  } catch (const std::exception& e) {
    try {
      log_.Log(kLogServer, 5000, std::string("[GARBA] Błąd wewnętrzny. Powód: ") + e.what(), {}, 0,
               0);
    } catch (const std::exception&) {
      // Nothing is left to tell it to.
    }
  }
}

void RetentionRun::Log(int32_t level, const std::string& text, int32_t kind) {
  log_.Log(kLogHelper, level, text, {}, 0, kind);
}

void RetentionRun::CheckCancel() const {
  if (stop_.stop_requested()) throw EVTXExceptionBreak("Operacja przerwana.");
}

void RetentionRun::Collect() {
  if (task_.RotationBackup < 1 || folder_.empty() || !fs::FolderExists(folder_))
    throw EVTXException(kLevelError, "Conajmniej jeden z parametrów nie jest właściwy.");
  InstanceLock claim = ClaimFolder();
  RemoveMergeLeftovers(folder_);
  RemoveDamaged();
  std::vector<std::string> archives = TaskArchives();
  size_t kept = static_cast<size_t>(task_.RotationBackup);
  while (kept < archives.size()) ExamineRound(archives, kept);
}

InstanceLock RetentionRun::ClaimFolder() {
  std::mutex wait_lock;
  std::condition_variable_any wake;
  while (true) {
    if (auto claim = ClaimSingleInstance(folder_, kRetentionLockName)) return std::move(*claim);
    std::unique_lock guard(wait_lock);
    wake.wait_for(guard, stop_, hooks_.folder_poll, [] { return false; });
    CheckCancel();
  }
}

void RetentionRun::RemoveDamaged() {
  std::vector<std::string> all;
  ListArchives(folder_, ArchiveMask("*"), &all, false,
               [this](const std::string&) { CheckCancel(); });
  for (const std::string& path : all) {
    CheckCancel();
    try {
      CheckArchiveForRetention(path, hooks_.registry);
    } catch (const EVTXInvalidZipFile&) {
      DeleteDamaged(path);
    }
  }
}

// The mask finds the task's archives; the name decides, since a task name may hold the mask's
// own wildcard characters.
std::vector<std::string> RetentionRun::TaskArchives() {
  std::vector<std::string> found, archives;
  ListArchives(folder_, ArchiveMask(task_.TaskName), &found, true,
               [this](const std::string&) { CheckCancel(); });
  for (std::string& path : found)
    if (SameName(TaskNameFromArchive(FileNamePart(path)), task_.TaskName))
      archives.push_back(std::move(path));
  return archives;
}

void RetentionRun::ExamineRound(std::vector<std::string>& archives, size_t& kept) {
  CheckCancel();
  const size_t k = archives.size() - kept - 1;
  const std::string examined = archives[k];
  std::set<std::string, std::less<>> paths;
  try {
    ZipReader::WalkDirectory(examined, [&](const ZipEntry& e, std::string_view name) {
      CheckCancel();
      if (e.IsBlind()) return;
      if (!paths.emplace(name).second)
        throw EVTXBase(
            FormatText("Archiwum %s jest uszkodzone. Zawiera zdublowany zapis dotyczący pliku %s.",
                       {examined, std::string(name)}));
    });
  } catch (const EVTXInvalidZipFile&) {
    DeleteDamaged(examined);
    archives.erase(archives.begin() + static_cast<std::ptrdiff_t>(k));
    return;
  }
  const size_t j = DependentArchive(archives, k, std::move(paths));
  // A merge gives the newer archive's state the older one's place in the chain, which is right
  // only when no archive lies between them.
  if (j == k + 1 && task_.Repacking == 1) {
    Merge(archives, k, j);
  } else if (j > 0) {
    ++kept;
  } else {
    DeleteArchive(examined);
    archives.erase(archives.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

size_t RetentionRun::DependentArchive(const std::vector<std::string>& archives, size_t k,
                                      std::set<std::string, std::less<>> paths) {
  for (size_t j = k + 1; j < archives.size() && !paths.empty(); ++j) {
    CheckCancel();
    bool needed = false;
    try {
      ZipReader::WalkDirectory(archives[j], [&](const ZipEntry& e, std::string_view name) {
        CheckCancel();
        auto it = paths.find(name);
        if (it == paths.end()) return;
        if (e.IsBlind()) {
          needed = true;
          throw WalkDone{};
        }
        paths.erase(it);
        if (paths.empty()) throw WalkDone{};
      });
    } catch (const WalkDone&) {
    }
    if (needed) return j;
  }
  return 0;
}

void RetentionRun::Merge(std::vector<std::string>& archives, size_t k, size_t j) {
  const std::string target = archives[k];
  const std::string source = archives[j];
  int64_t moved = 0;
  {
    auto target_hold = Take(target);
    auto source_hold = Take(source);
    moved = MergeArchives(source, target, {[this] { CheckCancel(); }, hooks_.at_phase});
  }
  if (moved > 0)
    Log(2000,
        FormatText("Przeniesiono %D %S z archiwum %S do %S",
                   {moved, std::string(FileCountWord(moved)), source, target}),
        kLogKindRetentionArchive);
  DeleteArchive(source);
  archives.erase(archives.begin() + static_cast<std::ptrdiff_t>(j));
}

std::optional<ArchiveRegistry::Hold> RetentionRun::Take(const std::string& path) {
  if (!hooks_.registry) return std::nullopt;
  auto hold = hooks_.registry->TryTake(path);
  if (!hold) throw InUseError(path);
  return hold;
}

void RetentionRun::DeleteDamaged(const std::string& path) {
  auto hold = Take(path);
  const bool deleted = fs::DeleteFile(path);
  const int error = errno;
  if (deleted || !fs::Status(path)) {
    Log(3000, FormatText("Plik \"%S\" był uszkodzony i został usunięty.", {path}),
        kLogKindRetentionArchive);
    return;
  }
  Log(5000,
      FormatText("Plik \"%S\" jest uszkodzony, ale nie można go usunąć. ", {path}) +
          SystemErrorText(error),
      kLogKindRetentionArchive);
}

void RetentionRun::DeleteArchive(const std::string& path) {
  auto hold = Take(path);
  if (!fs::DeleteFile(path)) {
    const int error = errno;
    throw EVTXException(
        kLevelError, FormatText("Nie można usunąć pliku %S. %S", {path, SystemErrorText(error)}));
  }
  deleted_.push_back(FileNamePart(path));
}

}  // namespace vtx
