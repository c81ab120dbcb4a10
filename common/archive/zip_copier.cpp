#include "common/archive/zip_copier.h"

namespace vtx {

void ZipCopier::Copy(ZipReader& from, const ZipEntry& entry) {
  if (!names_.insert(entry.name).second)
    throw EVTXInvalidZipFile("Zdublowany zapis dotyczący pliku " + entry.name);
  zip::CentralHeader h;
  h.version_made_by = entry.version_made_by;
  h.flags = entry.flags;
  h.method = entry.method;
  h.dos_time = entry.dos_time;
  h.crc32 = entry.crc32;
  h.compressed_size = entry.compressed_size;
  h.uncompressed_size = entry.uncompressed_size;
  h.local_header_offset = position_;
  h.internal_attributes = entry.internal_attributes;
  h.external_attributes = entry.external_attributes;
  h.name = entry.name;
  const bool zip64 = h.compressed_size >= zip::kMax32 || h.uncompressed_size >= zip::kMax32;
  zip::LocalHeader local{h.version_needed,    h.flags, h.method,
                         h.dos_time,          h.crc32, h.compressed_size,
                         h.uncompressed_size, zip64,   h.name};
  auto bytes = zip::EncodeLocalHeader(local);
  WriteOut(bytes.data(), bytes.size());
  from.CopyStored(entry, [this](const uint8_t* data, size_t count) { WriteOut(data, count); });
  central_.push_back(std::move(h));
}

void ZipCopier::Close(const std::string& comment) {
  const uint64_t directory_offset = position_;
  std::vector<uint8_t> chunk;
  for (const auto& h : central_) {
    zip::AppendCentralHeader(h, chunk);
    if (chunk.size() >= (1 << 20)) {
      WriteOut(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  WriteOut(chunk.data(), chunk.size());
  zip::EndRecord end{central_.size(), position_ - directory_offset, directory_offset, comment};
  auto tail = zip::EncodeEnd(end, position_);
  WriteOut(tail.data(), tail.size());
  output_.Flush();
}

void ZipCopier::WriteOut(const uint8_t* data, size_t count) {
  output_.WriteAll(data, count);
  position_ += count;
}

}  // namespace vtx
