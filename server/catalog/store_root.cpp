/*
 * Reduces an absolute path to one spelling by splitting it at "/" and rebuilding it from the parts
 * that count. The file system is not consulted, so links are not followed.
 */
#include "server/catalog/store_root.h"

#include <vector>

#include "base/text_format.h"

namespace vtx {

std::optional<std::string> CanonicalStoreRoot(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // With no part left to drop, ".." stays at the root: "/../store" becomes "/store".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Without this the loop below would return an empty text for "/".
  if (parts.empty()) return "/";
  std::string root;
  for (std::string_view part : parts) root.append("/").append(part);
  return root;
}

std::string NotAbsoluteStoreRootText(std::string_view path) {
  return FormatText(
      "Ścieżka magazynu archiwów musi być bezwzględna (zaczynać się od \"/\"): \"%S\".", {path});
}

}  // namespace vtx
