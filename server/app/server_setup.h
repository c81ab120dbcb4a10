// How the server is started: its command-line switches, its home folder, and the few values
// that it keeps in "VTXServer.ini" beside the catalog rather than in the catalog itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini_file.h"
#include "platform/systemd_unit.h"

namespace vtx {

inline constexpr char kServerHomeVariable[] = "VTX_SERVER_HOME";
inline constexpr char kDefaultServerHome[] = "/var/lib/vtxserver";
inline constexpr char kServerIniName[] = "VTXServer.ini";
inline constexpr char kServerProductName[] = "Morva Backup System - Server";

struct ServerSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  bool force = false;
  bool start = false;
  bool stop = false;
  bool service = false;
  bool new_version = false;
  bool repair_db = false;
  bool compact_db = false;

  // Application mode: everything but the service run.
  bool ApplicationMode() const { return !service; }
};

// The words "INSTALL", "UNINSTALL", "SILENT", "FORCE", "START", "STOP", "SERVICE", "NEWVER",
// "REPAIRDB" and "COMPACTDB", with or without a leading "-" or "/", in any case.
ServerSwitches ParseServerSwitches(const systemd::CommandSwitches& switches);

// $VTX_SERVER_HOME, else /var/lib/vtxserver.
std::string ServerHome();

// VTXServer.ini in the home folder.
class ServerIni {
 public:
  explicit ServerIni(const std::string& home);

  // The address the listener binds to; empty: every local address.
  std::string ListenAddress() const;
  // The listening port; 4531 unless the file says otherwise.
  uint16_t ListenPort() const;
  // The largest packet the server accepts from a worker.
  int32_t MaxPacketSize() const;
  // How many connections the listener serves at once, and how many of them may be waiting to
  // register; 2000 and 64 unless the file says otherwise.
  size_t MaxConnections() const;
  size_t MaxUnregisteredConnections() const;
  // How long a connection may take over its registration (10 s), and how long the bytes of a
  // packet may keep the server waiting for the next (60 s); seconds in the file.
  std::chrono::milliseconds RegistrationTimeout() const;
  std::chrono::milliseconds PacketTimeout() const;
  // The size in bytes that the archive of one backup job may reach; 1 TiB, the most the
  // store takes, unless the file names less.
  int64_t MaxArchiveSize() const;
  // The folder under which the drive letters of network resources are mounted ("X:" is
  // <root>/X); /mnt/vtx unless the file says otherwise.
  std::string MountRoot() const;
  // The page of the online help that the start-up names when the catalog fails.
  std::string HelpUrl() const;

  IniFile& File() { return ini_; }

 private:
  IniFile ini_;
};

}  // namespace vtx
