// What one backup holds, as the restore browser shows it: the merged contents of the chosen
// archive and of the older archives its blind entries point to, browsed folder by folder,
// searched by name, and turned into the masks a restore takes.
//
// Names in the contents are the stored names made absolute: "/" + the stored name, so the file
// stored as "home/jan/a.txt" is "/home/jan/a.txt" and its folder "/home/jan/". A folder's name
// ends with "/"; a fragment's name is its stored name with "?" appended
// ("/srv/big.iso/00000001?"), which no stored name ends with ("?" is allowed in Linux names,
// but a fragment is only recognised by the eight digits before it). A stored name that is
// itself absolute (which no worker writes, and restore refuses) would begin with "//"; its
// second "/" becomes "$", so such entries are listed under a "$" folder at the root instead of
// breaking the tree, and the masks turn "$" back into "/". The root's folders are the "drives"
// of this system: the places a backup's names start from.
//
// Records keep the entry's DOS date-time (date in the upper half, which orders as the times
// do; 0 for a blind entry) and its uncompressed size, in the file list's exact byte order of
// names, since two names differing only in case are two files here.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/archive/file_list.h"
#include "server/restore/archive_chain.h"
#include "server/restore/question_broker.h"

namespace vtx {

struct ContentsEvents {
  // Overall percentage and what is being read, inside an archive at most every 50 ms.
  std::function<void(int percent, const std::string& text)> progress;
  std::function<bool()> cancelled;
  QuestionBroker* questions = nullptr;  // nobody answers when missing
  // Failures that ask nothing (a damaged archive): title and text.
  std::function<void(const std::string& title, const std::string& text)> report;
};

struct ArchiveContents {
  TFileDescriptionList records;
  bool cancelled = false;         // the records are then empty
  std::vector<std::string> read;  // the archives opened, in order (a damaged one too)
};

// The contents of chain[0] with the time and size of its blind entries taken from the older
// archives of the chain (ArchiveChain's order). The walk stops after the first archive in which
// no blind entry was met; a damaged archive is reported and skipped; a path held twice by the
// chosen archive asks whether to go on; records no archive resolves are removed, asking about
// each while the answer is Yes.
ArchiveContents BuildArchiveContents(const std::vector<RestoreArchive>& chain,
                                     const ContentsEvents& events);

enum class RowKind { kDrive = 0, kUp = 1, kFolder = 2, kFile = 3 };

inline constexpr int64_t kDriveSize = -3;
inline constexpr int64_t kUpSize = -2;
inline constexpr int64_t kFolderSize = -1;

struct ContentsRow {
  RowKind kind = RowKind::kFile;
  // A file's name without its extension; "..", a folder's name; in search results the full
  // name ("/home/jan/a", a folder without its final "/").
  std::string name;
  std::string extension;  // without the dot; a leading dot (".bashrc") starts no extension
  int64_t size = 0;       // bytes, or one of the k...Size kinds
  int64_t time = 0;       // Unix seconds of the newest DOS time; 0 when none
  bool fragmented = false;
  bool operator==(const ContentsRow&) const = default;
};

// The rows of one folder ("/" or "/home/jan/", names compared exactly): ".." first unless at
// the root, then each child in name order. A fragmented file is one row with the sum of its pieces'
// sizes and their latest time; a folder takes the latest time of anything below it.
std::vector<ContentsRow> ShowFolder(const TFileDescriptionList& contents,
                                    const std::string& folder);

// The folder a row opens from `folder`: a search result's own path, else the child; ".." goes
// up, never above the root.
std::string OpenFolder(const std::string& folder, const ContentsRow& row);
// "/a/./b/../c" → "/a/c/"; the root stays the root.
std::string NormalizeFolder(const std::string& folder);

// Every record whose whole name matches "*text*" (without regard to case), fragments merged
// into their files, folders with size kFolderSize. Cancelled: what was found so far.
std::vector<ContentsRow> SearchContents(const TFileDescriptionList& contents,
                                        const std::string& text,
                                        const ContentsEvents* events = nullptr);

// The RestoreRequest::masks for the chosen rows of `folder` ("..": nothing): a folder gives
// "home/jan/Sub/*", a file "home/jan/a.txt", a fragmented file "home/big.iso/????????";
// sorted without regard to case, each once. Masks match without regard to case and treat "*" and
// "?" in names as wildcards, so a name differing from a chosen one only there is restored with it.
std::vector<std::string> RestoreMasks(const std::string& folder,
                                      const std::vector<ContentsRow>& rows);

// The archive types: 0 not known (not reached, or the archive could not be read), 1
// incremental, 2 full, 3 delta (blind entries and fragments). Each is also handed to
// `on_type` as soon as it is known, never after `stop` was requested.
enum ArchiveType { kTypeUnknown = 0, kTypeIncremental = 1, kTypeFull = 2, kTypeDelta = 3 };
std::vector<int> CheckArchiveTypes(const std::vector<RestoreArchive>& list, std::stop_token stop,
                                   const std::function<void(size_t row, int type)>& on_type = {});

}  // namespace vtx
