#include "common/archive/zip_reader.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/byte_order.h"
#include "common/archive/archive_errors.h"
#include "common/archive/buffered_file_stream.h"
#include "common/archive/deflate_engine.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_format.h"

namespace vtx {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr const char* kNoEnd = "Brak rekordu końcowego archiwum ZIP.";
constexpr const char* kBadDirectory = "Uszkodzony katalog centralny archiwum.";
constexpr const char* kBadEntry = "Uszkodzona pozycja archiwum: ";

[[noreturn]] void DataError(const ZipEntry& entry, const std::string& what) {
  throw EZipDataError(std::string(kBadEntry) + entry.name + " (" + what + ").");
}

// Inflates raw deflate data, never producing more than the entry declares; answers true when
// the stream ended.
bool FeedInflater(RawInflater& inflater, const ZipEntry& entry, const uint8_t* data, size_t count,
                  TStream& target, uint64_t& produced, uint32_t& crc) {
  inflater.Feed(std::span(data, count));
  while (true) {
    RawInflater::Step step = inflater.Next();
    if (step.damaged) DataError(entry, "dane skompresowane");
    produced += step.output.size();
    // Tested before the write: with 100 bytes declared, a step that brings the total to 101 raises
    // and its output never reaches target.
    if (produced > entry.uncompressed_size) DataError(entry, "rozmiar");
    crc = Crc32(crc, step.output);
    target.WriteAll(step.output.data(), step.output.size());
    if (step.ended) return true;
    // No output and no end means the input is used up, and the caller feeds the next chunk. The
    // end is tested first, as the last step may bring no output.
    if (step.output.empty()) return false;
  }
}

}  // namespace

bool ZipEntry::IsBlind() const {
  // With the time 0, a size of 0x1200000005 needs the attribute word 0x12, and a nonzero size
  // below 4 GiB needs 0. An empty entry passes with any word.
  return dos_time == 0 &&
         (uncompressed_size == 0 || internal_attributes == ((uncompressed_size >> 32) & 0xFFFF));
}

