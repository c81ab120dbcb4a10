// The archive writer: walks files, opens each through the source stream, compresses entries
// on all cores and writes them in order into the output stream, with the system's entry
// encryption, fragments of large files, blind entries and the backup comment.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/date_time.h"
#include "common/archive/zip_format.h"
#include "common/stream.h"

namespace vtx {

class ISnapshotOpener;
class TCompressionPool;
struct TCompressionBlock;

// The directory item of the entry being written, as the source-opened event may change it.
struct TDirItem {
  std::string name;  // stored name with "/" separators; a folder ends with "/"
  uint32_t dos_time = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  bool is_folder = false;
  int64_t fragment = 0;  // 1.. for the fragments of a large file, 0 otherwise

  uint16_t TimeWord() const { return static_cast<uint16_t>(dos_time); }
};

// The backup comment written when the archive is closed.
struct TVTXComment {
  bool enabled = false;
  TDateTime start_time = 0;
  std::string worker_version;
  std::string original_path;
  std::string computer_name;
};

enum class TFileFailureAction { fxaIgnore, fxaRetry, fxaAbort };
enum class TProgressPhase { ppStart, ppProcess, ppEnd };

struct TFileFailure {
  std::string file_name;
  int32_t code = 0;      // kZipError...
  int system_error = 0;  // errno of the failure, 0 when none
  std::string message;
  TFileFailureAction action = TFileFailureAction::fxaIgnore;
};

struct TZipWriterOptions {
  int level = 4;  // 0 stores, 1..9 deflate levels
  int32_t crypto_method = 0;
  std::string password;
  int64_t frag_threshold = 0;
  int64_t frag_chunk_size = 0;
  bool open_locked_files = false;
  // Every source is read through a snapshot, as if ForceOpenFileManager were set for each.
  bool snapshot_every_file = false;
  unsigned threads = 0;  // 0: one per core
  TVTXComment comment;
  std::string plain_comment;  // written when the backup comment is not enabled
  ISnapshotOpener* snapshots = nullptr;
};

class TZipWriter {
 public:
  // A file, a folder or an entry from a stream, as the walk found it.
  struct Source {
    std::string path;         // the file's path (also the event's file name)
    std::string stored_name;  // without a trailing "/" for folders
    bool is_folder = false;
    int64_t size = 0;
    uint32_t dos_time = 0;
    uint32_t mode = 0;
    std::function<std::unique_ptr<TStream>()> open;  // set for entries not read from files
  };

  TZipWriter(TStream& output, TZipWriterOptions options);
  ~TZipWriter();
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  // Events; every one is optional.
  std::function<bool(const std::string& path, bool is_folder)> on_confirm_file;
  std::function<std::string(const std::string& path)> on_store_name;
  std::function<void(const std::string& file_name, std::unique_ptr<TStream>& source,
                     TDirItem& item)>
      after_open_source_file;
  std::function<void(TFileFailure& failure)> on_file_failure;
  std::function<void(double percent, TProgressPhase phase, bool& cancel)> on_overall_progress;
  std::function<void(const std::string& file_name, double percent, TProgressPhase phase,
                     bool& cancel)>
      on_file_progress;

  // The next source is read through a snapshot without trying a normal open.
  void SetForceOpenFileManager(bool force) { force_open_file_manager_ = force; }
  bool ForceOpenFileManager() const { return force_open_file_manager_; }

  // Walks the masks ("/home/jan/*", "/home/jan/*.doc", "/home/jan" for a folder and all in it,
  // or one file), recursing into folders, and adds every confirmed file and folder. Only
  // regular files and folders are taken: FIFOs, sockets and devices are never opened, symbolic
  // links never followed, and the walk stays on the file system of each mask's folder (other
  // mounts, /proc and /sys among them, only when a mask names them).
  void AddFiles(const std::vector<std::string>& masks);
  // Adds entries that are already planned (entries from memory, tests).
  void AddSources(const std::vector<Source>& sources);
  // Writes the remaining entries, the central directory and the comment; flushes the output.
  void Close();

  uint64_t EntryCount() const { return central_.size(); }
  uint64_t FileCount() const;
  const std::vector<std::string>& SkippedFiles() const { return skipped_; }
  static std::string DefaultStoredName(const std::string& path);

 private:
  struct Entry;
  struct Job;

  struct WalkResult {
    std::vector<Source> sources;
    std::unordered_set<std::string> paths;  // each path once, also under overlapping masks
  };
  std::vector<Source> Walk(const std::vector<std::string>& masks);
  void WalkFolder(const std::string& folder, const std::string& mask, uint64_t device,
                  WalkResult& out);
  void AddPlanned(const Source& source);
  bool StoreFile(const Source& source);
  void StoreFolder(const Source& source);
  std::unique_ptr<TStream> OpenSource(const Source& source);
  void StoreFragments(const Source& source, std::unique_ptr<TStream>& stream);
  void QueueEntry(const TDirItem& item, TStream* stream);
  void QueueData(const std::shared_ptr<Entry>& entry, TStream& stream, int64_t expected);
  void ReportFailure(TFileFailure& failure);
  void RollBack();
  void Submit(Job job);
  std::shared_ptr<TCompressionBlock> NewBlock();
  void Recycle(std::shared_ptr<TCompressionBlock> block);
  void WriteFront();
  void WriteEntryStart(Entry& entry, TCompressionBlock* first);
  void WriteBlock(Entry& entry, TCompressionBlock& block);
  void WriteEntryEnd(Entry& entry);
  void WriteOut(const uint8_t* data, size_t count);
  void FileProgress(const std::string& name, double percent, TProgressPhase phase);
  void OverallProgress(TProgressPhase phase);
  std::string CommentText(uint64_t directory_offset) const;

  TStream& output_;
  TZipWriterOptions options_;
  std::unique_ptr<TCompressionPool> pool_;
  std::deque<Job> jobs_;  // in archive order
  std::vector<std::shared_ptr<TCompressionBlock>> spare_blocks_;
  std::vector<std::shared_ptr<Entry>> file_entries_;  // of the file being stored
  std::vector<zip::CentralHeader> central_;
  std::unordered_set<std::string> names_;
  std::vector<std::string> skipped_;
  uint64_t position_ = 0;  // where the next byte of the archive goes
  bool force_open_file_manager_ = false;
  bool closed_ = false;
  int64_t total_bytes_ = 0;
  int64_t done_bytes_ = 0;
};

}  // namespace vtx
