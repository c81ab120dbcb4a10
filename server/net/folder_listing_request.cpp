/*
 * Asks a connected worker for a folder's contents and turns the text it returns into entries or an
 * error message. One deadline covers both waiting for a turn with the peer and waiting for the
 * answer, and the turn's tag ties the answer to this request. The path functions are separate from
 * that: they work on plain text, resolving the steps first and then putting the closing separator
 * on.
 */
#include "server/net/folder_listing_request.h"

#include "base/strings.h"
#include "common/packets/packet_kinds.h"

namespace vtx {
namespace {

// A closing "\r\n" adds no empty line at the end, while empty lines in between are kept, so the
// count of four per entry holds.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  return lines;
}

// `at` must have three more lines after it; the caller's check for a multiple of four ensures
// this.
ListingEntry EntryOf(const std::vector<std::string>& lines, size_t at) {
  ListingEntry e{ListingEntry::Kind::kFile, lines[at], lines[at + 1], lines[at + 2], lines[at + 3]};
  if (e.info == "<DIR>" || e.info == "<LNK>") {
    e.kind = ListingEntry::Kind::kFolder;
  } else if (!e.info.empty() && e.info.front() == '<') {
    e.kind = ListingEntry::Kind::kDrive;
  }
  return e;
}

// The browser always shows a folder with its separator at the end.
std::string AsFolder(const std::string& path) {
  std::string folder = JoinPath({path, "/"});
  return folder == "/" ? std::string() : folder;
}

}  // namespace

RemoteListing ReadRemoteListing(std::string_view text) {
  RemoteListing listing;
  const std::vector<std::string> lines = Lines(text);
  // Tested before the line count, so a text starting with a tab gets the version message even if
  // its count is off.
  if (!lines.empty() && !lines.front().empty() && lines.front().front() == '\t') {
    listing.error = kWrongWorkerVersionText;
  } else if (lines.size() % 4 != 0) {
    listing.error = kListingDamagedText;
  } else {
    for (size_t at = 0; at < lines.size(); at += 4) listing.entries.push_back(EntryOf(lines, at));
  }
  return listing;
}

RemoteListing RequestFolderListing(TWorkerPeerList& peers, std::string_view station,
                                   const std::string& folder, std::chrono::milliseconds timeout,
                                   std::stop_token stop, std::string_view server_version) {
  const auto deadline = TWorkerPeer::Clock::now() + timeout;
  const WorkerPeerRef peer = peers.Find(station);
  if (!peer) return {{}, kNotConnectedText};
  if (!server_version.empty() && !SameMajorMinor(peer->Version(), server_version))
    return {{}, kWrongWorkerVersionText};
  const std::optional<uint64_t> tag = peer->BeginListing(deadline, stop);
  if (!tag) {
    if (stop.stop_requested()) return {{}, kListingStoppedText};
    // The station is looked up again because the peer may have gone or been replaced meanwhile;
    // only the same peer still listed makes this a timeout.
    return {{}, peers.Find(station) == peer ? kListingTimeoutText : kNotConnectedText};
  }
  std::optional<std::string> answer;
  try {
    peer->Send(BuildFatListRequest({folder}));
    answer = peer->AwaitListing(*tag, deadline, stop);
  } catch (const std::exception&) {
    peer->AwaitListing(*tag, TWorkerPeer::Clock::now(), stop);  // gives the turn back
    return {{}, kNotConnectedText};
  }
  if (answer) return ReadRemoteListing(*answer);
  if (stop.stop_requested()) return {{}, kListingStoppedText};
  return {{}, peers.Find(station) == peer ? kListingTimeoutText : kNotConnectedText};
}

std::string NormaliseRemotePath(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") {
      // For "/a/../b" the steps are "", "a", then "b": "a" is dropped and the result is "/b".
      if (parts.size() > 1) parts.pop_back();
    } else if (part != ".") {
      parts.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string NavigateRemotePath(const std::string& current, const std::string& text, bool absolute) {
  if (absolute && !text.empty()) return AsFolder(NormaliseRemotePath(text));
  if (text.empty()) return {};
  if (text == "/") return {};  // the one "drive" has the root as its root
  // An empty current path means the drives, so "home" chosen there is resolved from the root and
  // gives "/home/".
  const std::string base = current.empty() ? "/" : current;
  return AsFolder(NormaliseRemotePath(JoinPath({base, text})));
}

}  // namespace vtx
