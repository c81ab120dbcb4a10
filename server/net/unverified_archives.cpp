/*
 * Keeps a map of archives awaiting verification and mirrors its paths to a journal file, so that a
 * restart can find and delete them. An entry is added by Named or Receiving and leaves through
 * Passed, Ended or RemoveLeftovers, or when newer data from the same station shows that it was
 * given up. In between, SetAside renames the file and Receiving renames it back. One mutex covers
 * the map, the renames and the journal writes, and the methods ending in Locked expect it to be
 * held.
 */
#include "server/net/unverified_archives.h"

#include <cerrno>

#include "base/errors.h"
#include "base/text_format.h"
#include "platform/file_io.h"
#include "server/model/task_names.h"

namespace vtx {
namespace {

std::string SetAsidePath(const std::string& path) {
  return path + kSetAsideSuffix;
}

// Removes the file; true when it is gone (also when it was never there).
bool RemoveFile(const std::string& path) {
  return fs::DeleteFile(path) || !fs::Status(path);
}

}  // namespace

std::string JournalText(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    // Escaping keeps a raw line break free to mean the end of a path; the backslash is escaped
    // too, so that decoding is unambiguous.
    for (char c : path) {
      if (c == '\\')
        text += "\\\\";
      else if (c == '\n')
        text += "\\n";
      else if (c == '\r')
        text += "\\r";
      else
        text += c;
    }
    text += '\n';
  }
  return text;
}

std::vector<std::string> ParseJournal(std::string_view text) {
  std::vector<std::string> paths;
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (!path.empty()) paths.push_back(path);
      path.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      // An escaped character other than n or r stands for itself, which covers the doubled
      // backslash. A lone backslash at the very end of the text is kept as it is.
      const char next = text[++i];
      path += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      path += c;
    }
  }
  // A last line without its line break still counts as a path.
  if (!path.empty()) paths.push_back(path);
  return paths;
}

UnverifiedArchives::UnverifiedArchives(std::string journal_path)
    : journal_path_(std::move(journal_path)) {
  // The journal holds paths alone, so restored entries have no station and both flags false.
  if (auto text = fs::ReadSmallFile(journal_path_))
    for (std::string& path : ParseJournal(*text)) entries_[std::move(path)] = {};
}

std::vector<std::string> UnverifiedArchives::RemoveLeftovers() {
  std::lock_guard guard(lock_);
  std::vector<std::string> removed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::string& path = it->first;
    // Both names are tried, because the journal does not record whether an archive was set aside.
    for (const std::string& file : {path, SetAsidePath(path)})
      if (fs::Status(file) && fs::DeleteFile(file)) removed.push_back(file);
    // The entry goes when neither name exists any more, whether deleted here or absent before;
    // otherwise it is saved again for another attempt.
    if (!fs::Status(path) && !fs::Status(SetAsidePath(path)))
      it = entries_.erase(it);
    else
      ++it;
  }
  SaveLockedNoThrow();
  return removed;
}

void UnverifiedArchives::Named(const std::string& path, const std::string& station) {
  std::lock_guard guard(lock_);
  // Replaces an existing entry as well, which clears its flags. If the save throws, the entry
  // stays in the map and the next successful save writes it.
  entries_[path] = Entry{station};
  SaveLocked();
}

void UnverifiedArchives::Receiving(const std::string& path, const std::string& station) noexcept {
  std::lock_guard guard(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    it = entries_.emplace(path, Entry{station}).first;
    SaveLockedNoThrow();
  }
  Entry& entry = it->second;
  // When the move back fails the flag stays set, so the next piece of data tries again.
  if (entry.set_aside && fs::MoveFile(SetAsidePath(path), path)) entry.set_aside = false;
  // The flag survives SetAside, so the station's older archives are looked through once per entry
  // and not for every piece.
  if (entry.receiving) return;
  entry.receiving = true;
  RemoveEndedOfStationLocked(station, path);
}

void UnverifiedArchives::SetAside(const std::string& station) noexcept {
  std::lock_guard guard(lock_);
  for (auto& [path, entry] : entries_) {
    if (entry.set_aside || !SameName(entry.station, station)) continue;
    // A failed move leaves the flag false, so the entry still counts as lying under its own name.
    if (fs::MoveFile(path, SetAsidePath(path))) entry.set_aside = true;
  }
}

void UnverifiedArchives::Passed(const std::string& path) {
  std::lock_guard guard(lock_);
  if (entries_.erase(path) == 0) return;
  SaveLocked();
}

void UnverifiedArchives::Ended(const std::string& path) noexcept {
  std::lock_guard guard(lock_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  // The copy set aside goes first; if a file remains under either name, the entry is kept.
  if (RemoveFile(SetAsidePath(path)) && !fs::Status(path)) {
    entries_.erase(it);
    SaveLockedNoThrow();
  }
}

std::vector<std::string> UnverifiedArchives::Listed() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : entries_) paths.push_back(path);
  return paths;
}

bool UnverifiedArchives::IsSetAside(const std::string& path) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(path);
  return it != entries_.end() && it->second.set_aside;
}

// The earlier archives of the station that are not coming back: set aside, or never written.
void UnverifiedArchives::RemoveEndedOfStationLocked(const std::string& station,
                                                    const std::string& keep) {
  bool changed = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An archive of this station that still has a file under its own name and was not set aside is
    // left alone.
    const bool ended = it->first != keep && SameName(it->second.station, station) &&
                       (it->second.set_aside || !fs::Status(it->first));
    if (ended && RemoveFile(SetAsidePath(it->first))) {
      it = entries_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) SaveLockedNoThrow();
}

void UnverifiedArchives::SaveLocked() {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : entries_) paths.push_back(path);
  if (fs::ReplaceFileContents(journal_path_, JournalText(paths))) return;
  // Taken at once, since building the message could change errno.
  const int error = errno;
  throw EVTXException(
      kLevelError, FormatText("Nie można zapisać listy archiwów w toku \"%S\". ", {journal_path_}) +
                       SystemErrorText(error));
}

void UnverifiedArchives::SaveLockedNoThrow() noexcept {
  try {
    SaveLocked();
  } catch (const std::exception&) {
    // The next change writes the whole list again.
  }
}

}  // namespace vtx
