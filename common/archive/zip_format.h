// The ZIP records as this system writes and reads them (PKWARE APPNOTE with ZIP64), encoded and
// decoded only here. Every decoder checks each length against the bytes it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/archive/archive_errors.h"

namespace vtx::zip {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
inline constexpr uint32_t kEndSignature = 0x06054B50;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr uint16_t kZip64ExtraTag = 0x0001;

inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kMaxCommentSize = 0xFFFF;

inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagUtf8 = 0x0800;
inline constexpr uint16_t kVersionDefault = 20;
inline constexpr uint16_t kVersionZip64 = 45;
inline constexpr uint16_t kMadeByUnix = 3 << 8;

inline constexpr uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr uint16_t kMax16 = 0xFFFF;
// More entries than this need the ZIP64 end records.
inline constexpr uint64_t kMaxEntries16 = 65534;

// The 6 bytes before an encrypted entry's data: the method in clear, then the check word.
inline constexpr size_t kEncryptionPrefixSize = 6;

struct LocalHeader {
  uint16_t version_needed = kVersionDefault;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dos_time = 0;  // date in the high word, time in the low word
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  bool zip64 = false;  // sizes go into a ZIP64 extra field
  std::string name;
};

// Fixed part of a local header as read, enough to find the entry's data.
struct LocalHeaderFixed {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
};

struct CentralHeader {
  uint16_t version_made_by = kMadeByUnix | kVersionZip64;
  uint16_t version_needed = kVersionDefault;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dos_time = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;
  std::string name;
};

struct EndRecord {
  uint64_t entry_count = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  std::string comment;
};

std::vector<uint8_t> EncodeLocalHeader(const LocalHeader& h);
size_t LocalHeaderLength(const LocalHeader& h);  // bytes EncodeLocalHeader gives

// Appends one central directory record.
void AppendCentralHeader(const CentralHeader& h, std::vector<uint8_t>& out);

// The end records: ZIP64 end record and locator when needed, then the classic end record with
// the comment. directory_end is the offset where these records start.
std::vector<uint8_t> EncodeEnd(const EndRecord& end, uint64_t directory_end);

// Decoders. They raise EVTXInvalidZipFile with the given texts on malformed input.
LocalHeaderFixed DecodeLocalHeaderFixed(std::span<const uint8_t> bytes);

// Decodes the central directory record at the start of bytes; consumed gets its length.
// With name_in_bytes, the name is not copied: h.name stays empty and the view into bytes
// takes its place.
CentralHeader DecodeCentralHeader(std::span<const uint8_t> bytes, size_t& consumed,
                                  std::string_view* name_in_bytes = nullptr);

// Where the classic end record lies in a tail of the file (the tail's last byte is the file's
// last byte), or nothing.
std::optional<size_t> FindEndRecord(std::span<const uint8_t> tail);
struct ClassicEnd {
  uint16_t entries_on_disk = 0, total_entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  uint16_t disk = 0, directory_disk = 0;
  std::string comment;
};
ClassicEnd DecodeClassicEnd(std::span<const uint8_t> bytes);
// The ZIP64 end record's offset from the locator, when the bytes are one.
std::optional<uint64_t> DecodeZip64Locator(std::span<const uint8_t> bytes);
EndRecord DecodeZip64End(std::span<const uint8_t> bytes);

bool NeedsUtf8Flag(const std::string& name);

}  // namespace vtx::zip
