// The one form of a store root: the server joins archive paths onto it when a job starts and
// compares the paths a worker names against it when the archive data comes in, so both ends
// must see the root spelt the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtx {

// The root absolute, without empty, "." and ".." parts and without a trailing "/". ".." is
// resolved on the text alone, as the paths of archives are compared. Nothing for a path that
// is not absolute.
std::optional<std::string> CanonicalStoreRoot(std::string_view path);

// Why a root that CanonicalStoreRoot does not take is refused.
std::string NotAbsoluteStoreRootText(std::string_view path);

}  // namespace vtx
