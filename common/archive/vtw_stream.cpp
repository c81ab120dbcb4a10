/*
 * Presents one file, or one fragment of a large one, to the archive writer as a read-only stream
 * whose positions start at 0. A constructor first obtains the source, by a normal open, through a
 * snapshot or from the caller, and cuts it afterwards because the cut needs the source's size. The
 * selected fragment and the truncated flag then decide what Size, Read and Seek answer, while the
 * position itself lives in the source.
 */
#include "common/archive/vtw_stream.h"

#include <cerrno>
#include <optional>

#include "common/archive/archive_errors.h"
#include "common/archive/buffered_file_stream.h"

namespace vtx {
namespace {

// The name, or a folder on the way to it, is not there. Error 0 of a forced snapshot is neither
// code, so that case can go on to the snapshot.
bool SourceVanished(int error) {
  return error == ENOENT || error == ENOTDIR;
}

}  // namespace

TVTWStream::TVTWStream(std::string file_name, const Options& options)
    : file_name_(std::move(file_name)), chunk_size_(options.chunk_size) {
  OpenSource(options);
  ComputeFragments(options.threshold);
}

TVTWStream::TVTWStream(std::string file_name, std::unique_ptr<TStream> source, int64_t chunk_size,
                       int64_t threshold)
    : file_name_(std::move(file_name)), source_(std::move(source)), chunk_size_(chunk_size) {
  ComputeFragments(threshold);
}

// Hands the open error back as a value so that OpenSource can weigh it and throw it later;
// exceptions of other types pass through.
std::optional<EFOpenError> TVTWStream::OpenNormally(uint32_t share_mode) {
  try {
    source_ = std::make_unique<BufferedFileStream>(file_name_, fmOpenRead | share_mode);
    return std::nullopt;
  } catch (const EFOpenError& e) {
    return e;
  }
}

void TVTWStream::OpenSource(const Options& options) {
  // A forced snapshot is refused as the normal open would have been: the same error decides.
  std::optional<EFOpenError> refused =
      options.force_snapshot ? EFOpenError(0, "Force OFM") : OpenNormally(options.share_mode);
  if (!refused) return;
  // A file that is gone is gone: a snapshot would not find it either.
  if (!options.open_locked || !options.snapshots || SourceVanished(refused->Error()))
    throw *refused;
  source_ = options.snapshots->OpenSnapshot(file_name_, kSnapshotRetries, kSnapshotWaitSeconds,
                                            options.force_snapshot);
  through_snapshot_ = true;
}

void TVTWStream::ComputeFragments(int64_t threshold) {
  int64_t size = source_->Size();
  if (chunk_size_ > 0 && threshold > 0 && size > threshold) {
    // The remainder gets a fragment even when it is empty: 250 bytes in chunks of 100 give 3
    // fragments with 50 in the last, 200 bytes give 3 with 0.
    fragment_count_ = size / chunk_size_ + 1;
    last_fragment_size_ = size % chunk_size_;
  } else {
    fragment_count_ = 1;
    last_fragment_size_ = size;
  }
  current_ = 1;
}

// Fragments count from 1. The source is not moved, so a Seek to the beginning has to follow before
// the fragment is read. Selecting also undoes SetSize(0).
void TVTWStream::SelectFragment(int64_t n) {
  if (n < 1 || n > fragment_count_)
    throw EVTWStream("Niepoprawny numer fragmentu pliku: " + std::to_string(n));
  current_ = n;
  truncated_ = false;
}

size_t TVTWStream::Read(void* buffer, size_t count) {
  if (truncated_) return 0;
  try {
    if (fragment_count_ > 1) {
      int64_t fragment_end = FragmentStart() + Size();
      // Both positions are absolute in the source. With chunks of 100, fragment 2 of 3 ends at
      // 200, so at source position 190 a request for 64 bytes is cut to 10.
      int64_t left = fragment_end - source_->Position();
      if (left <= 0) return 0;
      if (static_cast<int64_t>(count) > left) count = static_cast<size_t>(left);
    }
    return source_->Read(buffer, count);
  } catch (const std::exception& e) {
    throw EZipError(kZipErrorRead, e.what());
  }
}

size_t TVTWStream::Write(const void*, size_t) {
  throw EVTWStream("Nie można zapisać pliku. Funkcja nie jest obsługiwana.");
}

int64_t TVTWStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t start = FragmentStart();
  int64_t absolute;
  switch (origin) {
    case SeekOrigin::kBeginning:
      absolute = source_->Seek(start + offset, SeekOrigin::kBeginning);
      break;
    case SeekOrigin::kCurrent:
      absolute = source_->Seek(offset, SeekOrigin::kCurrent);
      break;
    case SeekOrigin::kEnd:
    default:
      // A cut source measures from the fragment's own end: -10 in fragment 2 with chunks of 100
      // seeks to 100 + 100 - 10 = 190 and returns 90.
      absolute = fragment_count_ > 1
                     ? source_->Seek(start + Size() + offset, SeekOrigin::kBeginning)
                     : source_->Seek(offset, SeekOrigin::kEnd);
      break;
  }
  return absolute - start;
}

int64_t TVTWStream::Size() {
  if (truncated_) return 0;
  if (fragment_count_ == 1) return source_->Size();
  return current_ == fragment_count_ ? last_fragment_size_ : chunk_size_;
}

void TVTWStream::SetSize(int64_t size) {
  if (size != 0)
    throw EVTWStream("Nie można ustawić rozmiaru pliku. Powód: Funkcja nie jest obsługiwana.");
  // The source keeps its bytes; the flag alone makes Size and Read answer 0.
  truncated_ = true;
}

}  // namespace vtx
