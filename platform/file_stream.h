// File streams over the long-path operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vtx {

// Open modes: access in the low two bits (0 read, 1 write, 2 read-write), sharing bits kept
// for the callers' sake (Linux has no share modes); kCreate creates or truncates.
inline constexpr uint32_t fmOpenRead = 0x0000;
inline constexpr uint32_t fmOpenWrite = 0x0001;
inline constexpr uint32_t fmOpenReadWrite = 0x0002;
inline constexpr uint32_t fmShareDenyNone = 0x0040;
inline constexpr uint32_t fmCreate = 0xFFFF;

enum class SeekOrigin { kBeginning, kCurrent, kEnd };

// The file stream all archive and snapshot code opens files through. Mode fmCreate creates
// the file (failure: EFCreateError "Cannot create file \"%s\". %s"); any other mode opens it
// (failure: EFOpenError "Cannot open file \"%s\". %s").
class TFileStream {
 public:
  TFileStream(const std::string& path, uint32_t mode);
  virtual ~TFileStream() = default;

  size_t Read(void* buffer, size_t count);         // fewer at the end of the file
  size_t Write(const void* buffer, size_t count);  // raises EStreamError on failure
  size_t ReadAt(int64_t offset, void* buffer, size_t count);
  void WriteAt(int64_t offset, const void* buffer, size_t count);
  int64_t Seek(int64_t offset, SeekOrigin origin);
  int64_t Position() const { return position_; }
  int64_t Size() const;
  void SetSize(int64_t size);  // the position moves to the new end
  void Flush();                // fdatasync
  int Handle() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }

 private:
  fs::UniqueFd fd_;
  std::string path_;
  int64_t position_ = 0;
};

// A read-only stream that reads a file through a window of view_granules x 64 KiB with pread
// (a memory map would kill the process with SIGBUS when the file shrinks under it).
// view_granules 0 reads the whole file into memory at open, which Memory() then gives.
class TMappedFileStream {
 public:
  TMappedFileStream(const std::string& path, uint16_t view_granules, uint32_t mode = fmOpenRead);
  size_t Read(void* buffer, size_t count);
  int64_t Seek(int64_t offset, SeekOrigin origin);  // clamped to [0, size]
  int64_t Position() const { return position_; }
  int64_t Size() const { return size_; }
  const uint8_t* Memory() const;    // "Niewłaściwy dostęp do pamięci" unless whole-file
  void Write(const void*, size_t);  // raises "No impl."
  static constexpr int64_t kGranularity = 65536;

 private:
  void LoadWindow(int64_t start, size_t count);
  fs::UniqueFd fd_;
  std::string path_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  uint16_t granules_ = 0;
  std::vector<uint8_t> window_;
  int64_t window_start_ = 0;
};

}  // namespace vtx