int64_t ZipEntry::FragmentNumber() const {
  // Ten characters are the least, as in "x/00000012". The length is tested first because size() -
  // 9 would wrap on a shorter name.
  if (name.size() < 10 || name[name.size() - 9] != '/') return 0;
  int64_t n = 0;
  for (size_t i = name.size() - 8; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

std::string ZipEntry::FileName() const {
  return FragmentNumber() > 0 ? name.substr(0, name.size() - 9) : name;
}

uint32_t ZipEntry::UnixMode() const {
  // Host 3 in the upper byte is Unix, where the upper half of the external attributes holds the
  // file mode. The mask drops the file type: 0100644 gives 0644.
  if ((version_made_by >> 8) != 3) return 0;
  return (external_attributes >> 16) & 07777;
}

ZipReader::ZipReader(std::unique_ptr<TStream> archive) : archive_(std::move(archive)) {
  size_ = archive_->Size();
  ReadDirectory();
}

ZipReader::ZipReader(std::unique_ptr<TStream> archive, const DirectoryVisitor& visit)
    : archive_(std::move(archive)) {
  size_ = archive_->Size();
  DecodeDirectory(visit, false);
}

// Defined here because the header only declares RawInflater, and unique_ptr needs the full type to
// delete it.
ZipReader::~ZipReader() = default;

std::unique_ptr<ZipReader> ZipReader::OpenFile(const std::string& path) {
  return std::make_unique<ZipReader>(
      std::make_unique<BufferedFileStream>(path, fmOpenRead | fmShareDenyNone));
}

void ZipReader::WalkDirectory(const std::string& path, const DirectoryVisitor& visit) {
  ZipReader walk(std::make_unique<BufferedFileStream>(path, fmOpenRead | fmShareDenyNone), visit);
}

void ZipReader::ReadAt(uint64_t offset, void* buffer, size_t count) {
  // Written as a subtraction because offset + count could wrap. With size 100 and offset 90, a
  // count of 20 exceeds the 10 bytes left and raises.
  if (offset > static_cast<uint64_t>(size_) || count > static_cast<uint64_t>(size_) - offset)
    throw EVTXInvalidZipFile(kBadDirectory);
  archive_->Seek(static_cast<int64_t>(offset), SeekOrigin::kBeginning);
  try {
    archive_->ReadExact(buffer, count);
  } catch (const EStreamError&) {
    throw EVTXInvalidZipFile(kBadDirectory);
  }
}

void ZipReader::ReadDirectory() {
  DecodeDirectory(
      [this](const ZipEntry& entry, std::string_view name) {
        // The name is a view into DecodeDirectory's buffer, which is gone when that returns, so it
        // is copied here.
        entries_.push_back(entry);
        entries_.back().name.assign(name);
      },
      true);
}

void ZipReader::DecodeDirectory(const DirectoryVisitor& visit, bool keep_entries) {
  if (size_ < static_cast<int64_t>(zip::kEndSize)) throw EVTXInvalidZipFile(kNoEnd);
  // At most 65577 bytes: the longest comment (65535), the end record (22) and the ZIP64 locator
  // (20) just before it. A shorter file is read whole.
  size_t tail_size = static_cast<size_t>(
      std::min<int64_t>(size_, zip::kEndSize + zip::kMaxCommentSize + zip::kZip64LocatorSize));
  uint64_t tail_start = static_cast<uint64_t>(size_) - tail_size;
  std::vector<uint8_t> tail(tail_size);
  ReadAt(tail_start, tail.data(), tail.size());
  auto at = zip::FindEndRecord(tail);
  if (!at) throw EVTXInvalidZipFile(kNoEnd);
  uint64_t end_offset = tail_start + *at;
  zip::ClassicEnd classic = zip::DecodeClassicEnd(std::span(tail).subspan(*at));
  comment_ = classic.comment;
  zip::EndRecord end{classic.total_entries, classic.directory_size, classic.directory_offset, {}};
  if (*at >= zip::kZip64LocatorSize) {
    auto locator = zip::DecodeZip64Locator(
        std::span(tail).subspan(*at - zip::kZip64LocatorSize, zip::kZip64LocatorSize));
    if (locator) {
      uint64_t record = *locator;
      if (record > end_offset || end_offset - record < zip::kZip64EndSize)
        throw EVTXInvalidZipFile(kBadDirectory);
      std::vector<uint8_t> bytes(zip::kZip64EndSize);
      ReadAt(record, bytes.data(), bytes.size());
      // Count, size and offset now come from the ZIP64 record, while the comment stays the classic
      // one. The directory must then end before this record, hence the new end_offset.
      end = zip::DecodeZip64End(bytes);
      end_offset = record;
    }
  }
  // These tests come before memory is sized by the values. At 46 bytes or more a record, a
  // directory of 100 bytes holds two entries at most, so a count of 3 raises.
  if (end.directory_offset > end_offset || end.directory_size > end_offset - end.directory_offset ||
      end.entry_count > end.directory_size / zip::kCentralHeaderSize)
    throw EVTXInvalidZipFile(kBadDirectory);
  directory_offset_ = end.directory_offset;
  std::vector<uint8_t> directory(static_cast<size_t>(end.directory_size));
  ReadAt(end.directory_offset, directory.data(), directory.size());
  if (keep_entries) entries_.reserve(static_cast<size_t>(end.entry_count));
  size_t offset = 0;
  for (uint64_t i = 0; i < end.entry_count; ++i) {
    size_t consumed = 0;
    std::string_view name;
    zip::CentralHeader h =
        zip::DecodeCentralHeader(std::span(directory).subspan(offset), consumed, &name);
    offset += consumed;
    if (h.local_header_offset >= end.directory_offset) throw EVTXInvalidZipFile(kBadDirectory);
    // The fields go by position and must follow the order of ZipEntry's members. The first, the
    // name, stays empty and travels as the view.
    visit({{},
           h.version_made_by,
           h.flags,
           h.method,
           h.dos_time,
           h.crc32,
           h.compressed_size,
           h.uncompressed_size,
           h.local_header_offset,
           h.internal_attributes,
           h.external_attributes},
          name);
  }
}

// The local name and extra lengths may differ from the central ones, so the local header is read.
// With the header at 0, a 5-byte name and no extra field, the result is 35. For an encrypted entry
// it points at the prefix, not yet at the data.
uint64_t ZipReader::DataStart(const ZipEntry& entry) {
  std::array<uint8_t, zip::kLocalHeaderSize> fixed{};
  ReadAt(entry.local_header_offset, fixed.data(), fixed.size());
  zip::LocalHeaderFixed local = zip::DecodeLocalHeaderFixed(fixed);
  uint64_t start =
      entry.local_header_offset + zip::kLocalHeaderSize + local.name_length + local.extra_length;
  uint64_t prefix = entry.IsEncrypted() ? zip::kEncryptionPrefixSize : 0;
  uint64_t limit = directory_offset_;
  // compressed_size leaves out the encryption prefix, which is therefore counted apart. Each value
  // is compared before it is subtracted, so the unsigned differences cannot wrap.
  if (start > limit || prefix > limit - start || entry.compressed_size > limit - start - prefix)
    DataError(entry, "położenie danych");
  return start;
}

std::unique_ptr<EntryCipher> ZipReader::OpenCipher(const ZipEntry& entry, uint64_t start,
                                                   const PasswordSource& passwords,
                                                   std::string& password) {
  std::array<uint8_t, zip::kEncryptionPrefixSize> prefix{};
  ReadAt(start, prefix.data(), prefix.size());
  int32_t method = static_cast<int32_t>(LoadLE<uint32_t>(prefix.data()));
  CheckCryptoMethod(method);
  // Each password gets a new cipher, because the check moves the old one on. An empty source ends
  // in EZipNoPassword at once.
  while (passwords && passwords(entry, password)) {
    auto cipher = std::make_unique<EntryCipher>(method, password);
    // The check word is the cipher's first two bytes: deciphering it also moves the cipher on
    // to the data.
    if (cipher->CheckWordMatches({prefix[4], prefix[5]}, entry.TimeWord())) return cipher;
  }
  throw EZipNoPassword(entry.name);
}

// Needs an encrypted entry: the six bytes at the data start are taken as the prefix without a look
// at the flag.
std::string ZipReader::FindPassword(const ZipEntry& entry, const PasswordSource& passwords) {
  std::string password;
  OpenCipher(entry, DataStart(entry), passwords, password);
  return password;
}

void ZipReader::CopyStored(const ZipEntry& entry,
                           const std::function<void(const uint8_t* data, size_t count)>& sink) {
  const uint64_t start = DataStart(entry);
  uint64_t left = entry.compressed_size + (entry.IsEncrypted() ? zip::kEncryptionPrefixSize : 0);
  archive_->Seek(static_cast<int64_t>(start), SeekOrigin::kBeginning);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(kChunk, left)));
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    archive_->ReadExact(buffer.data(), n);
    sink(buffer.data(), n);
    left -= n;
  }
}

