// Folders listed through their own descriptors: a subfolder is opened relative to its parent
// and every entry's state is taken relative to the folder, so a walk over a large tree costs
// one status call per entry instead of a lookup of each path from the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace vtx::fs {

// Each call that cannot open or read the folder raises EOSError with the folder's path in its
// text.
class OpenFolder {
 public:
  // The folder at the path; with `follow` symbolic links on the way and at its end are followed
  // as open(2) follows them (the folder a caller names is taken wherever it lies), without it
  // a link at the end is refused.
  static OpenFolder Open(const std::string& path, bool follow);

  // The subfolder `name` (found at `path`, which only the error text tells), never through a
  // symbolic link.
  OpenFolder OpenChild(const std::string& name, const std::string& path) const;

  // Every entry but "." and "..", sorted by name, each with its state as lstat(2) gives it;
  // an entry removed meanwhile is left out, one whose state cannot be had keeps the type the
  // listing gave.
  std::vector<FolderEntry> List(const std::string& path) const;

  // Gives up the descriptor; a released folder can neither list nor open children. Deep trees
  // release their upper levels so that a walk does not run out of descriptors.
  void Release() { fd_.Reset(); }
  bool Held() const { return fd_.Valid(); }

 private:
  explicit OpenFolder(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  mutable bool listed_ = false;  // a fresh descriptor starts at the first entry already
};

}  // namespace vtx::fs
