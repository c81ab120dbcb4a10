// Writing files under one folder so that nothing lands outside it: every step from the folder
// down is opened relative to the step before and never through a symbolic link, and a file
// replaces the one at its place only once its whole new content is on the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vtx::fs {

class ConfinedFolder;

// A new file's content, written into a hidden temporary file beside its final place. Commit
// puts it in place; a staged file dropped without Commit leaves nothing behind.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&&) = default;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // False with errno set on failure.
  bool Write(std::span<const uint8_t> bytes);
  bool WriteAt(int64_t offset, std::span<const uint8_t> bytes);
  // Appends the content of another staged file (joining pieces) and drops it.
  bool Append(StagedFile& other);
  // Flushes, gives the file the owner and mode of the file it replaces (or the folder's owner
  // and `mode` when it is new), sets its modification time (nothing when below 0), and renames
  // it over its final place; the folder is flushed last.
  bool Commit(mode_t mode, int64_t mtime_ns, bool read_only = false);
  // As Commit, but under the final name with `suffix` appended; owner and mode still come
  // from the file at the final name. For a file that cannot be replaced while it is in use.
  bool CommitBeside(const std::string& suffix, mode_t mode, int64_t mtime_ns, bool read_only);
  // True when the file at the final place is in use so that replacing it now would break its
  // user: a running program (ETXTBSY) or a file lock (flock or a POSIX record lock) held on it.
  bool TargetBusy() const;

 private:
  friend class ConfinedFolder;
  StagedFile(UniqueFd folder, std::string leaf, std::string temporary, UniqueFd file);
  void Discard();
  bool CommitAs(const std::string& name, mode_t mode, int64_t mtime_ns, bool read_only);
  UniqueFd folder_;
  std::string leaf_;
  std::string temporary_;
  UniqueFd file_;
};

class ConfinedFolder {
 public:
  // Opens (and creates) the folder; it may itself be reached through links.
  static ConfinedFolder Open(const std::string& path);
  bool Valid() const { return fd_.Valid(); }
  const std::string& Path() const { return path_; }

  // Splits a relative name ("home/jan/a.txt") into its steps. Empty for a name that is
  // absolute, holds "." or ".." steps, empty steps or control characters.
  static std::vector<std::string> SafeSteps(std::string_view relative);

  // Creates the folders of `steps` below this one; false (errno ELOOP for a link) when a step
  // exists and is not a folder.
  bool MakeFolders(const std::vector<std::string>& steps);
  // A staged file for the last step, its folders created; invalid (errno set) on failure.
  bool Stage(const std::vector<std::string>& steps, StagedFile& out);
  // Sets a folder's modification time (nothing when below 0).
  bool SetFolderTime(const std::vector<std::string>& steps, int64_t mtime_ns);
  // What lies at the place (not following a link there); nothing when nothing does.
  std::optional<FileStatus> StatusOf(const std::vector<std::string>& steps);

 private:
  UniqueFd OpenSteps(const std::vector<std::string>& steps, size_t count, bool create);
  UniqueFd fd_;
  std::string path_;
};

}  // namespace vtx::fs
