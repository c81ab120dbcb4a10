/*
 * Rebuilds files from a stream of pieces, one open file at a time. Write sorts each piece: a
 * folder is made at once, offset 0 begins a file, and a later offset continues the open one. An
 * empty piece at the expected end completes the file, which is then committed over its target or,
 * if allowed, put beside it and listed for a later swap. Besides the open file, skipped_ remembers
 * the path whose further pieces are to be ignored, so one failure doesn't produce a report per
 * piece.
 */
#include "worker/restore_writer.h"

#include <cerrno>

#include "base/date_time.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "worker/pending_renames.h"

namespace vtx::worker {
namespace {

constexpr mode_t kNewFileMode = 0644;

int64_t ModificationTimeNs(int32_t dos_time) {
  // The cast keeps the top bit as part of the packed year, which DOS times use from 2044 on. A
  // time that can't be converted is passed on as -1.
  int64_t seconds = DosTimeToUnix(static_cast<uint32_t>(dos_time));
  return seconds < 0 ? -1 : seconds * 1'000'000'000;
}

// Only absolute names: the server always sends the full target path.
std::vector<std::string> TargetSteps(const std::string& path) {
  // Refuses the empty path, "/" itself and any relative name; an empty result is what Write treats
  // as a bad target.
  if (path.size() < 2 || path.front() != '/') return {};
  return fs::ConfinedFolder::SafeSteps(std::string_view(path).substr(1));
}

}  // namespace

RestoreWriter::RestoreWriter(std::string pending_list, Report report)
    : root_(fs::ConfinedFolder::Open("/")),
      pending_list_(std::move(pending_list)),
      report_(std::move(report)) {}

void RestoreWriter::Write(const RestorePiece& piece) {
  // A piece of another file while one is open: the open one cannot be finished any more.
  if (open_ && open_->path != piece.target_path) DropUnfinished();
  const std::vector<std::string> steps = TargetSteps(piece.target_path);
  if (steps.empty()) {
    // Reported at the first piece only; the later pieces of the same path find it in skipped_.
    if (piece.offset == 0 || skipped_ != piece.target_path) Fail(piece.target_path, kBadTargetText);
    return;
  }
  if (piece.attributes & kFileAttributeDirectory) return WriteFolder(piece, steps);
  // Tested before skipped_, so a path that was skipped gets a new chance when it is sent again
  // from the start.
  if (piece.offset == 0) return Begin(piece, steps);
  if (skipped_ == piece.target_path) return;
  Continue(piece);
}

void RestoreWriter::WriteFolder(const RestorePiece& piece, const std::vector<std::string>& steps) {
  skipped_.clear();
  if (!root_.MakeFolders(steps)) {
    report_(kLevelError,
            FormatText(kFolderFailedText, {piece.target_path, SystemErrorText(errno)}));
    return;
  }
  root_.SetFolderTime(steps, ModificationTimeNs(piece.dos_time));
}

void RestoreWriter::Begin(const RestorePiece& piece, const std::vector<std::string>& steps) {
  if (open_) DropUnfinished();  // the same file begins again
  skipped_.clear();
  std::optional<fs::FileStatus> existing = root_.StatusOf(steps);
  // Without the overwrite option an existing target is left alone, and its remaining pieces are
  // ignored with no report.
  if (existing && !(piece.options & kRestoreOverwrite)) {
    skipped_ = piece.target_path;
    return;
  }
  if (existing && !existing->is_regular) {
    // errno is set here only to obtain a matching system text: one for a folder, the other for
    // anything else that isn't a regular file.
    errno = existing->is_folder ? EISDIR : ELOOP;
    return Fail(piece.target_path, SystemErrorText(errno));
  }
  OpenFile file{piece.target_path, {}, 0};
  if (!root_.Stage(steps, file.staged)) return Fail(piece.target_path, SystemErrorText(errno));
  open_ = std::move(file);
  // Offset 0 without data is a complete, empty file.
  if (piece.data.empty()) return Finish(piece);
  Continue(piece);
}

void RestoreWriter::Continue(const RestorePiece& piece) {
  // Reached when the file never began or was dropped since. Fail then silences its remaining
  // pieces.
  if (!open_) return Fail(piece.target_path, kNoStartText);
  if (piece.data.empty()) {
    // The closing piece carries the file's length as its offset. If data ends at 2097152 but the
    // closing piece says 2621440, the tail never came and the file is dropped.
    if (piece.offset == open_->end) return Finish(piece);
    return DropUnfinished();
  }
  if (!open_->staged.WriteAt(piece.offset, piece.data)) {
    // The reason is taken before the reset, because releasing the temporary may change errno.
    const std::string reason = SystemErrorText(errno);
    open_.reset();
    return Fail(piece.target_path, reason);
  }
  open_->end = std::max(open_->end, piece.offset + static_cast<int64_t>(piece.data.size()));
}

void RestoreWriter::Finish(const RestorePiece& piece) {
  const int64_t mtime = ModificationTimeNs(piece.dos_time);
  const bool read_only = piece.attributes & kAttributeReadOnly;
  const bool beside = piece.options & kRestoreBesideIfInUse;
  fs::StagedFile& staged = open_->staged;
  if (staged.TargetBusy()) {
    if (beside) return PutBeside(piece, kNewFileMode, mtime);
    open_.reset();
    return Fail(piece.target_path, kInUseText);
  }
  if (staged.Commit(kNewFileMode, mtime, read_only)) {
    open_.reset();
    return;
  }
  // With the beside option, any failed commit falls back to the ".vtr" file, not only a busy
  // target.
  if (beside) return PutBeside(piece, kNewFileMode, mtime);
  const std::string reason = SystemErrorText(errno);
  open_.reset();
  Fail(piece.target_path, reason);
}

void RestoreWriter::PutBeside(const RestorePiece& piece, mode_t mode, int64_t mtime_ns) {
  const bool read_only = piece.attributes & kAttributeReadOnly;
  const bool written = open_->staged.CommitBeside(kBesideSuffix, mode, mtime_ns, read_only);
  const std::string reason = SystemErrorText(errno);
  open_.reset();
  if (!written) return Fail(piece.target_path + kBesideSuffix, reason);
  // The list holds the target's own name; ApplyPendingRenames adds the suffix itself.
  const bool scheduled = AddPendingRename(pending_list_, piece.target_path);
  report_(kLevelInformation,
          FormatText(scheduled ? kSwapScheduledText : kSwapNotScheduledText, {piece.target_path}));
}

void RestoreWriter::Fail(const std::string& path, const std::string& reason) {
  skipped_ = path;
  report_(kLevelError, FormatText(kWriteFailedText, {path, reason}));
}

void RestoreWriter::DropUnfinished() {
  // Copied first, since the reset destroys the path. skipped_ isn't set here, so a late piece of
  // this file is reported as having no start.
  const std::string path = open_->path;
  open_.reset();  // the temporary goes, the old file stays
  report_(kLevelError, FormatText(kWriteFailedText, {path, kUnfinishedText}));
}

}  // namespace vtx::worker
