// The date ranges that the console's filters offer for a date column ("Ostatni termin",
// "Następny termin", the log's "Czas"), worked out from the server's local time: a catalog's
// date-times are local wall-clock days, so a range is plain calendar arithmetic on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"

namespace vtx {

enum class DateRange {
  kLastMonth,
  kThisMonth,
  kLastTwoWeeks,
  kLastWeek,
  kThisWeek,
  kLast30Days,
  kLast14Days,
  kLast7Days,
  kYesterday,
  kToday,
  kTomorrow,
  kNext7Days,
  kNext30Days,
  kFuture,
};

// [from, to): weeks begin on Monday; "the last N days" are today and the N - 1 days before
// it, "the next N days" today and the N - 1 days after it; "any future date" is from now on.
struct DateBounds {
  TDateTime from = 0;
  TDateTime to = 0;
  bool Contains(TDateTime value) const { return value >= from && value < to; }
};

DateBounds BoundsOf(DateRange range, TDateTime now);

// The name a request gives ("this_week") and the caption the console shows ("Bieżący
// tydzień").
std::optional<DateRange> DateRangeNamed(std::string_view name);
struct DateRangeChoice {
  DateRange range;
  std::string_view name;
  std::string_view caption;
  bool future;  // offered only for a term still to come ("Następny termin")
};
const std::vector<DateRangeChoice>& DateRangeChoices();

}  // namespace vtx
