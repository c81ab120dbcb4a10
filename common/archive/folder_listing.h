// The folder listing the worker sends when the server asks what a folder holds: four lines of
// text per entry, each line ending with CR LF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtx {

struct ListingEntry {
  enum class Kind { kDrive, kFolder, kFile };
  Kind kind = Kind::kFile;
  std::string name;       // a file's name without its extension
  std::string extension;  // files only, without the dot
  std::string info;       // drive type tag, "<DIR>"/"<LNK>", or a file's size in bytes
  std::string date;       // modification date and time; empty for drives
};

// The listing of a folder; an empty path or "\\" lists the "drives", which on this system are
// the entries of the root folder. A folder that cannot be read gives the empty text.
std::string FolderListingText(const std::string& path);
std::string WriteFolderListing(const std::vector<ListingEntry>& entries);
// Reads a listing back; an incomplete last entry is left out.
std::vector<ListingEntry> ParseFolderListing(std::string_view text);

// Splits at the last "." as the listing does: "raport.2024.pdf" -> "raport.2024", "pdf".
void SplitExtension(const std::string& file_name, std::string& name, std::string& extension);

}  // namespace vtx
