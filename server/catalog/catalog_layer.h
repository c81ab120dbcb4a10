// The named operations of the catalog that the rest of the server uses: the settings of the
// selected station column by column and as a whole record, the archive store path, the
// server-wide settings, the archive passwords, the stations one by one, and logging under a
// station's or a pseudo-station's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/packets/worker_settings.h"
#include "server/catalog/catalog_database.h"
#include "server/model/server_schedule.h"
#include "server/model/task_model.h"

namespace vtx {

enum class TReplicationKind { kRemote, kDisc, kTape };

// One kind of replication as SETTINGS keeps it (REP<kind>MODE … REP<kind>PATH/DEVICE).
struct TReplicationSettings {
  int32_t mode = 0;  // 0 off, 1 after each backup, 2 on the schedule
  TServerSchedule schedule;
  TDateTime next_term = 0;
  std::string target;  // the remote folder or the device

  bool operator==(const TReplicationSettings&) const = default;
};

class TVTXDBAbstractionLayer : public TVTXDataBase {
 public:
  using TVTXDataBase::TVTXDataBase;

  // ---- Columns of the selected station (each setter writes its row at once) ----
#define VTX_STATION_VALUE(Type, Name, Getter, Setter) \
  Type Get##Name() {                                  \
    return Getter(#Name);                             \
  }                                                   \
  void Set##Name(const Type& value) {                 \
    Setter(#Name, value);                             \
  }
  VTX_STATION_VALUE(TDateTime, NEXTTERM, StationReal, SetStationReal)
  VTX_STATION_VALUE(TDateTime, LASTTERM, StationReal, SetStationReal)
  VTX_STATION_VALUE(bool, TIMESYNC, StationBool, SetStationBool)
  VTX_STATION_VALUE(int32_t, CACHESIZE, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, CUSTOMBLOCKSIZE, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, LEVEL, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, PRIORITY, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, READRETRY, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, READRETRYDELAY, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, READTIMEOUT, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, RECONNECTINTERVAL, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, RESENDINTERVAL, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, SENDBUFFERSIZE, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, BACKUPONSHUTDOWN, StationInt, SetStationInt)
  VTX_STATION_VALUE(std::string, DESCRIPT, StationText, SetStationText)
  VTX_STATION_VALUE(bool, DISPLAY, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, BACKUPLOCKED, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, BACKUPLOCKEDCANSUSPEND, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, BACKUPLOCKEDCANCANCEL, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, BACKUPLOCKEDCANDELAY, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, BackupOnShutdownCanUserCancel, StationBool, SetStationBool)
  VTX_STATION_VALUE(int32_t, FRAGSIZE, StationInt, SetStationInt)
  VTX_STATION_VALUE(int32_t, FRAGTHRESHOLD, StationInt, SetStationInt)
  VTX_STATION_VALUE(bool, NetworkWarnings, StationBool, SetStationBool)
  VTX_STATION_VALUE(bool, Active, StationBool, SetStationBool)
  VTX_STATION_VALUE(std::string, NextTaskName, StationText, SetStationText)
#undef VTX_STATION_VALUE
  TSpeedLimit GetSpeedLimit();
  void SetSpeedLimit(const TSpeedLimit& limit);
  // The stored (enciphered) command list, cut to what the settings block holds.
  std::string GetCommands();
  void SetCommands(std::string_view commands);

  // Read only: the older per-station columns and the name.
  std::string GetNAME() {
    return StationText("NAME");
  }
  int32_t GetPERIOD() {
    return StationInt("PERIOD");
  }
  int32_t GetBACKSTORE() {
    return StationInt("BACKSTORE");
  }
  int32_t GetBACKTYPE() {
    return StationInt("BACKTYPE");
  }
  std::string GetEXCLUDS() {
    return StationText("EXCLUDS");
  }
  std::string GetINCLUDS() {
    return StationText("INCLUDS");
  }
  int32_t GetCRYPTOMETHOD() {
    return StationInt("CRYPTOMETHOD");
  }

  // The worker settings block of the selected station, re-read from its row.
  TWorkerSettings GetWorkerSettings();

  // ---- Archive store (STO) ----
  std::string GetDestationFolder();                // raises for an empty path
  std::string GetDestationFolderQuoted();          // in double quotes; raises for an empty path
  void SetDestationFolder(std::string_view path);  // an empty path is ignored

  // ---- Server-wide settings (SETTINGS) ----
  bool GetSettingBool(std::string_view column);
  int32_t GetSettingInt(std::string_view column);
  // With `decipher` the stored text is read through the settings cipher under "NONE".
  std::string GetSettingText(std::string_view column, bool decipher = false);
  void SetSettingBool(std::string_view column, bool value);
  void SetSettingInt(std::string_view column, int32_t value);
  void SetSettingText(std::string_view column, std::string_view value);
  // A compressed-blob setting (ScriptCode, NetworkRes), enciphered under "NONE".
  std::string GetSettingSecretBlob(std::string_view column);
  void SetSettingSecretBlob(std::string_view column, std::string_view plain);

  TReplicationSettings GetReplication(TReplicationKind kind);
  void SetReplication(TReplicationKind kind, const TReplicationSettings& settings);
  // The remote replication folder; the root folder when none is set.
  std::string GetRemotePath();

  // The archive password list (ZIPPWD), deciphered; the setter enciphers it.
  std::string GetZipPasswords();
  void SetZipPasswords(std::string_view list);
  std::string CurrentPassword();  // the first element; empty for an empty list
  std::string Passwords();        // the elements 0, 3, 6, … as comma text

  // ---- Whole records ----
  TSettings LoadSettings();
  void SaveSettings(const TSettings& settings);
  // Deletes the selected station's tasks, then stores every task of the list.
  void ReplaceTasks(const TTaskList& tasks);
  TPatternList Patterns();

  // ---- Stations one by one (each step selects the station it arrives at) ----
  void First();
  void Next();
  bool Eof() const {
    return cursor_ >= cursor_names_.size();
  }

  bool IsPattern();
  void DeleteStation();
  void LogAs(std::string_view station, int32_t level, std::string_view task_name, int32_t extra,
             int32_t kind, std::string_view text);
  // The names of all stations that are neither empty nor patterns, joined by ",".
  std::string StationNamesText();

 private:
  int32_t StationInt(std::string_view column);
  bool StationBool(std::string_view column);
  TDateTime StationReal(std::string_view column);
  std::string StationText(std::string_view column);
  void SetStationInt(std::string_view column, const int32_t& value);
  void SetStationBool(std::string_view column, const bool& value);
  void SetStationReal(std::string_view column, const TDateTime& value);
  void SetStationText(std::string_view column, const std::string& value);
  void SetStation(std::string_view column, sql::Value value);

  sql::Value Setting(std::string_view column);
  void SetSetting(std::string_view column, sql::Value value);
  std::vector<std::string> ZipPasswordElements();
  void SelectAt(size_t index);

  std::vector<std::string> cursor_names_;
  size_t cursor_ = 0;
};

}  // namespace vtx
