// The archives of the store that some work of the server has open: a backup writing one, a
// restore reading a chain, a merge replacing one. Linux has no deny-write sharing, so an
// archive that is still being written looks just like a damaged one, and a file can be deleted
// or replaced under its reader; retention asks here before it judges or touches an archive.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vtx {

class ArchiveRegistry {
 public:
  // Archives that work outside this registry writes (the backups in progress of the server's
  // journal of unverified archives).
  using WrittenElsewhere = std::function<bool(const std::string& path)>;

  explicit ArchiveRegistry(WrittenElsewhere written_elsewhere = {})
      : written_elsewhere_(std::move(written_elsewhere)) {}
  ArchiveRegistry(const ArchiveRegistry&) = delete;
  ArchiveRegistry& operator=(const ArchiveRegistry&) = delete;

  // One use of an archive; the use ends with the object.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : owner_(other.owner_), path_(std::move(other.path_)) {
      other.owner_ = nullptr;
    }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class ArchiveRegistry;
    Hold(ArchiveRegistry* owner, std::string key) : owner_(owner), path_(std::move(key)) {}
    ArchiveRegistry* owner_;
    std::string path_;  // its identity
  };

  // A reader's use; many readers at once. Nothing while the archive is being replaced.
  std::optional<Hold> TryRead(const std::string& path);
  // The only use: for replacing or deleting the archive. Nothing while anybody else has it.
  std::optional<Hold> TryTake(const std::string& path);
  // Whether anybody has the archive open (also work outside the registry).
  bool InUse(const std::string& path) const;
  // Whether it is being written: by work outside the registry, or taken for replacing.
  bool BeingWritten(const std::string& path) const;

  // The archive whatever the spelling of its path ("//", a link to the store, ".."): the
  // identity of its folder and its name. The path itself when the folder does not exist.
  static std::string Identity(const std::string& path);

 private:
  static constexpr int kTaken = -1;
  void Release(const std::string& key) noexcept;

  WrittenElsewhere written_elsewhere_;
  mutable std::mutex lock_;
  std::map<std::string, int> uses_;  // by identity: readers, or kTaken
};

}  // namespace vtx
