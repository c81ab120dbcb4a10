// Restoring files of one backup into a folder: the chosen archive gives what it holds, and
// the older archives of its chain give the content of what it holds as blind entries. Nothing
// is written outside the folder, a file replaces an existing one only once it is whole, and
// whatever the chain cannot give is reported, never left behind as an empty file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/restore/archive_chain.h"
#include "server/restore/question_broker.h"

namespace vtx {

inline constexpr int kRestoreInfo = 2000;
inline constexpr int kRestoreWarning = 3000;
inline constexpr int kRestoreError = 5000;

struct RestoreRequest {
  std::vector<RestoreArchive> chain;  // the chosen archive first (ArchiveChain)
  // Masks over stored names ("home/jan/*", "home/jan/a.txt"); none restores everything.
  std::vector<std::string> masks;
  std::string base_folder;
  bool overwrite = true;               // replace files that exist in the folder
  std::vector<std::string> passwords;  // tried in order for encrypted entries
  unsigned threads = 0;                // extracting side by side; 0: the usable cores, up to 4
};

struct RestoreEvents {
  std::function<void(int level, const std::string& line)> log;
  // Overall percentage and the entry at hand, at most every 50 ms.
  std::function<void(int percent, const std::string& text)> progress;
  std::function<bool()> cancelled;
  QuestionBroker* questions = nullptr;  // nobody answers when missing
};

struct RestoreResult {
  int64_t restored = 0;              // files written (a joined file counts once)
  int64_t kept = 0;                  // existing files left alone (overwrite off)
  std::vector<std::string> missing;  // stored names whose content no archive gave
  std::vector<std::string> refused;  // stored names that would lead outside the folder
  std::vector<std::string> failed;   // "name: reason" of files that could not be written
  bool cancelled = false;
  bool Complete() const {
    return !cancelled && missing.empty() && refused.empty() && failed.empty();
  }
};

RestoreResult RunRestore(const RestoreRequest& request, const RestoreEvents& events);

}  // namespace vtx
