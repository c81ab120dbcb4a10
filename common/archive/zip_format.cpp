/*
 * Converts zip records between structs and little-endian bytes held in memory. Writer appends
 * fields and Reader takes them in order, so the sequence of calls in a function is the layout of
 * its record. Values too large for a classic field go into ZIP64 structures, with the field's
 * maximum left in the classic place as a marker, and the central header decoder resolves those
 * markers. When an archive is opened, FindEndRecord supplies the offset at which DecodeClassicEnd
 * can start.
 */
#include "common/archive/zip_format.h"

#include <algorithm>

#include "base/byte_order.h"
#include "base/errors.h"
#include "common/archive/archive_errors.h"

namespace vtx::zip {
namespace {

// Shifts put the low byte first whatever the machine's byte order: U32(0x11223344) appends 44 33
// 22 11. The vector is borrowed and must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  std::vector<uint8_t>& out_;
};

// Reads fields from a span; any read beyond its end is a damaged archive.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, const char* what) : bytes_(bytes), what_(what) {}
  uint16_t U16() { return LoadLE<uint16_t>(Take(2)); }
  uint32_t U32() { return LoadLE<uint32_t>(Take(4)); }
  uint64_t U64() { return LoadLE<uint64_t>(Take(8)); }
  std::string Text(size_t n) {
    const uint8_t* p = Take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The result is a view into the input, not a copy, so it lasts only as long as the input's
  // storage.
  std::span<const uint8_t> Bytes(size_t n) { return {Take(n), n}; }
  void Skip(size_t n) { Take(n); }
  size_t Offset() const { return offset_; }

 private:
  const uint8_t* Take(size_t n) {
    // offset_ never exceeds the size, so the subtraction cannot wrap, whereas offset_ + n could
    // overflow. The check precedes the move, so a failed read leaves the offset alone.
    if (n > bytes_.size() - offset_) throw EVTXInvalidZipFile(what_);
    const uint8_t* p = bytes_.data() + offset_;
    offset_ += n;
    return p;
  }
  std::span<const uint8_t> bytes_;
  const char* what_;
  size_t offset_ = 0;
};

constexpr const char* kBadCentral = "Uszkodzony katalog centralny archiwum.";
constexpr const char* kBadLocal = "Uszkodzony nagłówek pozycji archiwum.";
constexpr const char* kBadEnd = "Uszkodzony rekord końcowy archiwum.";

// Chooses between the marker and the value; it does not limit the value. With zip64 false the
// value must fit in 32 bits, because the cast drops the higher ones.
uint32_t Clamp32(uint64_t v, bool zip64) {
  return zip64 ? kMax32 : static_cast<uint32_t>(v);
}

}  // namespace

// In UTF-8, bytes of characters outside ASCII have the top bit set, so one such byte is enough:
// "a.txt" gives false, "duży.bin" true.
bool NeedsUtf8Flag(const std::string& name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
}

// Must agree with what EncodeLocalHeader writes. The 20 bytes are a tag and a length of 2 each and
// two sizes of 8 each.
size_t LocalHeaderLength(const LocalHeader& h) {
  return kLocalHeaderSize + h.name.size() + (h.zip64 ? 20 : 0);
}

// The caller's zip64 flag decides the layout, not the sizes. The length therefore does not change
// with the sizes, and a header can be encoded again with other sizes over the same bytes.
std::vector<uint8_t> EncodeLocalHeader(const LocalHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(LocalHeaderLength(h));
  Writer w(out);
  w.U32(kLocalHeaderSignature);
  w.U16(h.zip64 ? kVersionZip64 : h.version_needed);
  w.U16(h.flags);
  w.U16(h.method);
  w.U32(h.dos_time);
  w.U32(h.crc32);
  w.U32(Clamp32(h.compressed_size, h.zip64));
  w.U32(Clamp32(h.uncompressed_size, h.zip64));
  w.U16(static_cast<uint16_t>(h.name.size()));
  w.U16(h.zip64 ? 20 : 0);
  w.Text(h.name);
  if (h.zip64) {
    w.U16(kZip64ExtraTag);
    w.U16(16);
    // The uncompressed size comes first here, the reverse of the order in the fixed part above.
    w.U64(h.uncompressed_size);
    w.U64(h.compressed_size);
  }
  return out;
}

