/*
 * Keeps file records in a vector sorted by name in byte order, so that lookups are binary
 * searches, and converts the list to and from its serialised form. Callers look a name up with
 * Find or FindWithHint and hand the resulting index to Insert, Put or Merge; Insert does not check
 * that the index suits the name, so the order depends on this sequence. Loading appends records
 * and restores the order at the end. The remaining functions convert DOS and Unix times to file
 * times, turn entry names into list names, and compute the CRC-16 of fragments.
 */
#include "common/archive/file_list.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "common/stream.h"

namespace vtx {
namespace {

constexpr const char* kOutOfRange = "Wartosc spoza zakresu";
// From 1601 to 1970 there are 369 years with 89 leap days: 134774 days of 86400 seconds.
constexpr int64_t kUnixEpochIn1601Seconds = 11'644'473'600LL;

// Independent of the locale; bytes of UTF-8 letters beyond ASCII pass unchanged.
inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

TFileDescription MakeFileDescription(std::string name, TFileTime time, uint32_t size_low,
                                     uint32_t size_high) {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 0x1234 and
  // low 100000 give 0x1234000186A0.
  return {std::move(name), time, (static_cast<uint64_t>(size_high) << 32) | size_low};
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text comes first: "a" before "a.txt".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareListNames(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool TFileDescriptionList::Find(std::string_view name, size_t& index) const {
  // Names below `low` sort before the wanted one and names from `high` on sort after it. On a miss
  // both meet at the insertion place, which is 0 for an empty list.
  size_t low = 0, high = items_.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int c = CompareListNames(items_[mid].name, name);
    if (c == 0) {
      index = mid;
      return true;
    }
    if (c < 0)
      low = mid + 1;
    else
      high = mid;
  }
  index = low;
  return false;
}

bool TFileDescriptionList::FindWithHint(std::string_view name, size_t& index) {
  size_t guess = index;
  // Building in name order ends here: one comparison with the last name shows that the new one
  // belongs at the end.
  if (guess == items_.size() &&
      (items_.empty() || CompareListNames(items_.back().name, name) < 0)) {
    index = items_.size();
    return false;
  }
  // Assumes this guess is off by as much as the last one. If guess 10 was found at 7, the offset
  // is 3 and guess 11 probes index 8. Signed, because the result can fall below 0.
  int64_t probe = static_cast<int64_t>(guess) - hint_offset_;
  if (probe >= 0 && probe < static_cast<int64_t>(items_.size()) &&
      CompareListNames(items_[static_cast<size_t>(probe)].name, name) == 0) {
    index = static_cast<size_t>(probe);
    return true;
  }
  bool found = Find(name, index);
  // Learnt after a full search only, whether or not the name was found.
  hint_offset_ = static_cast<int64_t>(guess) - static_cast<int64_t>(index);
  return found;
}

void TFileDescriptionList::CheckIndex(size_t index, size_t limit) const {
  // `limit` is exclusive; Insert passes the size plus one, so that an index at the end is allowed.
  if (index >= limit) throw EVTXBase(kOutOfRange);
}

// Growth in the steps the list has always used, so that memory use stays predictable.
void TFileDescriptionList::Grow() {
  size_t capacity = items_.capacity();
  if (items_.size() < capacity) return;
  // From an empty list the capacity goes 4, 8, 12, then 28, 44, 60, 76, and from there by a
  // quarter: 76 + 19 = 95.
  size_t step = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
  items_.reserve(capacity + step);
}

void TFileDescriptionList::Insert(size_t index, const TFileDescription& record) {
  CheckIndex(index, items_.size() + 1);
  // Makes room first, so that the vector's insert does not reallocate by its own growth factor.
  // `record` must not refer into this list, as the items may move here.
  Grow();
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), record);
}

TFileDescription TFileDescriptionList::Get(size_t index) const {
  return At(index);
}

const TFileDescription& TFileDescriptionList::At(size_t index) const {
  CheckIndex(index, items_.size());
  return items_[index];
}

void TFileDescriptionList::Put(size_t index, const TFileDescription& record) {
  CheckIndex(index, items_.size());
  items_[index] = record;
}

void TFileDescriptionList::Delete(size_t index) {
  CheckIndex(index, items_.size());
  items_.erase(items_.begin() + static_cast<ptrdiff_t>(index));
}

void TFileDescriptionList::Merge(size_t index, const TFileDescription& record) {
  CheckIndex(index, items_.size());
  items_[index].size += record.size;
  items_[index].time = std::max(items_[index].time, record.time);
}

void TFileDescriptionList::SetTime(size_t index, TFileTime time) {
  CheckIndex(index, items_.size());
  items_[index].time = time;
}

void TFileDescriptionList::Clear() {
  items_.clear();
  // clear() alone would keep the capacity; this asks for the memory back.
  items_.shrink_to_fit();
}

void TFileDescriptionList::AssignSorted(std::vector<TFileDescription> records) {
  // The order is not verified: with unsorted records Find could miss names that are present.
  items_ = std::move(records);
}

namespace {

// Each record: the name's length, the name, the time and the size, each 64-bit value low
// half first.
constexpr size_t kRecordFixedBytes = 4 + 8 + 8;

}  // namespace

std::vector<uint8_t> TFileDescriptionList::SaveToBytes() const {
  // Summed first so that the output is allocated once and filled through a plain pointer. A record
  // named "a.txt" takes 20 + 5 = 25 bytes.
  size_t total = 0;
  for (const auto& r : items_) total += kRecordFixedBytes + r.name.size();
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  for (const auto& r : items_) {
    StoreLE<uint32_t>(p, static_cast<uint32_t>(r.name.size()));
    if (!r.name.empty()) std::memcpy(p + 4, r.name.data(), r.name.size());
    p += 4 + r.name.size();
    StoreLE<uint64_t>(p, r.time);
    StoreLE<uint64_t>(p + 8, r.size);
    p += 16;
  }
  return out;
}

void TFileDescriptionList::SaveToStream(TStream& stream) const {
  stream.WriteAll(SaveToBytes());
}

namespace {

// The length of the complete record at `at`, or 0 when the bytes end inside it or its length
// is negative (as damaged as one that runs past the end): the load stops there.
size_t RecordLength(std::span<const uint8_t> bytes, size_t at) {
  // `at` never passes the end, so the subtraction cannot wrap. An empty name still gives a length
  // of 20, so 0 can only mean stop.
  if (bytes.size() - at < 4) return 0;
  int32_t n = static_cast<int32_t>(LoadLE<uint32_t>(bytes.data() + at));
  if (n < 0 || bytes.size() - at - 4 < static_cast<size_t>(n) + 16) return 0;
  return kRecordFixedBytes + static_cast<size_t>(n);
}

}  // namespace

void TFileDescriptionList::LoadFromBuffer(std::span<const uint8_t> bytes) {
  size_t complete = 0;
  // The first pass only counts complete records; the second can then read without bounds checks
  // and without reallocating.
  for (size_t at = 0, length; (length = RecordLength(bytes, at)) > 0; at += length) ++complete;
  items_.reserve(items_.size() + complete);
  size_t at = 0;
  for (size_t i = 0; i < complete; ++i) {
    const uint8_t* p = bytes.data() + at + 4;
    size_t n = LoadLE<uint32_t>(bytes.data() + at);
    TFileDescription& r = items_.emplace_back();
    r.name.assign(reinterpret_cast<const char*>(p), n);
    r.time = LoadLE<uint64_t>(p + n);
    r.size = LoadLE<uint64_t>(p + n + 8);
    at += kRecordFixedBytes + n;
  }
  SortIfOutOfOrder();
}

// Lists built before names were told apart by case come in case-folded order; the binary
// search needs them in byte order. Such a list holds no two names equal but for case, so
// sorting keeps every record.
void TFileDescriptionList::SortIfOutOfOrder() {
  auto by_name = [](const TFileDescription& a, const TFileDescription& b) {
    return CompareListNames(a.name, b.name) < 0;
  };
  // The linear check spares an ordered list the sort. Records with equal names keep their relative
  // order.
  if (!std::is_sorted(items_.begin(), items_.end(), by_name))
    std::stable_sort(items_.begin(), items_.end(), by_name);
}

TFileTime UnixToFileTime(int64_t unix_seconds) {
  // Times before 1601 have no unsigned file time and become 0. Unix time 0 becomes
  // 116444736000000000.
  if (unix_seconds < -kUnixEpochIn1601Seconds) return 0;
  return static_cast<TFileTime>(unix_seconds + kUnixEpochIn1601Seconds) * 10'000'000ULL;
}

TFileTime DosTimeToFileTime(uint32_t dos_time) {
  if (dos_time == 0) return 0;
  int64_t unix_seconds = DosTimeToUnix(dos_time);
  // DOS dates begin in 1980, so a negative Unix time can only mark a date that could not be
  // converted.
  return unix_seconds < 0 ? 0 : UnixToFileTime(unix_seconds);
}

std::string ListNameOfEntry(std::string_view entry_name) {
  std::string out(entry_name);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

void Crc16::Update(std::span<const uint8_t> bytes) {
  // Built at compile time. 0xA001 is the polynomial 0x8005 with its bits reversed, matching the
  // shift to the right.
  static constexpr auto kTable = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i);
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                        : static_cast<uint16_t>(crc >> 1);
      table[i] = crc;
    }
    return table;
  }();
  // Continues from the stored state, so splitting the bytes over several calls gives the same
  // value as one call.
  uint16_t crc = crc_;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  crc_ = crc;
}

}  // namespace vtx
