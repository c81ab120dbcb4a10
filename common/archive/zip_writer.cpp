#include "common/archive/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "platform/system.h"

namespace vtx {
namespace {

// Sizes for which the local header carries ZIP64 fields: room for deflate's worst growth.
bool NeedsZip64Local(int64_t expected) {
  // A source of 0xFF000000 bytes gives 0xFF000000 + 0xFF0000 + 0x10000 = 0x100000000, past 32 bits
  // although the source itself still fits. The choice falls before any byte is compressed, because
  // the local header's length cannot change later.
  uint64_t worst = static_cast<uint64_t>(expected) + static_cast<uint64_t>(expected) / 256 + 65536;
  return worst >= zip::kMax32;
}

void CheckCancel(bool cancel) {
  if (cancel) throw EVTXExceptionBreak();
}

}  // namespace

// State of one entry, shared by its queued jobs and file_entries_, so that RollBackFile can still
// read it after the last job is gone.
struct ZipWriter::Entry {
  zip::CentralHeader header;
  bool zip64_local = false;
  // True when more blocks follow the first: CRC and sizes are then unknown when the local header
  // goes out, and it is written a second time.
  bool multi_block = false;
  bool started = false;
  bool ended = false;
  bool encrypted = false;
  std::unique_ptr<EntryCipher> cipher;
};

struct ZipWriter::Job {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<CompressionBlock> block;  // none: the entry ends here
};

ZipWriter::ZipWriter(TStream& output, ZipWriterOptions options)
    : output_(output), options_(std::move(options)) {
  CheckCryptoMethod(options_.crypto_method);
  if (options_.level < 0 || options_.level > 9) options_.level = 4;
  if (options_.password.empty()) options_.crypto_method = cmNone;
  if (options_.crypto_method == cmNone) options_.password.clear();
  unsigned threads = options_.threads ? options_.threads : UsableProcessorCount();
  pool_ = std::make_unique<CompressionPool>(std::max(1u, threads));
  position_ = static_cast<uint64_t>(output_.Position());
}

ZipWriter::~ZipWriter() = default;

uint64_t ZipWriter::FileCount() const {
  return static_cast<uint64_t>(std::count_if(central_.begin(), central_.end(), [](const auto& h) {
    return h.name.empty() || h.name.back() != '/';
  }));
}

void ZipWriter::BeginFile() {
  file_entries_.clear();
}

void ZipWriter::AddEntry(const DirItem& item, TStream* stream) {
  auto entry = std::make_shared<Entry>();
  zip::CentralHeader& h = entry->header;
  h.name = item.name;
  h.dos_time = item.dos_time;
  h.internal_attributes = item.internal_attributes;
  h.external_attributes = item.external_attributes;
  h.flags = zip::NeedsUtf8Flag(item.name) ? zip::kFlagUtf8 : 0;
  // Registered before any reading, so that RollBackFile finds the entry and its name even when
  // QueueData raises halfway.
  file_entries_.push_back(entry);
  names_.insert(item.name);
  if (stream) {
    stream->Seek(0, SeekOrigin::kBeginning);
    QueueData(entry, *stream, stream->Size());
  }
  // The job without a block closes the entry; for a folder or an empty source it is the only one
  // and writes the local header too.
  Submit({entry, nullptr});
}

// Reads the source in blocks and hands them to the pool. Reading stops at the size the source
// had when it was opened; a source whose size changed meanwhile fails with its own code, so
// that the file can be tried again.
void ZipWriter::QueueData(const std::shared_ptr<Entry>& entry_ptr, TStream& stream,
                          int64_t expected) {
  Entry& entry = *entry_ptr;
  entry.zip64_local = NeedsZip64Local(expected);
  FileProgress(entry.header.name, 0, ProgressPhase::ppStart);
  int64_t total = 0;
  std::shared_ptr<CompressionBlock> previous;
  bool first = true;
  while (true) {
    auto block = NewBlock();
    block->level = options_.level;
    size_t want = static_cast<size_t>(std::min<int64_t>(kCompressionBlockSize, expected - total));
    block->input.resize(want);
    size_t got = 0;
    while (got < want) {
      size_t n = stream.Read(block->input.data() + got, want - got);
      if (n == 0) break;
      got += n;
    }
    block->input.resize(got);
    total += static_cast<int64_t>(got);
    block->last = got < want || total >= expected;
    if (previous && options_.level > 0) {
      const auto& in = previous->input;
      size_t dict = std::min(in.size(), kDeflateWindow);
      block->dictionary.assign(in.data() + in.size() - dict, dict);
    }
    if (first) entry.multi_block = !block->last;
    block->whole_entry = first && block->last;
    first = false;
    if (got == 0 && !entry.multi_block) break;  // an empty source has no data at all
    previous = block;
    Submit({entry_ptr, block});
    FileProgress(entry.header.name, expected > 0 ? 100.0 * total / expected : 100.0,
                 ProgressPhase::ppProcess);
    if (block->last) break;
  }
  if (total != expected || stream.Size() != expected)
    throw EZipError(kZipErrorSizeChanged, "Rozmiar pliku zmienił się podczas archiwizacji.");
  FileProgress(entry.header.name, 100.0, ProgressPhase::ppEnd);
}

void ZipWriter::Submit(Job job) {
  if (job.block) pool_->Submit(job.block);
  jobs_.push_back(std::move(job));
  // Bounds the memory held by waiting blocks. With one thread the limit is 4 * 1 + 8 = 12 jobs, so
  // the thirteenth makes the caller wait for the oldest.
  size_t limit = 4 * pool_->Threads() + 8;
  while (jobs_.size() > limit) WriteFront();
}

std::shared_ptr<CompressionBlock> ZipWriter::NewBlock() {
  if (spare_blocks_.empty()) return std::make_shared<CompressionBlock>();
  auto block = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  block->Reuse();
  return block;
}

// A written block goes back to the spares unless someone still holds it (the reader of the
// next block takes its dictionary from it; a worker may not have let go yet).
void ZipWriter::Recycle(std::shared_ptr<CompressionBlock> block) {
  if (block.use_count() == 1 && spare_blocks_.size() < 4 * pool_->Threads() + 8)
    spare_blocks_.push_back(std::move(block));
}

void ZipWriter::WriteFront() {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  Entry& entry = *job.entry;
  if (job.block) {
    try {
      pool_->Wait(*job.block);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
    if (!entry.started) WriteEntryStart(entry, job.block.get());
    WriteBlock(entry, *job.block);
    const auto written = static_cast<int64_t>(job.block->input.size());
    Recycle(std::move(job.block));
    if (on_data_written) on_data_written(written);
  } else {
    if (!entry.started) WriteEntryStart(entry, nullptr);
    WriteEntryEnd(entry);
  }
}

// Settles offset, method and flags before the entry's first byte is written. A single block's CRC
// and sizes are final here; an entry of several blocks goes out with provisional values that
// WriteEntryEnd replaces.
void ZipWriter::WriteEntryStart(Entry& entry, CompressionBlock* first) {
  zip::CentralHeader& h = entry.header;
  h.local_header_offset = position_;
  h.method = options_.level > 0 ? zip::kMethodDeflated : zip::kMethodStored;
  if (!first || (first->input.empty() && !entry.multi_block)) {
    h.method = zip::kMethodStored;
  } else if (!entry.multi_block) {
    // A single block that deflate cannot shrink is stored as it is.
    if (first->level == 0 || first->output.size() >= first->input.size())
      h.method = zip::kMethodStored;
    h.crc32 = first->crc32;
    h.uncompressed_size = first->input.size();
    h.compressed_size = h.method == zip::kMethodStored ? first->input.size() : first->output.size();
  }
  bool has_data = first && !(first->input.empty() && !entry.multi_block);
  entry.encrypted = has_data && options_.crypto_method != cmNone;
  if (entry.encrypted) h.flags |= zip::kFlagEncrypted;
  h.version_needed = zip::kVersionDefault;
  zip::LocalHeader local{h.version_needed,    h.flags,           h.method,
                         h.dos_time,          h.crc32,           h.compressed_size,
                         h.uncompressed_size, entry.zip64_local, h.name};
  auto bytes = zip::EncodeLocalHeader(local);
  WriteOut(bytes.data(), bytes.size());
  entry.started = true;
  // The method word and the enciphered check word go between the header and the data. They move
  // position_ but are not added to compressed_size.
  if (entry.encrypted) {
    uint8_t method[4];
    StoreLE<uint32_t>(method, static_cast<uint32_t>(options_.crypto_method));
    WriteOut(method, sizeof method);
    entry.cipher = std::make_unique<EntryCipher>(options_.crypto_method, options_.password);
    auto check = entry.cipher->EncryptCheckWord(h.dos_time & 0xFFFF);
    WriteOut(check.data(), check.size());
  }
  if (entry.multi_block) {
    h.crc32 = 0;
    h.compressed_size = h.uncompressed_size = 0;
  }
}

void ZipWriter::WriteBlock(Entry& entry, CompressionBlock& block) {
  zip::CentralHeader& h = entry.header;
  ByteBuffer& data = h.method == zip::kMethodStored ? block.input : block.output;
  // Enciphering in place is safe: a block's input serves as the next block's dictionary only
  // in deflated entries, whose stored bytes are the output.
  if (entry.encrypted) RequireCipher(entry.cipher.get()).Encrypt(data.span());
  // Joining two CRCs needs the length of the appended part, so a second block of 7 input bytes
  // passes 7, whatever its compressed size.
  if (entry.multi_block) {
    h.crc32 = static_cast<uint32_t>(
        crc32_combine(h.crc32, block.crc32, static_cast<z_off_t>(block.input.size())));
    h.uncompressed_size += block.input.size();
    h.compressed_size += data.size();
  }
  WriteOut(data.data(), data.size());
}

void ZipWriter::WriteEntryEnd(Entry& entry) {
  zip::CentralHeader& h = entry.header;
  if (entry.multi_block) {
    if (!entry.zip64_local &&
        (h.compressed_size >= zip::kMax32 || h.uncompressed_size >= zip::kMax32))
      throw EArchiveBroken("Błąd wewnętrzny ZIPW02 - pozycja przekroczyła 4 GiB bez ZIP64.");
    // The name and zip64_local are the same as in WriteEntryStart, so the new header has the old
    // one's length and leaves the data after it untouched.
    zip::LocalHeader local{h.version_needed,    h.flags,           h.method,
                           h.dos_time,          h.crc32,           h.compressed_size,
                           h.uncompressed_size, entry.zip64_local, h.name};
    auto bytes = zip::EncodeLocalHeader(local);
    try {
      // Goes to output_ directly, since WriteOut would advance position_ for bytes that only
      // replace others.
      output_.Seek(static_cast<int64_t>(h.local_header_offset), SeekOrigin::kBeginning);
      output_.WriteAll(bytes.data(), bytes.size());
      output_.Seek(static_cast<int64_t>(position_), SeekOrigin::kBeginning);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
  }
  entry.cipher.reset();
  entry.ended = true;
  central_.push_back(h);
}

void ZipWriter::WriteOut(const uint8_t* data, size_t count) {
  try {
    output_.WriteAll(data, count);
  } catch (const std::exception& e) {
    throw EArchiveBroken(e.what());
  }
  position_ += count;
}

// Takes back the entries of a file that failed: the directory forgets them, and what was
// written of them is overwritten by what comes next. An output that cannot be cut shorter (the
// worker's stream to the server) keeps those bytes as unused space instead: going back there
// could leave old bytes after the archive's new end.
void ZipWriter::RollBackFile() {
  if (file_entries_.empty()) return;
  // Jobs of earlier files are queued ahead, so writing until this file's first job turns up saves
  // them. Only its own jobs are then left, and clearing the queue drops nothing else.
  auto is_this_file = [&](const Job& job) {
    return std::find(file_entries_.begin(), file_entries_.end(), job.entry) != file_entries_.end();
  };
  while (!jobs_.empty() && !is_this_file(jobs_.front())) WriteFront();
  for (const Job& job : jobs_) {
    if (!job.block) continue;
    try {
      pool_->Wait(*job.block);
    } catch (...) {  // the file is dropped anyway
    }
  }
  jobs_.clear();
  // If a file has three fragments and two have ended, their headers are the last two in central_,
  // so cutting two from the tail removes exactly those.
  size_t ended = 0;
  for (const auto& e : file_entries_) {
    ended += e->ended;
    names_.erase(e->header.name);
  }
  central_.resize(central_.size() - ended);
  const Entry& first = *file_entries_.front();
  if (first.started && output_.CanShrink()) {
    position_ = first.header.local_header_offset;
    try {
      output_.Seek(static_cast<int64_t>(position_), SeekOrigin::kBeginning);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
  }
  file_entries_.clear();
}

void ZipWriter::FileProgress(const std::string& name, double percent, ProgressPhase phase) {
  if (!on_file_progress) return;
  bool cancel = false;
  on_file_progress(name, percent, phase, cancel);
  CheckCancel(cancel);
}

// The size reported is the directory's offset, so the directory and the end records do not count.
std::string ZipWriter::CommentText(uint64_t directory_offset) const {
  const TVTXComment& c = options_.comment;
  if (!c.enabled) return options_.plain_comment;
  return FormatText(
      "\"starttime=%G\",\"stoptime=%G\",\"workerversion=%S\",\"zipversion=%S\","
      "\"fatalerror=%S\",\"originalpath=%S\",\"computername=%S\",\"filecount=%D\",\"size=%D\"",
      {c.start_time, Now(), c.worker_version, std::string("zlib ") + zlibVersion(), "NOERROR",
       c.original_path, c.computer_name, FileCount(), directory_offset});
}

void ZipWriter::Drain() {
  while (!jobs_.empty()) WriteFront();
}

void ZipWriter::Close() {
  if (closed_) return;
  Drain();
  uint64_t directory_offset = position_;
  std::vector<uint8_t> chunk;
  for (const auto& h : central_) {
    zip::AppendCentralHeader(h, chunk);
    if (chunk.size() >= (1 << 20)) {
      WriteOut(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  WriteOut(chunk.data(), chunk.size());
  zip::EndRecord end{central_.size(), position_ - directory_offset, directory_offset,
                     CommentText(directory_offset)};
  auto tail = zip::EncodeEnd(end, position_);
  WriteOut(tail.data(), tail.size());
  try {
    // Bytes of files that were taken back may lie beyond the end.
    if (output_.Size() > static_cast<int64_t>(position_))
      output_.SetSize(static_cast<int64_t>(position_));
    output_.Flush();
  } catch (const std::exception& e) {
    throw EArchiveBroken(e.what());
  }
  closed_ = true;
}

}  // namespace vtx
