// The calculated fields of the station and task views: what the console shows beside the
// stored columns, worked out from the connected worker (when there is one) and the warning
// list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace vtx {

// What the views need of a connected worker's peer.
struct PeerSnapshot {
  int state = 0;  // 0 … 5
  std::string ip;
  std::string version;
  std::string task_name;  // the task of the job in progress
  std::string caption;    // the text of the station's last log event
  int32_t last_level = 0;
};

struct StationViewFields {
  std::string IP;
  std::string VERSION;
  int32_t STATUS = 0;
  std::string CAPTION;
  int32_t LastLVL = 0;
};

struct TaskViewFields {
  int32_t Status = 0;
  bool Running = false;
  int64_t Delta = 0;  // minutes until the term, negative when overdue
};

inline constexpr int64_t kNoScheduleDelta = 73192;
inline constexpr int32_t kWarningMark = 100;

StationViewFields MakeStationViewFields(const std::optional<PeerSnapshot>& peer, bool active,
                                        bool in_warning_list);

TaskViewFields MakeTaskViewFields(const std::optional<PeerSnapshot>& peer,
                                  std::string_view task_name, int schedule_type,
                                  TDateTime next_term, TDateTime now);

// "---" for a task without a schedule; otherwise "-" (still to come) or "+" (overdue), then
// the days, hours and minutes: 90 gives "- 1g 30m", -5 gives "+ 5m".
std::string DeltaText(int64_t minutes);

}  // namespace vtx
