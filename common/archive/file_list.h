// The file list of earlier backups: one record per file, folder and fragment the station's
// archives hold, sorted by name; its serialised form travels in the backup request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class TStream;

// 100-ns units since 1601-01-01 UTC.
using TFileTime = uint64_t;
inline constexpr TFileTime kOneHourFileTime = 36'000'000'000ULL;

struct TFileDescription {
  std::string name;  // stored name with "\\" separators; a folder ends with "\\"
  TFileTime time = 0;
  uint64_t size = 0;  // a fragment: low half its size, high half its CRC-16

  uint32_t SizeLow() const { return static_cast<uint32_t>(size); }
  uint32_t SizeHigh() const { return static_cast<uint32_t>(size >> 32); }
  // Blind: time 0 and size 0, the lower 16 bits of the size's upper half not counted.
  bool IsBlind() const { return time == 0 && (size & ~(0xFFFFULL << 32)) == 0; }
};

TFileDescription MakeFileDescription(std::string name, TFileTime time, uint32_t size_low,
                                     uint32_t size_high);

// Byte-wise comparison after folding only a..z to A..Z; negative, 0 or positive.
int CompareText(std::string_view a, std::string_view b);

// The list's order: plain byte order, since two names differing only in case are two files
// here; negative, 0 or positive.
int CompareListNames(std::string_view a, std::string_view b);

class TFileDescriptionList {
 public:
  TFileDescriptionList() = default;
  virtual ~TFileDescriptionList() = default;

  // Binary search: found, and the index of the equal name or where it would be inserted.
  virtual bool Find(std::string_view name, size_t& index) const;
  // The same answer as Find, starting from a guess (the list is mostly built in name order).
  bool FindWithHint(std::string_view name, size_t& index);

  void Insert(size_t index, const TFileDescription& record);
  TFileDescription Get(size_t index) const;
  const TFileDescription& At(size_t index) const;
  void Put(size_t index, const TFileDescription& record);
  void Delete(size_t index);
  // Adds the record's size to the stored one and keeps the later time.
  void Merge(size_t index, const TFileDescription& record);
  void SetTime(size_t index, TFileTime time);
  void Clear();
  // Replaces the whole content with records already in the list's order, each name once: the
  // way a list built elsewhere in bulk comes in, without a search or a shift per record.
  void AssignSorted(std::vector<TFileDescription> records);

  size_t Count() const { return items_.size(); }
  size_t Capacity() const { return items_.capacity(); }

  void SaveToStream(TStream& stream) const;
  std::vector<uint8_t> SaveToBytes() const;
  // Appends the complete records of the bytes; a cut record ends the load. A list sorted
  // without regard to case, as older lists are, is put into the list's order.
  void LoadFromBuffer(std::span<const uint8_t> bytes);

 private:
  void CheckIndex(size_t index, size_t limit) const;
  void Grow();
  void SortIfOutOfOrder();

  std::vector<TFileDescription> items_;
  // How far the previous hinted lookup's guess missed; it only steers the search.
  int64_t hint_offset_ = 0;
};

// File times from and to the archive's DOS date-times (local time). 0 for an impossible one.
TFileTime DosTimeToFileTime(uint32_t dos_time);
TFileTime UnixToFileTime(int64_t unix_seconds);

// Stored entry name ("home/jan/a.txt") to the list's form ("home\\jan\\a.txt").
std::string ListNameOfEntry(std::string_view entry_name);

// The fragment check value: CRC-16/MODBUS over the bytes, 0 replaced by 0xFFFF.
class Crc16 {
 public:
  void Update(std::span<const uint8_t> bytes);
  uint16_t Value() const { return crc_ == 0 ? 0xFFFF : crc_; }

 private:
  uint16_t crc_ = 0xFFFF;
};

}  // namespace vtx
