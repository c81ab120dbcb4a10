// The event log page ("Dziennik zdarzeń") as JSON: pages of the log chosen by the filter bar
// and the log menu's "Include" / "Exclude", the filters' choices and the export files. Every
// value of a filter reaches the query as a bound parameter.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/console_date_ranges.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/log_view.h"

namespace vtx {

// A cell value added from the log menu: "Include" keeps the rows equal to it, "Exclude" the
// rows that differ. Several includes of one column keep the rows equal to any of them.
enum class LogColumn { kStation, kLevel, kTask, kText, kGroup };
struct LogCondition {
  LogColumn column = LogColumn::kStation;
  bool include = true;
  std::string value;
};

// The predefined choices of "Zdarzenie", in the order the filter offers them.
inline constexpr int kLogEventChoices = 5;
std::string_view LogEventCaption(int choice);

struct LogFilter {
  std::string station;            // empty: every station; else the name without regard to case
  int32_t level = 0;              // 0: every level; else exactly 2000, 3000 or 5000
  std::string text;               // empty: any; else a part of the text, without regard to case
  std::string task;               // empty: every task; else the task name without regard to case
  int32_t group = -1;             // "Op.": -1 every kind; 0 … 4 the kinds group * 1000 … + 999
  std::optional<DateRange> time;  // "Czas"
  int event = -1;                 // "Zdarzenie": -1 any, else one of the predefined choices
  std::vector<LogCondition> conditions;
  bool show_all = false;         // "Szczegóły": the detailed entries too
  std::optional<LogKey> before;  // the page just older than this row; none: the newest
  std::optional<LogKey> after;   // only the rows newer than this one (a view kept in place)
};

inline constexpr int kLogPageRows = 100;
// The rows newer than a view kept in place that one answer brings at most; beyond them the
// answer says "gap" and the view starts again from the newest.
inline constexpr int kLogNewerRows = 1000;

// The filter from a request's parameters (station, level, text, task, group, time, event,
// cond = a JSON list of {column, include, value}, all, before_time/before_id,
// after_time/after_id); none for a malformed one.
using ParamReader = std::function<std::optional<std::string>(const std::string&)>;
std::optional<LogFilter> LogFilterOf(const ParamReader& param);

// Rows newest first; "more" holds the key to ask for the next older page with, when older
// rows match.
nlohmann::json LogPage(TVTXDataBase& catalog, const LogFilter& filter);

// "Eksportuj...": every row the filter shows (its keys ignored), oldest first, in the format
// of the chosen file type; the SQL script holds the whole log table whatever the filter.
// XLS is the spreadsheet's XML form, which spreadsheet programs open as a workbook.
enum class LogExportFormat { kText, kCsv, kHtml, kXml, kXls, kSql };
std::optional<LogExportFormat> LogExportFormatNamed(std::string_view name);
std::string_view LogExportExtension(LogExportFormat format);
std::string_view LogExportContentType(LogExportFormat format);
std::string LogExport(TVTXDataBase& catalog, const LogFilter& filter, LogExportFormat format);

// The choices of the "Stacja" filter: the pseudo-stations, then the stations of the catalog.
nlohmann::json LogStationChoices(TVTXDBAbstractionLayer& db);
// The choices of "Zadanie": every task name the log holds.
nlohmann::json LogTaskChoices(TVTXDataBase& catalog);

}  // namespace vtx
