// What the server keeps for itself rather than for a station: the archive store, the archive
// passwords, replication and the server-wide options.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "server/model/server_schedule.h"

namespace vtx {

enum class ReplicationKind { kRemote, kDisc, kTape };

// One kind of replication as SETTINGS keeps it (REP<kind>MODE … REP<kind>PATH/DEVICE).
struct ReplicationSettings {
  int32_t mode = 0;  // 0 off, 1 after each backup, 2 on the schedule
  ServerSchedule schedule;
  TDateTime next_term = 0;
  std::string target;  // the remote folder or the device

  bool operator==(const ReplicationSettings&) const = default;
};

class IServerSettings {
 public:
  virtual ~IServerSettings() = default;

  // ---- Archive store (STO) ----
  virtual std::string GetDestationFolder() = 0;                // raises for an empty path
  virtual std::string GetDestationFolderQuoted() = 0;          // in double quotes; raises for empty
  virtual void SetDestationFolder(std::string_view path) = 0;  // an empty path is ignored

  // ---- Archive passwords (ZIPPWD) ----
  // The list deciphered; the setter enciphers it.
  virtual std::string GetZipPasswords() = 0;
  virtual void SetZipPasswords(std::string_view list) = 0;
  virtual std::string CurrentPassword() = 0;  // the first element; empty for an empty list
  virtual std::string Passwords() = 0;        // the elements 0, 3, 6, … as comma text

  // ---- Replication ----
  virtual ReplicationSettings GetReplication(ReplicationKind kind) = 0;
  virtual void SetReplication(ReplicationKind kind, const ReplicationSettings& settings) = 0;
  // The remote replication folder; empty when none is set (never read as the root folder).
  virtual std::string GetRemotePath() = 0;

  // ---- Network resources (NetworkRes) ----
  // The comma text of the resources' fields, deciphered; the setter enciphers it.
  virtual std::string NetworkResources() = 0;
  virtual void SetNetworkResources(std::string_view comma_text) = 0;

  // ---- Options ----
  // The server script (kept enciphered) and the language it is written in.
  virtual std::string ScriptCode() = 0;
  virtual void SetScriptCode(std::string_view code) = 0;
  virtual std::string ScriptLanguage() = 0;
  virtual void SetScriptLanguage(std::string_view language) = 0;
  // The server's limit of the transfer rate in megabits per second; 0 when it is switched off.
  virtual int32_t SpeedLimitMegabits() = 0;
};

}  // namespace vtx