void AppendCentralHeader(const CentralHeader& h, std::vector<uint8_t>& out) {
  // A value equal to kMax32 already counts as big, since in the classic field it would be taken
  // for the marker.
  bool big_usize = h.uncompressed_size >= kMax32;
  bool big_csize = h.compressed_size >= kMax32;
  bool big_offset = h.local_header_offset >= kMax32;
  // Each big value takes 8 bytes. If only the uncompressed size is big, extra is 8 and the header
  // announces 12, which includes the tag and length.
  uint16_t extra = static_cast<uint16_t>((big_usize + big_csize + big_offset) * 8);
  bool zip64 = extra > 0;
  Writer w(out);
  w.U32(kCentralHeaderSignature);
  w.U16(h.version_made_by);
  w.U16(zip64 ? kVersionZip64 : h.version_needed);
  w.U16(h.flags);
  w.U16(h.method);
  w.U32(h.dos_time);
  w.U32(h.crc32);
  w.U32(Clamp32(h.compressed_size, big_csize));
  w.U32(Clamp32(h.uncompressed_size, big_usize));
  w.U16(static_cast<uint16_t>(h.name.size()));
  w.U16(zip64 ? static_cast<uint16_t>(extra + 4) : 0);
  w.U16(0);  // comment
  w.U16(0);  // disk
  w.U16(h.internal_attributes);
  w.U32(h.external_attributes);
  w.U32(Clamp32(h.local_header_offset, big_offset));
  w.Text(h.name);
  if (zip64) {
    w.U16(kZip64ExtraTag);
    w.U16(extra);
    // Only the marked values are written, in this fixed order; ApplyZip64Extra reads them back by
    // the same rule.
    if (big_usize) w.U64(h.uncompressed_size);
    if (big_csize) w.U64(h.compressed_size);
    if (big_offset) w.U64(h.local_header_offset);
  }
}

// directory_end is the archive offset at which the returned bytes will be placed. It is needed
// only for the locator, which has to point at the ZIP64 record.
std::vector<uint8_t> EncodeEnd(const EndRecord& end, uint64_t directory_end) {
  std::vector<uint8_t> out;
  Writer w(out);
  // One value over its limit is enough: the ZIP64 record then carries all of them, and the classic
  // count, size and offset are all set to their maximum.
  bool zip64 = end.entry_count > kMaxEntries16 || end.directory_size >= kMax32 ||
               end.directory_offset >= kMax32;
  if (zip64) {
    w.U32(kZip64EndSignature);
    // The record's size field leaves out the signature and itself, 4 + 8 = 12 bytes.
    w.U64(kZip64EndSize - 12);
    w.U16(kMadeByUnix | kVersionZip64);
    w.U16(kVersionZip64);
    w.U32(0);
    w.U32(0);
    w.U64(end.entry_count);
    w.U64(end.entry_count);
    w.U64(end.directory_size);
    w.U64(end.directory_offset);
    w.U32(kZip64LocatorSignature);
    w.U32(0);
    // The ZIP64 record is the first thing in this block, so it starts exactly at directory_end.
    w.U64(directory_end);
    w.U32(1);
  }
  uint16_t count16 = zip64 ? kMax16 : static_cast<uint16_t>(end.entry_count);
  w.U32(kEndSignature);
  w.U16(0);
  w.U16(0);
  w.U16(count16);
  w.U16(count16);
  w.U32(Clamp32(end.directory_size, zip64));
  w.U32(Clamp32(end.directory_offset, zip64));
  // Cut before the length is taken, so that the length field and the text agree.
  std::string comment = end.comment.substr(0, kMaxCommentSize);
  w.U16(static_cast<uint16_t>(comment.size()));
  w.Text(comment);
  return out;
}

LocalHeaderFixed DecodeLocalHeaderFixed(std::span<const uint8_t> bytes) {
  Reader r(bytes, kBadLocal);
  if (r.U32() != kLocalHeaderSignature) throw EVTXInvalidZipFile(kBadLocal);
  LocalHeaderFixed h;
  r.Skip(2);
  h.flags = r.U16();
  h.method = r.U16();
  // Time, checksum and the two sizes, 4 bytes each. The name and extra lengths behind them tell
  // how far the entry's data lies from the fixed part.
  r.Skip(16);
  h.name_length = r.U16();
  h.extra_length = r.U16();
  return h;
}

namespace {

// Fills the fields that the classic record marks as 0xFFFFFFFF from the ZIP64 extra field.
void ApplyZip64Extra(std::span<const uint8_t> extra, CentralHeader& h) {
  bool want_usize = h.uncompressed_size == kMax32;
  bool want_csize = h.compressed_size == kMax32;
  bool want_offset = h.local_header_offset == kMax32;
  // With no marker the extra field is not even parsed, so damage inside it does not matter for
  // such an entry.
  if (!want_usize && !want_csize && !want_offset) return;
  Reader r(extra, kBadCentral);
  // Other fields are stepped over by their length. Fewer than 4 bytes at the end cannot hold a tag
  // and length and end the search.
  while (r.Offset() + 4 <= extra.size()) {
    uint16_t tag = r.U16();
    uint16_t length = r.U16();
    std::span<const uint8_t> field = r.Bytes(length);
    if (tag != kZip64ExtraTag) continue;
    Reader f(field, kBadCentral);
    // The values carry no labels, so only the marked ones may be taken: reading one that is absent
    // would shift those after it. A field too short for them throws.
    if (want_usize) h.uncompressed_size = f.U64();
    if (want_csize) h.compressed_size = f.U64();
    if (want_offset) h.local_header_offset = f.U64();
    return;
  }
  // A marker was found but no ZIP64 field explains it, so the real value is unknown.
  throw EVTXInvalidZipFile(kBadCentral);
}

}  // namespace

