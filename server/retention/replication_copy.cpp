#include "server/retention/replication_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"
#include "server/retention/replicator_task.h"

namespace vtx {
namespace {

std::vector<uint8_t> ReadRange(TFileStream& file, int64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  bytes.resize(file.ReadAt(offset, bytes.data(), count));
  return bytes;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Removes the temporary file unless it was renamed into place.
class TemporaryReplica {
 public:
  explicit TemporaryReplica(std::string path) : path_(std::move(path)) {}
  ~TemporaryReplica() {
    if (!kept_) fs::DeleteFile(path_);
  }
  TemporaryReplica(const TemporaryReplica&) = delete;
  TemporaryReplica& operator=(const TemporaryReplica&) = delete;
  const std::string& Path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

void CopyBlocks(TFileStream& from, TFileStream& to, const std::function<void()>& before_block) {
  std::vector<uint8_t> block(kReplicationBlock);
  for (int64_t offset = 0;;) {
    if (before_block) before_block();
    const size_t got = from.ReadAt(offset, block.data(), block.size());
    if (got == 0) break;
    to.WriteAt(offset, block.data(), got);
    offset += static_cast<int64_t>(got);
  }
  to.Flush();
}

}  // namespace

bool ReplicaDiffers(const std::string& source, const std::string& target) {
  try {
    TFileStream a(source, fmOpenRead | fmShareDenyNone);
    TFileStream b(target, fmOpenRead | fmShareDenyNone);
    const int64_t size = a.Size();
    if (size != b.Size()) return true;
    const size_t count = static_cast<size_t>(std::min(kReplicationCompared, size));
    if (ReadRange(a, 0, count) != ReadRange(b, 0, count)) return true;
    const int64_t tail = size - static_cast<int64_t>(count);
    return ReadRange(a, tail, count) != ReadRange(b, tail, count);
  } catch (const EOSError&) {
    return true;
  }
}

std::string ReplicaTemporaryName(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return JoinPath({FolderOf(target), "." + name + ".vtxpart"});
}

void CopyReplica(const std::string& source, const std::string& target,
                 const std::function<void()>& before_block) {
  TFileStream from(source, fmOpenRead | fmShareDenyNone);
  const std::optional<fs::FileStatus> status = fs::Status(source, true);
  TemporaryReplica temporary(ReplicaTemporaryName(target));
  {
    TFileStream to(temporary.Path(), fmCreate);
    CopyBlocks(from, to, before_block);
  }
  if (status) fs::SetModificationTime(temporary.Path(), status->mtime_ns);
  if (!fs::RenameOver(temporary.Path(), target))
    RaiseOSError(errno, "Nie można zastąpić pliku \"" + target + "\".");
  temporary.Keep();
  if (!fs::FlushFolder(FolderOf(target)))
    RaiseOSError(errno, "Nie można zapisać folderu pliku \"" + target + "\".");
}

}  // namespace vtx
