/*
 * Keeps a small text file of targets whose replacement waits beside them, and carries out the
 * swaps. AddPendingRename reads the list, appends one target and rewrites the whole file;
 * ApplyPendingRenames reads it, tries each rename and writes back only the failures. An empty list
 * is represented by having no file at all.
 */
#include "worker/pending_renames.h"

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/text_format.h"
#include "platform/file_io.h"

namespace vtx::worker {
namespace {

constexpr char kSwapFailedText[] = "Nie można zamienić pliku %S na %S. %S";
constexpr char kSwapMissingText[] = "Brak pliku %S. Zamiana przy uruchomieniu została pominięta.";
constexpr char kSwappedText[] = "Plik %S został zastąpiony odtworzoną wersją.";

// One target per line: a restored path never holds a control character.
bool WritePendingRenames(const std::string& list_path, const std::vector<std::string>& targets) {
  // With nothing to keep, the file is removed; if there was none, that already counts as success.
  if (targets.empty()) return !fs::FileExists(list_path) || fs::DeleteFile(list_path);
  std::string text;
  for (const std::string& target : targets) text += target + "\n";
  return fs::ReplaceFileContents(list_path, text);
}

}  // namespace

std::vector<std::string> ReadPendingRenames(const std::string& list_path) {
  std::vector<std::string> targets;
  std::optional<std::string> text = fs::ReadSmallFile(list_path);
  if (!text) return targets;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    // Empty lines are skipped, and a last line without a newline still counts: "a\n\nb" gives "a"
    // and "b".
    if (end > start) targets.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return targets;
}

bool AddPendingRename(const std::string& list_path, const std::string& target) {
  std::vector<std::string> targets = ReadPendingRenames(list_path);
  // A target already listed needs no second entry, so this succeeds without writing.
  if (std::find(targets.begin(), targets.end(), target) != targets.end()) return true;
  targets.push_back(target);
  return WritePendingRenames(list_path, targets);
}

void ApplyPendingRenames(const std::string& list_path, const PendingLog& log) {
  std::vector<std::string> kept;
  const std::vector<std::string> targets = ReadPendingRenames(list_path);
  if (targets.empty()) return;
  for (const std::string& target : targets) {
    const std::string beside = target + kBesideSuffix;
    // Without its ".vtr" file there is nothing left to rename, so the target isn't kept.
    if (!fs::Status(beside)) {
      log(kLevelWarning, FormatText(kSwapMissingText, {beside}));
    } else if (fs::RenameOver(beside, target)) {
      log(kLevelInformation, FormatText(kSwappedText, {target}));
    } else {
      log(kLevelError, FormatText(kSwapFailedText, {beside, target, SystemErrorText(errno)}));
      kept.push_back(target);
    }
  }
  // The list is rewritten only after the loop. If the process stops midway, the old list remains,
  // and the next run logs the finished targets as missing and drops them. With targets a, b and c
  // where only b fails, the new list holds just b.
  if (!WritePendingRenames(list_path, kept))
    log(kLevelError,
        FormatText("Nie można zapisać pliku %S. %S", {list_path, SystemErrorText(errno)}));
}

}  // namespace vtx::worker