// The input may run on past this header; consumed tells where the next one starts and is set only
// on success. When name_in_bytes is given, it receives a view into the input and h.name stays
// empty, which spares a copy but ties the name to the input's storage.
CentralHeader DecodeCentralHeader(std::span<const uint8_t> bytes, size_t& consumed,
                                  std::string_view* name_in_bytes) {
  Reader r(bytes, kBadCentral);
  if (r.U32() != kCentralHeaderSignature) throw EVTXInvalidZipFile(kBadCentral);
  CentralHeader h;
  h.version_made_by = r.U16();
  h.version_needed = r.U16();
  h.flags = r.U16();
  h.method = r.U16();
  h.dos_time = r.U32();
  h.crc32 = r.U32();
  h.compressed_size = r.U32();
  h.uncompressed_size = r.U32();
  uint16_t name_length = r.U16();
  uint16_t extra_length = r.U16();
  uint16_t comment_length = r.U16();
  r.Skip(2);  // disk
  h.internal_attributes = r.U16();
  h.external_attributes = r.U32();
  h.local_header_offset = r.U32();
  std::span<const uint8_t> name = r.Bytes(name_length);
  if (name_in_bytes)
    *name_in_bytes = {reinterpret_cast<const char*>(name.data()), name.size()};
  else
    h.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  ApplyZip64Extra(r.Bytes(extra_length), h);
  r.Skip(comment_length);
  consumed = r.Offset();
  return h;
}

// Searches backwards for a record whose comment ends exactly at the end of the tail, so a
// signature that merely occurs inside a comment is normally passed over. If none fits exactly, the
// match nearest the end whose comment stays within the tail is taken, which allows extra bytes
// after the archive.
std::optional<size_t> FindEndRecord(std::span<const uint8_t> tail) {
  if (tail.size() < kEndSize) return std::nullopt;
  std::optional<size_t> fallback;
  // Starts at the last offset where a whole record fits. With a tail of exactly kEndSize bytes,
  // offset 0 is the only one tried.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (LoadLE<uint32_t>(tail.data() + i) != kEndSignature) continue;
    size_t comment = LoadLE<uint16_t>(tail.data() + i + 20);
    if (i + kEndSize + comment == tail.size()) return i;
    if (!fallback && i + kEndSize + comment <= tail.size()) fallback = i;
  }
  return fallback;
}

ClassicEnd DecodeClassicEnd(std::span<const uint8_t> bytes) {
  Reader r(bytes, kBadEnd);
  if (r.U32() != kEndSignature) throw EVTXInvalidZipFile(kBadEnd);
  ClassicEnd e;
  e.disk = r.U16();
  e.directory_disk = r.U16();
  e.entries_on_disk = r.U16();
  e.total_entries = r.U16();
  e.directory_size = r.U32();
  e.directory_offset = r.U32();
  uint16_t comment_length = r.U16();
  // A comment length that runs past the input throws, so the input must reach to the end of the
  // comment.
  e.comment = r.Text(comment_length);
  return e;
}

// No locator means an archive without ZIP64 records, so the answer is empty instead of an error.
// The offset follows a signature and a disk number of 4 bytes each.
std::optional<uint64_t> DecodeZip64Locator(std::span<const uint8_t> bytes) {
  if (bytes.size() < kZip64LocatorSize || LoadLE<uint32_t>(bytes.data()) != kZip64LocatorSignature)
    return std::nullopt;
  return LoadLE<uint64_t>(bytes.data() + 8);
}

EndRecord DecodeZip64End(std::span<const uint8_t> bytes) {
  Reader r(bytes, kBadEnd);
  if (r.U32() != kZip64EndSignature) throw EVTXInvalidZipFile(kBadEnd);
  // Passes over the record's own size, two version fields and two disk numbers. The comment is not
  // part of this record and is left empty in the result.
  r.Skip(8 + 2 + 2 + 4 + 4);
  EndRecord e;
  r.Skip(8);  // entries on this disk
  e.entry_count = r.U64();
  e.directory_size = r.U64();
  e.directory_offset = r.U64();
  return e;
}

}  // namespace vtx::zip
