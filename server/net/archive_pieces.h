// What the server wrote of each archive that a worker is sending. The worker's archive writer
// sends bytes in any order and goes back to complete headers, so neither the last piece nor
// the highest offset tells whether the file is whole; the written ranges do. An archive with a
// byte that was never written (a piece lost with a broken connection, a refused piece) is not
// a complete archive, whatever its signatures say.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vtx {

// The largest offset a piece may end at: far above any archive of a workstation, far below
// what would overflow a file offset.
inline constexpr int64_t kMaxArchiveOffset = int64_t{1} << 40;  // 1 TiB

// Ranges of bytes written into one file, merged.
class WrittenRanges {
 public:
  void Add(int64_t offset, int64_t length);
  // The first byte in [0, size) that no range covers; nothing when all are covered.
  std::optional<int64_t> FirstGap(int64_t size) const;
  size_t RangeCount() const { return ranges_.size(); }

 private:
  std::map<int64_t, int64_t> ranges_;  // start -> end (exclusive)
};

// What one archive got; shared by the connection threads, as a worker that reconnects goes
// on sending on its new connection.
class ArchivePieces {
 public:
  struct Record {
    std::string station;
    WrittenRanges written;
    bool damaged = false;  // a piece of it was refused or could not be written
  };

  // Starts the record of the station's archive afresh (the server is about to ask for it).
  void Begin(const std::string& path, const std::string& station);
  // Notes a written piece; starts a record for an archive not known yet.
  void Written(const std::string& path, const std::string& station, int64_t offset, int64_t length);
  void MarkDamaged(const std::string& path, const std::string& station);
  // The archive is known as one of this station's (names compared without regard to case).
  bool KnownFor(const std::string& path, const std::string& station) const;
  // The record, which is forgotten.
  std::optional<Record> Take(const std::string& path);
  size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Record> records_;
};

}  // namespace vtx
