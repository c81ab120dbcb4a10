// Folder listings of a workstation for the administrator's browser: the request to the
// station's worker, the answer read back into entries, and the browser's path arithmetic.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive/folder_listing.h"
#include "server/net/worker_peer.h"

namespace vtx {

inline constexpr char kNotConnectedText[] = "Brak połączenia.";
inline constexpr char kWrongWorkerVersionText[] =
    "Niewłaściwa wersja oprogramowania stacji roboczej.";
inline constexpr char kListingDamagedText[] = "Lista plików zawiera błędy.";
inline constexpr char kListingTimeoutText[] =
    "Stacja robocza nie przesłała listy plików w wyznaczonym czasie.";
inline constexpr char kListingStoppedText[] = "Operacja przerwana.";

struct RemoteListing {
  std::vector<ListingEntry> entries;
  std::string error;  // empty when the listing arrived and was whole
};

// Asks the station's worker for the listing of `folder` (empty: the list of "drives", which is
// the root folder) and waits for it. Several callers may ask at once, also of one station:
// each gets the answer to its own request. `server_version` (when given) must agree with the
// worker's in its first two numbers.
RemoteListing RequestFolderListing(TWorkerPeerList& peers, std::string_view station,
                                   const std::string& folder, std::chrono::milliseconds timeout,
                                   std::stop_token stop, std::string_view server_version = {});

// A listing text as the worker sends it: four lines per entry.
RemoteListing ReadRemoteListing(std::string_view text);

// Splits at "/", drops "." steps and lets each ".." remove itself and the step before it; the
// first step (before the root's "/", the empty one) is never removed.
std::string NormaliseRemotePath(std::string_view text);
// The folder the browser shows after `text` was chosen in `current` ("" = the list of drives):
// an absolute `text` replaces the path, "" goes to the drives, "/" to the root, anything else
// is joined to the current path. A result that is the root is the list of drives again.
std::string NavigateRemotePath(const std::string& current, const std::string& text, bool absolute);

}  // namespace vtx
