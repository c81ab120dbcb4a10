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
// on sending on its new connection. Only an archive that the server itself asked a station
// for has a record: the protocol has no authentication, so a name in a worker's packet
// proves nothing, and everything else in the station's folder is out of a worker's reach.
class ArchivePieces {
 public:
  struct Record {
    std::string station;
    WrittenRanges written;
    bool damaged = false;                    // a piece of it was refused or could not be written
    int64_t size_limit = kMaxArchiveOffset;  // no piece may end beyond it
  };

  // Starts the record of the station's archive afresh (the server is about to ask for it);
  // the station's earlier job, if its end never came, is over: its archive takes no more data.
  void Begin(const std::string& path, const std::string& station,
             int64_t size_limit = kMaxArchiveOffset);
  // Notes a written piece of an archive that has a record; nothing otherwise.
  void Written(const std::string& path, int64_t offset, int64_t length);
  void MarkDamaged(const std::string& path);
  // The server asked the station for the archive and its job has not ended (names compared
  // without regard to case).
  bool AskedFor(const std::string& path, const std::string& station) const;
  // The size the archive may reach, while the server asks the station for it.
  std::optional<int64_t> SizeLimit(const std::string& path, const std::string& station) const;
  // Forgets the station's archive that has not had a byte yet and answers its path: the
  // station's worker refused its job.
  std::optional<std::string> ForgetUnstarted(const std::string& station);
  // The record of the station's archive, which is forgotten: the job's end claims it once.
  std::optional<Record> Take(const std::string& path, const std::string& station);
  size_t Count() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Record> records_;
};

}  // namespace vtx
