// The server's own network resources: shares and FTP sites it connects by itself when a path
// that needs one is missing, because a service does not see the connections of a logged-on
// user. A "drive letter" names a mount point of the mounter; the list is kept enciphered in
// the server settings (NetworkRes) as the comma text of five fields per resource.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "platform/mounter.h"

namespace vtx {

class ICatalogLog;
class IServerSettings;

struct TNetworkResource {
  std::string LocalName;   // "X:" or empty
  std::string RemoteName;  // "\\\\server\\share\\..." or an FTP address
  std::string User;
  std::string Password;
  std::string Comment;

  bool operator==(const TNetworkResource&) const = default;
};
using TNetworkResourceList = std::vector<TNetworkResource>;

// 0 a drive letter mapped to a share, 1 an FTP drive, 2 a share without a drive letter.
inline constexpr int kResourceDrive = 0;
inline constexpr int kResourceFtp = 1;
inline constexpr int kResourceShare = 2;
int ResourceKind(const TNetworkResource& resource);

// Raises EParseError "Nieprawidłowa liczba pól" when the fields are not whole resources.
TNetworkResourceList ReadNetworkResources(std::string_view comma_text);
std::string WriteNetworkResources(const TNetworkResourceList& list);
// The list as the settings keep it, deciphered and read.
TNetworkResourceList LoadNetworkResources(IServerSettings& settings);
void SaveNetworkResources(IServerSettings& settings, const TNetworkResourceList& list);

// A user name as the resource keeps it: without a domain prefix and its backslash.
std::string CollectedUserName(std::string_view user);

// The resource a path needs, or -1. A share path ("\\\\..." or "//...") needs the resource
// whose remote name is exactly that path; any other path the resource whose drive's mount
// point holds it. Case-insensitive; the first match wins.
int FindResource(const TNetworkResourceList& list, std::string_view path, const Mounter& mounter);

// Connects the resource through the mounter; raises EOSError with the mounter's reason.
void ConnectResource(const TNetworkResource& resource, Mounter& mounter);

// The last connection attempts of up to 100 paths, so that the jobs that meet the same
// missing path within a minute make one attempt between them. Shared by every caller.
class TMapLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kEntries = 100;
  static constexpr std::chrono::milliseconds kPause{60000};

  explicit TMapLimit(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
  // True when an attempt for the path may go on now (and notes it).
  bool Admit(const std::string& path);

 private:
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point when;
  };
  Clock clock_;
  std::mutex lock_;
  std::vector<Entry> entries_;
};

// Makes paths reachable before they are used: connects the resource a missing path needs.
class NetworkPaths {
 public:
  NetworkPaths(const NetworkPaths&) = delete;
  NetworkPaths& operator=(const NetworkPaths&) = delete;
  NetworkPaths(Mounter& mounter, TMapLimit::Clock clock = std::chrono::steady_clock::now)
      : mounter_(mounter), limit_(std::move(clock)) {}

  // Reads the list through the caller's settings and logs through its log. Never raises;
  // true when it connected a resource now (the caller still meets its own error if the
  // folder stays missing).
  // A path on a drive whose mount point exists but is not mounted counts as missing.
  bool EnsureNetworkPath(const std::string& path, IServerSettings& settings, ICatalogLog& log);
  // Connects as EnsureNetworkPath does; false when the path lies on a drive of a resource
  // that is still not mounted, where nothing may be written: it would land on the local disk.
  bool Reachable(const std::string& path, IServerSettings& settings, ICatalogLog& log);

 private:
  // The resource's drive letter when the path lies on a drive of the list, else empty.
  std::string DriveOf(const TNetworkResourceList& list, const std::string& path) const;

  Mounter& mounter_;
  TMapLimit limit_;
};

}  // namespace vtx
