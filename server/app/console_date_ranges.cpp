#include "server/app/console_date_ranges.h"

#include <cmath>

namespace vtx {
namespace {

constexpr TDateTime kEndOfTime = 2958466;  // 10000-01-01: later than any term

TDateTime MonthStart(int year, int month) {
  while (month < 1) {
    month += 12;
    --year;
  }
  while (month > 12) {
    month -= 12;
    ++year;
  }
  return EncodeDateTime(year, month, 1);
}

}  // namespace

DateBounds BoundsOf(DateRange range, TDateTime now) {
  const TDateTime today = std::floor(now);
  const DateTimeParts parts = DecodeDateTime(today);
  // day_of_week counts from Sunday = 1; the Polish week begins on Monday.
  const TDateTime monday = today - (parts.day_of_week + 5) % 7;
  const TDateTime this_month = MonthStart(parts.year, parts.month);
  switch (range) {
    case DateRange::kLastMonth:
      return {MonthStart(parts.year, parts.month - 1), this_month};
    case DateRange::kThisMonth:
      return {this_month, MonthStart(parts.year, parts.month + 1)};
    case DateRange::kLastTwoWeeks:
      return {monday - 14, monday};
    case DateRange::kLastWeek:
      return {monday - 7, monday};
    case DateRange::kThisWeek:
      return {monday, monday + 7};
    case DateRange::kLast30Days:
      return {today - 29, today + 1};
    case DateRange::kLast14Days:
      return {today - 13, today + 1};
    case DateRange::kLast7Days:
      return {today - 6, today + 1};
    case DateRange::kYesterday:
      return {today - 1, today};
    case DateRange::kToday:
      return {today, today + 1};
    case DateRange::kTomorrow:
      return {today + 1, today + 2};
    case DateRange::kNext7Days:
      return {today, today + 7};
    case DateRange::kNext30Days:
      return {today, today + 30};
    case DateRange::kFuture:
      return {now, kEndOfTime};
  }
  return {};
}

const std::vector<DateRangeChoice>& DateRangeChoices() {
  static const std::vector<DateRangeChoice> choices = {
      {DateRange::kLastMonth, "last_month", "Poprzedni miesiąc", false},
      {DateRange::kThisMonth, "this_month", "Bieżący miesiąc", false},
      {DateRange::kLastTwoWeeks, "last_two_weeks", "Poprzednie dwa tygodnie", false},
      {DateRange::kLastWeek, "last_week", "Poprzedni tydzień", false},
      {DateRange::kThisWeek, "this_week", "Bieżący tydzień", false},
      {DateRange::kLast30Days, "last_30_days", "Ostatnie 30 dni", false},
      {DateRange::kLast14Days, "last_14_days", "Ostatnie 14 dni", false},
      {DateRange::kLast7Days, "last_7_days", "Ostatnie 7 dni", false},
      {DateRange::kYesterday, "yesterday", "Wczoraj", false},
      {DateRange::kToday, "today", "Dzisiaj", false},
      {DateRange::kTomorrow, "tomorrow", "Jutro", true},
      {DateRange::kNext7Days, "next_7_days", "Następne 7 dni", true},
      {DateRange::kNext30Days, "next_30_days", "Następne 30 dni", true},
      {DateRange::kFuture, "future", "Dowolna data w przyszłości", true},
  };
  return choices;
}

std::optional<DateRange> DateRangeNamed(std::string_view name) {
  for (const DateRangeChoice& choice : DateRangeChoices())
    if (choice.name == name) return choice.range;
  return std::nullopt;
}

}  // namespace vtx
