// Feeds arbitrary bytes to the archive reader as an archive, and to the file list loader: a
// damaged or hostile input may only end in the reader's own errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/file_list.h"
#include "common/archive/zip_reader.h"
#include "common/memory_stream.h"

namespace {

void ReadArchive(const uint8_t* data, size_t size) {
  try {
    vtx::ZipReader reader(
        std::make_unique<vtx::TMemoryStream>(std::vector<uint8_t>(data, data + size)));
    vtx::ParseCommentTimes(reader.Comment());
    size_t tested = 0;
    for (const auto& entry : reader.Entries()) {
      if (++tested > 64) break;
      entry.IsBlind();
      entry.FileName();
      int tries = 0;
      try {
        reader.Test(entry, [&tries](const vtx::ZipEntry&, std::string& password) {
          password = "p";
          return ++tries <= 2;
        });
      } catch (const vtx::EVTXBase&) {
      }
    }
  } catch (const vtx::EVTXBase&) {
  }
}

void ReadFileList(const uint8_t* data, size_t size) {
  vtx::TFileDescriptionList list;
  list.LoadFromBuffer({data, size});
  std::vector<uint8_t> again = list.SaveToBytes();
  if (again.size() > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadArchive(data, size);
  ReadFileList(data, size);
  vtx::ParseStatisticsLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
