// The ZIP writer: takes entries with the stream of their bytes, compresses them on all cores
// and writes them in order into the output stream, with the system's entry encryption and the
// backup comment. Where the entries come from is no business of it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/date_time.h"
#include "base/errors.h"
#include "common/archive/zip_format.h"
#include "common/stream.h"

namespace vtx {

class CompressionPool;
struct CompressionBlock;

// The directory item of the entry being written, as the source-opened event may change it.
struct DirItem {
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

enum class ProgressPhase { ppStart, ppProcess, ppEnd };

// A failure of the archive's output or of the compression itself ends the whole archive; it
// is never taken for a failure of the entry being written.
class EArchiveBroken : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

struct ZipWriterOptions {
  int level = 4;  // 0 stores, 1..9 deflate levels
  int32_t crypto_method = 0;
  std::string password;
  unsigned threads = 0;  // 0: one per core
  TVTXComment comment;
  std::string plain_comment;  // written when the backup comment is not enabled
};

class ZipWriter {
 public:
  ZipWriter(TStream& output, ZipWriterOptions options);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Progress of the entry being read; a cancel raises EVTXExceptionBreak.
  std::function<void(const std::string& entry_name, double percent, ProgressPhase phase,
                     bool& cancel)>
      on_file_progress;
  // The bytes of a source whose data went out into the archive, a block at a time. Blocks are
  // read well ahead of what is written, so this, not the reading, tells how far the archive is.
  std::function<void(int64_t source_bytes)> on_data_written;

  bool HasEntry(const std::string& name) const { return names_.count(name) > 0; }
  // Starts the group of entries that is taken back as one (the fragments of a file).
  void BeginFile();
  // Queues the entry; its data (none for a folder) is read from the start up to the size the
  // stream has now. A read failure or a size change raises, and the group must be taken back.
  void AddEntry(const DirItem& item, TStream* data);
  // Takes back the entries of the group begun last.
  void RollBackFile();
  // Writes every entry queued so far.
  void Drain();
  // Writes the remaining entries, the central directory and the comment; flushes the output.
  void Close();

  uint64_t EntryCount() const { return central_.size(); }
  uint64_t FileCount() const;

 private:
  struct Entry;
  struct Job;

  void QueueData(const std::shared_ptr<Entry>& entry, TStream& stream, int64_t expected);
  void Submit(Job job);
  std::shared_ptr<CompressionBlock> NewBlock();
  void Recycle(std::shared_ptr<CompressionBlock> block);
  void WriteFront();
  void WriteEntryStart(Entry& entry, CompressionBlock* first);
  void WriteBlock(Entry& entry, CompressionBlock& block);
  void WriteEntryEnd(Entry& entry);
  void WriteOut(const uint8_t* data, size_t count);
  void FileProgress(const std::string& name, double percent, ProgressPhase phase);
  std::string CommentText(uint64_t directory_offset) const;

  TStream& output_;
  ZipWriterOptions options_;
  std::unique_ptr<CompressionPool> pool_;
  std::deque<Job> jobs_;  // in archive order
  std::vector<std::shared_ptr<CompressionBlock>> spare_blocks_;
  std::vector<std::shared_ptr<Entry>> file_entries_;  // of the file being stored
  std::vector<zip::CentralHeader> central_;
  std::unordered_set<std::string> names_;
  uint64_t position_ = 0;  // where the next byte of the archive goes
  bool closed_ = false;
};

}  // namespace vtx
