// Writing files under one folder so that nothing lands outside it: every step from the folder
// down is opened relative to the step before and never through a symbolic link, and a file
// replaces the one at its place only once its whole new content is on the disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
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
  // Gives the whole content its owner, mode and time ahead of CommitBatch::Commit, which then
  // leaves them as they are unless more is written: work that need not wait for the batch's
  // turn. False with errno set on failure (Commit then tries again).
  bool Prepare(mode_t mode, int64_t mtime_ns);
  // Starts writing the content to the disk once it is all written (only a hint; Commit's flush
  // is what counts). Nothing to do again until more is written.
  void StartWriteback();

 private:
  friend class ConfinedFolder;
  friend class CommitBatch;
  StagedFile(std::shared_ptr<const UniqueFd> folder, std::string folder_key, std::string leaf,
             std::string temporary, UniqueFd file);
  void Discard();
  // Commit's steps: the owner, mode and time; the content on the disk; the rename.
  bool Finish(mode_t mode, int64_t mtime_ns, bool read_only);
  bool Place(const std::string& name);
  bool CommitAs(const std::string& name, mode_t mode, int64_t mtime_ns, bool read_only);
  int FolderFd() const { return folder_ ? folder_->Get() : -1; }
  // Shared with the folder's other staged files and the folder's cache of open steps.
  std::shared_ptr<const UniqueFd> folder_;
  std::string folder_key_;  // the folder's steps below the confined one, joined
  std::string leaf_;
  std::string temporary_;
  UniqueFd file_;
  int64_t end_ = 0;                 // the bytes written so far
  dev_t device_ = 0;                // the file system, known once finished
  bool writeback_started_ = false;  // and nothing written since
  bool prepared_ = false;
};

// Staged files committed together, each as Commit would, except for the flushes: each file
// system the files lie on is flushed once before the first of them takes its place, so every
// file is whole on the disk before it replaces another, and once after the renames, instead of
// a file and a folder flush per file (each of which waits for the journal). Such a flush also
// writes what others wrote to that file system; the files' writing starts when they are added,
// so little of theirs is left by then. Only a failed file-system flush falls back to flushing
// each file or folder, to name exactly the ones that failed.
class CommitBatch {
 public:
  struct Failure {
    std::string name;     // the file's, or a folder's steps when its flush failed
    bool folder = false;  // the folder's files are in place but may not be on the disk
    int error = 0;
  };
  // Starts writing the file's content to the disk (unless the caller did already); nothing is
  // in place before Commit.
  void Add(StagedFile file, mode_t mode, int64_t mtime_ns, std::string name);
  size_t Size() const { return pending_.size(); }
  // The files that could not be put in place; the others are.
  std::vector<Failure> Commit();

 private:
  struct Pending {
    StagedFile file;
    mode_t mode = 0;
    int64_t mtime_ns = -1;
    std::string name;
  };
  std::vector<Pending> pending_;
};

class ConfinedFolder {
 public:
  // Opens (and creates) the folder; it may itself be reached through links.
  static ConfinedFolder Open(const std::string& path);
  // Another handle on the same folder (not its path again, which may since lead elsewhere),
  // with a cache of open steps of its own: one per thread that stages files.
  ConfinedFolder Share() const;
  bool Valid() const { return fd_ && fd_->Valid(); }
  const std::string& Path() const { return path_; }

  // Splits a relative name ("home/jan/a.txt") into its steps. Empty for a name that is
  // absolute, holds "." or ".." steps, empty steps or control characters.
  static std::vector<std::string> SafeSteps(std::string_view relative);

  // Creates the folders of `steps` below this one; false (errno ENOTDIR) when a step exists
  // and is not a folder, a link to one included.
  bool MakeFolders(const std::vector<std::string>& steps);
  // A staged file for the last step, its folders created; invalid (errno set) on failure.
  bool Stage(const std::vector<std::string>& steps, StagedFile& out);
  // Sets a folder's modification time (nothing when below 0).
  bool SetFolderTime(const std::vector<std::string>& steps, int64_t mtime_ns);
  // What lies at the place (not following a link there); nothing when nothing does.
  std::optional<FileStatus> StatusOf(const std::vector<std::string>& steps);

 private:
  // The folder of the first `count` steps, owned by this object (-1 with errno on failure).
  // The steps opened last stay open: archives hold a folder's files one after another and
  // neighbouring folders near each other, so only the steps past the shared start are opened
  // again, not every step for every file.
  int OpenSteps(const std::vector<std::string>& steps, size_t count, bool create);
  // The folder a new file of `count` steps goes into, shared with the cache.
  std::shared_ptr<const UniqueFd> SharedSteps(const std::vector<std::string>& steps, size_t count);
  UniqueFd OpenStep(int parent, const std::string& step, bool create, bool parent_made, bool& made);
  int Fd() const { return fd_ ? fd_->Get() : -1; }
  std::shared_ptr<const UniqueFd> fd_;
  std::string path_;
  std::vector<std::string> open_steps_;
  // open_fds_[i]: the folder of open_steps_[0..i]; made_[i]: created by this object, so that
  // nothing was in it before (a step below it is made without looking first).
  std::vector<std::shared_ptr<const UniqueFd>> open_fds_;
  std::vector<bool> made_;
};

}  // namespace vtx::fs
