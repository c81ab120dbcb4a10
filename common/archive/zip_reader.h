// The archive reader: the central directory, the system's extensions (encryption, fragments,
// blind entries, the comment) and the extraction of entries. Every length, count and offset
// read from the file is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/archive/archive_errors.h"
#include "common/stream.h"

namespace vtx {

class EntryCipher;
class RawInflater;

struct ZipEntry {
  std::string name;  // stored name with "/" separators
  uint16_t version_made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t dos_time = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t internal_attributes = 0;
  uint32_t external_attributes = 0;

  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
  bool IsEncrypted() const { return (flags & 1) != 0; }
  uint16_t TimeWord() const { return static_cast<uint16_t>(dos_time); }
  // Without data: DOS date and time 0, and size 0 or the attribute word keeping the place of
  // the size's upper bits.
  bool IsBlind() const;
  // The fragment number when the name ends in "/" and eight digits, else 0.
  int64_t FragmentNumber() const;
  // The name of the file a fragment belongs to; the name itself otherwise.
  std::string FileName() const;
  // The permission bits kept by the writer, 0 when none.
  uint32_t UnixMode() const;
};

class ZipReader {
 public:
  // Answers the next password to try for the entry, or false when there is none left.
  using PasswordSource = std::function<bool(const ZipEntry& entry, std::string& password)>;

  // Gets each entry of a central directory without its name, and the name as the directory's
  // bytes hold it (valid during the call only).
  using DirectoryVisitor = std::function<void(const ZipEntry& entry, std::string_view name)>;

  explicit ZipReader(std::unique_ptr<TStream> archive);
  ~ZipReader();
  static std::unique_ptr<ZipReader> OpenFile(const std::string& path);
  // The entries of the archive's central directory one by one, for a walk that keeps none of
  // them: the directory is read once and no name is copied. The reader's errors as OpenFile.
  static void WalkDirectory(const std::string& path, const DirectoryVisitor& visit);

  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // Hands the entries over to a caller that needs only the central directory, so that their
  // names need not be copied; the reader holds no entries afterwards.
  std::vector<ZipEntry> ReleaseEntries() { return std::move(entries_); }
  const std::string& Comment() const { return comment_; }
  int64_t ArchiveSize() const { return size_; }
  uint64_t DirectoryOffset() const { return directory_offset_; }

  // Events of an extraction run, both optional. on_tag_file gets the folder part of the stored
  // name when the entry is selected; after_extract_file the full name with "\\" separators
  // once the entry was extracted or tested.
  std::function<void(const std::string& path, const ZipEntry& entry)> on_tag_file;
  std::function<void(const std::string& path, const ZipEntry& entry)> after_extract_file;
  // With calculate_blind_files, selecting entries counts the blind ones among them.
  bool calculate_blind_files = false;
  int64_t blind_file_count = 0;

  // Selects entries for the next run: the tag event and the blind count, before any entry is
  // processed.
  void TagEntries(const std::vector<size_t>& selection);

  // Writes the entry's content into target; checks size and CRC. Raises EZipNoPassword when
  // no password opens an encrypted entry, EVTXInvalidZipFile (or EZipDataError) when the
  // entry is damaged.
  void Extract(const ZipEntry& entry, TStream& target, const PasswordSource& passwords = {});
  // Extracts into nothing.
  void Test(const ZipEntry& entry, const PasswordSource& passwords = {});
  // The password that opens an encrypted entry (by its check word), tried in the order the
  // source gives; raises EZipNoPassword when none does.
  std::string FindPassword(const ZipEntry& entry, const PasswordSource& passwords);
  // The entry's bytes as the archive stores them (the encryption prefix and the compressed
  // data), in pieces: an entry moves into another archive without being inflated, deflated
  // or deciphered.
  void CopyStored(const ZipEntry& entry,
                  const std::function<void(const uint8_t* data, size_t count)>& sink);

 private:
  ZipReader(std::unique_ptr<TStream> archive, const DirectoryVisitor& visit);
  void ReadDirectory();
  // keep_entries: the visits fill entries_, which is sized for them at once.
  void DecodeDirectory(const DirectoryVisitor& visit, bool keep_entries);
  uint64_t DataStart(const ZipEntry& entry);
  std::unique_ptr<EntryCipher> OpenCipher(const ZipEntry& entry, uint64_t start,
                                          const PasswordSource& passwords, std::string& password);
  void ReadAt(uint64_t offset, void* buffer, size_t count);

  std::unique_ptr<TStream> archive_;
  int64_t size_ = 0;
  uint64_t directory_offset_ = 0;
  std::vector<ZipEntry> entries_;
  std::string comment_;
  std::unique_ptr<RawInflater> inflater_;  // made at the first compressed entry
};

}  // namespace vtx
