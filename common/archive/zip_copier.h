// An archive built from entries of other archives as they are stored: the compressed and
// enciphered bytes are copied unchanged and only the headers are written anew, so that
// consolidating archives costs no recompression and needs no password.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/archive/zip_format.h"
#include "common/archive/zip_reader.h"
#include "common/stream.h"

namespace vtx {

class ZipCopier {
 public:
  explicit ZipCopier(TStream& output) : output_(output) {}
  ZipCopier(const ZipCopier&) = delete;
  ZipCopier& operator=(const ZipCopier&) = delete;

  // Whether an entry of that exact name was copied already.
  bool Has(const std::string& name) const { return names_.count(name) > 0; }
  // Appends the entry of `from`; a name copied before raises EVTXInvalidZipFile.
  void Copy(ZipReader& from, const ZipEntry& entry);
  // The central directory and the end records with the comment; flushes the output.
  void Close(const std::string& comment);

  uint64_t EntryCount() const { return central_.size(); }

 private:
  void WriteOut(const uint8_t* data, size_t count);

  TStream& output_;
  std::vector<zip::CentralHeader> central_;
  std::unordered_set<std::string> names_;
  uint64_t position_ = 0;
};

}  // namespace vtx
