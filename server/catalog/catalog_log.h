// The event log of the catalog as the server writes and asks it: events of stations and of
// the pseudo-stations, and the questions a finished backup asks about its own events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace vtx {

class ICatalogLog {
 public:
  virtual ~ICatalogLog() = default;

  // Writes one event under the station's (or a pseudo-station's) name.
  virtual void Log(std::string_view station, int32_t level, std::string_view text,
                   std::string_view task_name, int32_t extra, int32_t kind) = 0;
  // Writes one event as Log does; a real station is selected first and stays selected for
  // whatever the same catalog object does next.
  virtual void LogAs(std::string_view station, int32_t level, std::string_view task_name,
                     int32_t extra, int32_t kind, std::string_view text) = 0;

  // The text of the newest statistics line of the station's task; nothing before the first.
  virtual std::optional<std::string> LastStatisticsLine(std::string_view station,
                                                        std::string_view task) = 0;
  // Warnings and errors the station's task logged while its backup ran, from `since` on.
  virtual int64_t CountBackupProblems(std::string_view station, std::string_view task,
                                      TDateTime since) = 0;
};

}  // namespace vtx
