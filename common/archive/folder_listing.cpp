/*
 * Turns a folder into listing text and such text back into entries. FolderListingText reads the
 * folder, EntryOf shapes each item, and WriteFolderListing puts out four lines for each.
 * ParseFolderListing goes the other way and works out the kind from the info line, since the text
 * does not carry it.
 */
#include "common/archive/folder_listing.h"

#include "base/date_time.h"
#include "base/errors.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::string DateText(int64_t mtime_ns) {
  // Nanoseconds become whole milliseconds; the rest is dropped.
  return DateTimeText(UnixToDateTime(mtime_ns / 1'000'000));
}

ListingEntry EntryOf(const std::string& folder, const fs::FolderEntry& item) {
  ListingEntry e;
  fs::FileStatus st = item.status;
  bool link = st.is_symlink;
  if (link) {
    // A link is described by its target's date, size and kind. When the target cannot be reached,
    // the link's own status stays in use. The root is special so that paths do not begin with
    // "//".
    auto target = fs::Status((folder == "/" ? folder : folder + "/") + item.name, true);
    if (target) st = *target;
  }
  e.date = DateText(st.mtime_ns);
  if (st.is_folder) {
    e.kind = ListingEntry::Kind::kFolder;
    e.name = item.name;
    e.info = link ? "<LNK>" : "<DIR>";
  } else {
    e.kind = ListingEntry::Kind::kFile;
    SplitExtension(item.name, e.name, e.extension);
    e.info = std::to_string(st.size);
  }
  return e;
}

}  // namespace

// ".profile" gives an empty name and the extension "profile". The outputs must not be the same
// string as file_name, because name is written before the extension is cut.
void SplitExtension(const std::string& file_name, std::string& name, std::string& extension) {
  size_t dot = file_name.find_last_of('.');
  if (dot == std::string::npos) {
    name = file_name;
    extension.clear();
  } else {
    name = file_name.substr(0, dot);
    extension = file_name.substr(dot + 1);
  }
}

std::string WriteFolderListing(const std::vector<ListingEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    // Drives get blank lines, not fewer lines, since the reader counts in fours.
    bool drive = e.kind == ListingEntry::Kind::kDrive;
    for (const std::string& line :
         {e.name, drive ? std::string() : e.extension, e.info, drive ? std::string() : e.date}) {
      out += line;
      out += kLineEnd;
    }
  }
  return out;
}

std::string FolderListingText(const std::string& path) {
  // The one file system has no drives: their list is the root folder.
  const bool drives = path.empty() || path == "\\";
  std::vector<ListingEntry> entries;
  try {
    std::string folder = drives ? "/" : path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // An error partway also discards the entries gathered so far.
    for (const auto& item : fs::ListFolder(folder)) entries.push_back(EntryOf(folder, item));
  } catch (const std::exception&) {
    return {};  // a folder that cannot be opened lists nothing
  }
  return WriteFolderListing(entries);
}

std::vector<ListingEntry> ParseFolderListing(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find(kLineEnd);
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + kLineEnd.size());
  }
  std::vector<ListingEntry> out;
  // Six lines give one entry; the last two are ignored.
  for (size_t i = 0; i + 4 <= lines.size(); i += 4) {
    ListingEntry e{ListingEntry::Kind::kFile, lines[i], lines[i + 1], lines[i + 2], lines[i + 3]};
    if (e.info == "<DIR>" || e.info == "<LNK>") {
      e.kind = ListingEntry::Kind::kFolder;
    } else if (!e.info.empty() && e.info.front() == '<') {
      e.kind = ListingEntry::Kind::kDrive;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vtx