// Content goes to target before size and CRC are confirmed, so after an exception the caller has
// to discard what target got.
void ZipReader::Extract(const ZipEntry& entry, TStream& target, const PasswordSource& passwords) {
  if (entry.method != zip::kMethodStored && entry.method != zip::kMethodDeflated)
    DataError(entry, "nieobsługiwana metoda kompresji " + std::to_string(entry.method));
  // Equal sizes keep a stored entry within its declared size, so its branch in the loop needs no
  // test per chunk.
  if (entry.method == zip::kMethodStored && entry.compressed_size != entry.uncompressed_size)
    DataError(entry, "rozmiar");
  std::unique_ptr<EntryCipher> cipher;
  uint64_t start = DataStart(entry);
  if (entry.IsEncrypted()) {
    std::string password;
    cipher = OpenCipher(entry, start, passwords, password);
    start += zip::kEncryptionPrefixSize;
  }
  // DataStart and OpenCipher moved the stream, so the position is set again for the loop, which
  // just reads on.
  archive_->Seek(static_cast<int64_t>(start), SeekOrigin::kBeginning);
  std::vector<uint8_t> buffer(
      static_cast<size_t>(std::min<uint64_t>(kChunk, entry.compressed_size)));
  uint64_t left = entry.compressed_size;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool ended = entry.method == zip::kMethodStored;
  RawInflater* inflater = nullptr;
  if (!ended) {
    // One engine for all entries: setting up a new one costs more than a small entry.
    if (!inflater_) inflater_ = std::make_unique<RawInflater>();
    // The engine may still hold the state of an earlier entry, perhaps one broken off by an error.
    inflater_->Reset();
    inflater = inflater_.get();
  }
  // An entry of 600 KiB comes in chunks of 256, 256 and 88 KiB. Cipher and inflater carry their
  // state from one chunk to the next, so the chunks must go through in file order.
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    archive_->ReadExact(buffer.data(), n);
    left -= n;
    if (cipher) cipher->Decrypt(std::span(buffer.data(), n));
    if (inflater) {
      if (ended) DataError(entry, "dane za końcem strumienia");
      ended = FeedInflater(*inflater, entry, buffer.data(), n, target, produced, crc);
    } else {
      produced += n;
      crc = Crc32(crc, std::span<const uint8_t>(buffer.data(), n));
      target.WriteAll(buffer.data(), n);
    }
  }
  // An entry declared empty may have no deflate stream at all, so a missing end counts only when
  // content was promised.
  if (!ended && entry.uncompressed_size > 0) DataError(entry, "niepełne dane");
  if (produced != entry.uncompressed_size) DataError(entry, "rozmiar");
  if (crc != entry.crc32) DataError(entry, "CRC");
  if (after_extract_file) {
    std::string path = entry.name;
    std::replace(path.begin(), path.end(), '/', '\\');
    after_extract_file(path, entry);
  }
}

void ZipReader::TagEntries(const std::vector<size_t>& selection) {
  blind_file_count = 0;
  for (size_t index : selection) {
    const ZipEntry& entry = entries_.at(index);
    if (calculate_blind_files && entry.IsBlind()) ++blind_file_count;
    if (on_tag_file) {
      // A folder's own slash is cut first so that the event gets its parent: "a/b/" gives "a/",
      // and "d/" gives an empty path.
      std::string name =
          entry.IsFolder() ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
      size_t slash = name.find_last_of('/');
      on_tag_file(slash == std::string::npos ? std::string() : name.substr(0, slash + 1), entry);
    }
  }
}

void ZipReader::Test(const ZipEntry& entry, const PasswordSource& passwords) {
  TNullStream nothing;
  Extract(entry, nothing, passwords);
}

}  // namespace vtx
