// The whole catalog behind one object: a catalog connection of the calling thread that serves
// the station settings, the server settings and the event log. Code that needs only one of
// them takes that interface; this object is for the owners of a connection and for the
// catalog's own maintenance, which reaches the rows through Database().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/packets/worker_settings.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_log.h"
#include "server/catalog/server_settings.h"
#include "server/catalog/station_settings.h"
#include "server/model/task_model.h"

namespace vtx {

class TVTXDBAbstractionLayer : public IStationSettings, public IServerSettings, public ICatalogLog {
 public:
  explicit TVTXDBAbstractionLayer(CatalogEnvironment env) : database_(std::move(env)) {}

  IStationSettings& Stations() { return *this; }
  IServerSettings& Server() { return *this; }
  ICatalogLog& EventLog() { return *this; }
  // The connection with its rows and columns, for the catalog's own code.
  TVTXDataBase& Database() { return database_; }
  TDateTime CurrentTime() const { return database_.CurrentTime(); }

  // ---- IStationSettings ----
  bool SelectStation(std::string_view name) override;
  std::string SelectedName() override;
  void AddStation(std::string_view name) override;
  void DeleteStation() override;
  std::optional<std::string> StationAfter(const std::optional<std::string>& name) override;
  bool Active() override;
  bool Displayed() override;
  bool TimeSync() override;
  bool NetworkWarnings() override;
  TWorkerSettings WorkerSettings() override;
  TSpeedLimit SpeedLimit() override;
  void SetSpeedLimit(const TSpeedLimit& limit) override;
  TSettings LoadSettings() override;
  void SaveSettings(const TSettings& settings) override;
  TPatternList Patterns() override;
  TTaskList LoadTasks() override;
  TTask FindTask(std::string_view name) override;
  void SaveTask(const TTask& task) override;
  void ReplaceTasks(const TTaskList& tasks) override;
  void UpdateTerms(std::string_view task_name, bool shutdown) override;
  bool SaveDiffCount(std::string_view station, std::string_view task, int32_t diff_count) override;

  // ---- IServerSettings ----
  std::string GetDestationFolder() override;
  std::string GetDestationFolderQuoted() override;
  void SetDestationFolder(std::string_view path) override;
  std::string GetZipPasswords() override;
  void SetZipPasswords(std::string_view list) override;
  std::string CurrentPassword() override;
  std::string Passwords() override;
  ReplicationSettings GetReplication(ReplicationKind kind) override;
  void SetReplication(ReplicationKind kind, const ReplicationSettings& settings) override;
  std::string GetRemotePath() override;
  std::string NetworkResources() override;
  void SetNetworkResources(std::string_view comma_text) override;
  std::string ScriptCode() override;
  void SetScriptCode(std::string_view code) override;
  std::string ScriptLanguage() override;
  void SetScriptLanguage(std::string_view language) override;
  int32_t SpeedLimitMegabits() override;

  // ---- ICatalogLog ----
  void Log(std::string_view station, int32_t level, std::string_view text,
           std::string_view task_name, int32_t extra, int32_t kind) override;
  void LogAs(std::string_view station, int32_t level, std::string_view task_name, int32_t extra,
             int32_t kind, std::string_view text) override;
  std::optional<std::string> LastStatisticsLine(std::string_view station,
                                                std::string_view task) override;
  int64_t CountBackupProblems(std::string_view station, std::string_view task,
                              TDateTime since) override;

 private:
  int32_t StationInt(std::string_view column);
  bool StationBool(std::string_view column);
  std::vector<std::string> ZipPasswordElements();

  TVTXDataBase database_;
};

}  // namespace vtx
