#include "server/tasks/network_resources.h"

#include <cerrno>

#include "base/comma_text.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_log.h"
#include "server/catalog/server_settings.h"

namespace vtx {
namespace {

constexpr size_t kFieldsPerResource = 5;
constexpr int32_t kConnectLogKind = 100;

bool IsSharePath(std::string_view path) {
  return path.starts_with("\\\\") || path.starts_with("//");
}

// The mount point holds the path: the point itself or anything below it.
bool Holds(const std::string& point, std::string_view path) {
  if (point.empty() || path.size() < point.size()) return false;
  if (!SameTextNoCase(path.substr(0, point.size()), point)) return false;
  return path.size() == point.size() || path[point.size()] == '/';
}

}  // namespace

int ResourceKind(const TNetworkResource& resource) {
  if (resource.LocalName.empty()) return kResourceShare;
  if (!resource.RemoteName.starts_with("\\\\")) return kResourceFtp;
  return kResourceDrive;
}

TNetworkResourceList ReadNetworkResources(std::string_view comma_text) {
  const std::vector<std::string> fields = ReadCommaText(comma_text);
  if (fields.size() % kFieldsPerResource != 0) throw EParseError("Nieprawidłowa liczba pól");
  TNetworkResourceList list;
  for (size_t i = 0; i < fields.size(); i += kFieldsPerResource)
    list.push_back({fields[i], fields[i + 1], fields[i + 2], fields[i + 3], fields[i + 4]});
  return list;
}

std::string WriteNetworkResources(const TNetworkResourceList& list) {
  std::vector<std::string> fields;
  for (const TNetworkResource& r : list)
    fields.insert(fields.end(), {r.LocalName, r.RemoteName, r.User, r.Password, r.Comment});
  return WriteCommaText(fields);
}

TNetworkResourceList LoadNetworkResources(IServerSettings& settings) {
  return ReadNetworkResources(settings.NetworkResources());
}

void SaveNetworkResources(IServerSettings& settings, const TNetworkResourceList& list) {
  settings.SetNetworkResources(WriteNetworkResources(list));
}

std::string CollectedUserName(std::string_view user) {
  const size_t slash = user.find('\\');
  return std::string(slash == std::string_view::npos ? user : user.substr(slash + 1));
}

int FindResource(const TNetworkResourceList& list, std::string_view path, const Mounter& mounter) {
  const bool share = IsSharePath(path);
  for (size_t i = 0; i < list.size(); ++i) {
    const TNetworkResource& r = list[i];
    const bool match = share ? SameTextNoCase(ShareSource(r.RemoteName), ShareSource(path))
                             : !r.LocalName.empty() && Holds(mounter.MountPoint(r.LocalName), path);
    if (match) return static_cast<int>(i);
  }
  return -1;
}

void ConnectResource(const TNetworkResource& resource, Mounter& mounter) {
  MountResult result;
  switch (ResourceKind(resource)) {
    case kResourceFtp:
      result = mounter.MapFtp(
          {resource.LocalName, resource.RemoteName, resource.Password, resource.User});
      break;
    case kResourceDrive:
      result = mounter.MapDrive(resource.LocalName, resource.RemoteName, resource.User,
                                resource.Password);
      break;
    default:
      // Without a drive letter the share would have no place in the file system.
      throw EOSError(EINVAL,
                     "Udział sieciowy bez lokalnej litery dysku nie ma tu punktu "
                     "montowania: podaj literę dysku.");
  }
  if (result.code != 0) throw EOSError(result.code, result.text);
}

bool TMapLimit::Admit(const std::string& path) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  for (Entry& entry : entries_) {
    if (entry.path != path) continue;
    if (now - entry.when <= kPause) return false;
    entry.when = now;
    return true;
  }
  if (entries_.size() < kEntries) entries_.push_back({path, now});
  return true;
}

std::string NetworkPaths::DriveOf(const TNetworkResourceList& list, const std::string& path) const {
  const int index = FindResource(list, path, mounter_);
  if (index < 0 || IsSharePath(path)) return {};
  return list[static_cast<size_t>(index)].LocalName;
}

bool NetworkPaths::Reachable(const std::string& path, IServerSettings& settings, ICatalogLog& log) {
  EnsureNetworkPath(path, settings, log);
  try {
    const std::string drive = DriveOf(LoadNetworkResources(settings), path);
    return drive.empty() || mounter_.Mounted(drive);
  } catch (const std::exception&) {
    return true;  // a damaged list names no drive; EnsureNetworkPath logged it
  }
}

bool NetworkPaths::EnsureNetworkPath(const std::string& path, IServerSettings& settings,
                                     ICatalogLog& log) {
  try {
    if (!limit_.Admit(path)) return false;
    const TNetworkResourceList list = LoadNetworkResources(settings);
    const std::string drive = DriveOf(list, path);
    if (fs::FolderExists(path) && (drive.empty() || mounter_.Mounted(drive))) return false;
    const int index = FindResource(list, path, mounter_);
    if (index < 0) return false;
    const TNetworkResource& resource = list[static_cast<size_t>(index)];
    log.Log(kLogServer, kLevelInformation,
            FormatText("Podłączanie: %S -> %S", {resource.LocalName, resource.RemoteName}), {}, 0,
            kConnectLogKind);
    try {
      ConnectResource(resource, mounter_);
      return true;
    } catch (const std::exception& e) {
      log.Log(kLogServer, kLevelError, FormatText("Nie można podłączyć zasobu. %S", {e.what()}), {},
              0, kConnectLogKind);
    }
  } catch (const std::exception& e) {
    try {
      log.Log(kLogServer, kLevelError, FormatText("Nie można podłączyć zasobu. %S", {e.what()}), {},
              0, kConnectLogKind);
    } catch (const std::exception&) {
    }
  }
  return false;
}

}  // namespace vtx
