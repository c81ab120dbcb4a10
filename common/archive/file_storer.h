// What happens to each file on its way into the archive: it is opened (normally, or through a
// snapshot when it is locked or a snapshot is asked for), cut into fragments when it is large,
// read again or skipped with a warning when it fails or changes while it is read, and handed
// to the writer as entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/archive/archive_source.h"
#include "common/archive/byte_progress.h"
#include "common/archive/zip_writer.h"
#include "common/stream.h"

namespace vtx {

class ISnapshotOpener;

inline constexpr char kChangedWhileReadText[] = "Plik \"%S\" zmienił się podczas odczytu.";

struct FileStorerOptions {
  int64_t frag_threshold = 0;
  int64_t frag_chunk_size = 0;
  bool open_locked_files = false;
  // Every source is read through a snapshot, as if ForceOpenFileManager were set for each.
  bool snapshot_every_file = false;
  ISnapshotOpener* snapshots = nullptr;
};

class FileStorer {
 public:
  FileStorer(ZipWriter& writer, FileStorerOptions options);
  ~FileStorer();
  FileStorer(const FileStorer&) = delete;
  FileStorer& operator=(const FileStorer&) = delete;

  // Events; every one is optional.
  std::function<std::string(const std::string& path)> on_store_name;
  std::function<void(const std::string& file_name, std::unique_ptr<TStream>& source, DirItem& item)>
      after_open_source_file;
  // The handler chooses the action; without one, or when it leaves it, the file is skipped.
  std::function<void(FileFailure& failure)> on_file_failure;
  // Decides from what the walk found of a whole file (one not cut into fragments) alone, before
  // it is opened, that it goes in as a blind entry; it may change the item as the source-opened
  // event does. An unchanged file then costs neither an open nor a read.
  std::function<bool(const ArchiveSource& source, DirItem& item)> decide_unopened;
  std::function<void(double percent, ProgressPhase phase, bool& cancel)> on_overall_progress;

  // The next source is read through a snapshot without trying a normal open.
  void SetForceOpenFileManager(bool force) { force_open_file_manager_ = force; }
  bool ForceOpenFileManager() const { return force_open_file_manager_; }

  // Stores the sources in their order, with the overall progress over their sizes (after each
  // source and each block the writer writes; the storer takes the writer's on_data_written),
  // and writes what the writer still holds of them before the progress ends.
  void AddSources(const std::vector<ArchiveSource>& sources);
  // The file whose bytes go out now, with the part of it (all its fragments) written.
  std::optional<ByteProgress::InHand> FileInHand() const { return progress_.FileInHand(); }

  const std::vector<std::string>& SkippedFiles() const { return skipped_; }
  static std::string DefaultStoredName(const std::string& path);

 private:
  void AddPlanned(const ArchiveSource& source);
  void StoreFolder(const ArchiveSource& source);
  bool StoreUnopened(const ArchiveSource& source);
  bool StoreFile(const ArchiveSource& source);
  bool Fragmented(int64_t size) const;
  std::unique_ptr<TStream> OpenSource(const ArchiveSource& source);
  void StoreWholeState(const ArchiveSource& source, std::unique_ptr<TStream>& stream);
  void StoreFragments(const ArchiveSource& source, std::unique_ptr<TStream>& stream);
  void ReportFailure(FileFailure& failure);
  void OverallProgress(ProgressPhase phase, bool may_cancel = true);

  ZipWriter& writer_;
  FileStorerOptions options_;
  std::vector<std::string> skipped_;
  bool force_open_file_manager_ = false;
  ByteProgress progress_;
};

}  // namespace vtx
