// The include and exclude lists of a backup request in the form the walk and the confirmation
// use them: one root "/", environment variables expanded, masks without regard to case.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx::worker {

// The value of an environment variable, nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Replaces every %NAME% by the variable's value; a name that is not set stays as written.
std::string ExpandEnvironment(std::string_view text,
                              const EnvironmentLookup& lookup = ProcessEnvironment);

// A list of the request (comma text) ready for use: entries repeated in the same form dropped,
// variables expanded, and for the include list an entry that does not start at the root taken
// as lying under "/" (the one local drive). Sorted without regard to case. Entries that differ
// only in case stay apart: on this file system they name different files.
std::vector<std::string> PreparePathList(std::string_view comma_text, bool include,
                                         const EnvironmentLookup& lookup = ProcessEnvironment);

// "*.*" stands for every name, with or without a dot.
std::string FoldAnyNameMask(std::string entry);

// The masks for the confirmation of the include list: each entry with "*.*" folded. A folder
// named without a wildcard means the folder with everything in it.
std::vector<std::string> ExactIncludeMasks(
    const std::vector<std::string>& include,
    const std::function<bool(const std::string&)>& is_folder);

// The masks the writer walks: an entry whose folder part has a wildcard is cut right after its
// first "*" (so "/home/*/Dokumenty/*.doc" is walked as "/home/*"); each mask once.
std::vector<std::string> WriterMasks(const std::vector<std::string>& include);

// An include mask against a full path: "*" any run, "?" one character, without regard to case.
bool MatchesIncludeMask(std::string_view path, std::string_view mask);
// An exclude mask: one with a "/" is matched against the full path, one without against the
// file's own name ("*.tmp", "pagefile.sys").
bool MatchesExcludeMask(std::string_view path, std::string_view mask);

// What the access check looks at for an include entry: the entry itself, or for an entry with
// a wildcard the folder before it (ending with "/").
struct AccessCheck {
  std::string path;     // searched and shown in the message
  bool folder = false;  // the folder's content must be readable
};
AccessCheck AccessCheckOf(const std::string& entry);

// The name under which a file is stored: its path without the leading "/".
std::string StoredNameOf(std::string_view path);

// A fragment entry's name without its "/00000001" part.
std::string WithoutFragmentNumber(std::string_view name);

// A path shortened to at most `limit` characters by replacing the start of its folder part
// with "...", keeping its file name (cut at the end when even that is too long).
std::string CompactPath(std::string_view path, size_t limit);

}  // namespace vtx::worker
