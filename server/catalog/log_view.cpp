#include "server/catalog/log_view.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <thread>

namespace vtx {
namespace {

// RowFrom reads these columns by position, 0 to 7; change the order in both places.
constexpr std::string_view kRowColumns =
    "rowid, NAME, LOGTIME, LVL, TEXT, LOGTYPE, LOGADD, TASKNAME";

// The routine kinds that the event view hides at information level.
constexpr int32_t kRoutineKinds[] = {100, 1100, 1200, 1400, 1450, 2000, 3100};
constexpr int32_t kRoutineLevel = 2000;  // at most

std::string RoutineFilter() {
  std::string kinds;
  for (int32_t kind : kRoutineKinds) kinds += (kinds.empty() ? "" : ", ") + std::to_string(kind);
  return "NOT (coalesce(LOGTYPE, 0) IN (" + kinds +
         ") AND coalesce(LVL, 0) <= " + std::to_string(kRoutineLevel) + ")";
}

// kEvents has no pseudo-station, and BindFilter does not ask for one.
std::string_view PseudoStationOf(LogViewKind kind) {
  switch (kind) {
    case LogViewKind::kReplicationHdd:
      return kLogReplicatorHdd;
    case LogViewKind::kReplicationOdd:
      return kLogReplicatorOdd;
    case LogViewKind::kReplicationMtd:
      return kLogReplicatorMtd;
    case LogViewKind::kEvents:
      break;
  }
  return {};
}

LogRow RowFrom(const sql::Statement& s) {
  LogRow row;
  row.id = s.Integer(0);
  row.name = s.Text(1);
  row.time = s.Real(2);
  row.level = static_cast<int32_t>(s.Integer(3));
  row.text = s.Text(4);
  row.kind = static_cast<int32_t>(s.Integer(5));
  row.extra = static_cast<int32_t>(s.Integer(6));
  row.task_name = s.Text(7);
  return row;
}

}  // namespace

bool IsDetailedLogEntry(int32_t kind, int32_t level) {
  return level <= kRoutineLevel && std::find(std::begin(kRoutineKinds), std::end(kRoutineKinds),
                                             kind) != std::end(kRoutineKinds);
}

std::string LogKindGroupName(int32_t kind) {
  // Integer division picks the group: 1450 / 1000 = 1 gives "Archiwizacja". From 5000 on the name
  // is empty.
  switch (kind / 1000) {
    case 0:
      return "System";
    case 1:
      return "Archiwizacja";
    case 2:
      return "Wykonywanie skryptu";
    case 3:
      return "Operacje pomocnicze";
    case 4:
      return "Odzyskiwanie";
  }
  return {};
}

LogView::LogView(TVTXDataBase& catalog, LogViewKind kind, bool show_all)
    : catalog_(catalog), kind_(kind), show_all_(show_all) {}

void LogView::SetCondition(std::string condition, std::vector<sql::Value> values) {
  condition_ = std::move(condition);
  condition_values_ = std::move(values);
}

std::string LogView::Filter() const {
  std::string filter;
  if (kind_ != LogViewKind::kEvents) {
    filter = "NAME = ?";
  } else {
    filter = show_all_ ? "1" : RoutineFilter();
  }
  if (!condition_.empty()) filter += " AND (" + condition_ + ")";
  return filter;
}

void LogView::BindFilter(sql::Statement& s, int& index) const {
  if (kind_ != LogViewKind::kEvents) s.Bind(++index, PseudoStationOf(kind_));
  for (const sql::Value& value : condition_values_) s.Bind(++index, value);
}

std::vector<LogRow> LogView::Page(std::string_view condition, bool descending, const LogKey* key,
                                  int count) {
  // The row id breaks ties in the same direction as the time. It must match the (LOGTIME, rowid)
  // comparison of the key, or paging would skip or repeat events of one moment.
  const char* order =
      descending ? " ORDER BY LOGTIME DESC, rowid DESC" : " ORDER BY LOGTIME, rowid";
  auto s = catalog_.Connection().Prepare("SELECT " + std::string(kRowColumns) + " FROM LOG WHERE " +
                                         Filter() + std::string(condition) + order + " LIMIT ?");
  int index = 0;
  BindFilter(s, index);
  if (key) {
    s.Bind(++index, key->time);
    s.Bind(++index, key->id);
  }
  // SQLite takes a negative LIMIT as no limit, so a negative count is turned into an empty page.
  s.Bind(++index, int64_t{std::max(count, 0)});
  std::vector<LogRow> rows;
  while (s.Step()) rows.push_back(RowFrom(s));
  // Reading backwards makes the limit keep the rows nearest the key; the page is then turned to
  // oldest first.
  if (descending) std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<LogRow> LogView::Newest(int count) {
  return Page("", true, nullptr, count);
}

std::vector<LogRow> LogView::Oldest(int count) {
  return Page("", false, nullptr, count);
}

std::vector<LogRow> LogView::Before(const LogKey& key, int count) {
  return Page(" AND (LOGTIME, rowid) < (?, ?)", true, &key, count);
}

std::vector<LogRow> LogView::After(const LogKey& key, int count) {
  return Page(" AND (LOGTIME, rowid) > (?, ?)", false, &key, count);
}

int64_t LogView::Count() {
  auto s = catalog_.Connection().Prepare("SELECT count(*) FROM LOG WHERE " + Filter());
  int index = 0;
  BindFilter(s, index);
  // count(*) without grouping yields exactly one row, even for an empty log.
  s.Step();
  return s.Integer(0);
}

int64_t LogView::CountBefore(const LogKey& key) {
  auto s = catalog_.Connection().Prepare("SELECT count(*) FROM LOG WHERE " + Filter() +
                                         " AND (LOGTIME, rowid) < (?, ?)");
  int index = 0;
  BindFilter(s, index);
  s.Bind(++index, key.time);
  s.Bind(++index, key.id);
  s.Step();
  return s.Integer(0);
}

int64_t CountOnOwnThread(const CatalogEnvironment& env, LogViewKind kind, bool show_all,
                         const std::function<void(int)>& progress) {
  std::promise<int64_t> promise;
  std::future<int64_t> count = promise.get_future();
  // The references stay valid because the jthread is declared after the promise: it is destroyed,
  // and so joined, first, even when `progress` throws.
  std::jthread counter([&env, kind, show_all, &promise] {
    try {
      TVTXDataBase catalog(env);
      promise.set_value(LogView(catalog, kind, show_all).Count());
    } catch (...) {
      // An exception leaving the thread function would end the process; stored here, it is
      // rethrown by get().
      promise.set_exception(std::current_exception());
    }
  });
  while (count.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (progress) progress(1);
  // Called before get(), so the final 0 arrives even when the count failed.
  if (progress) progress(0);
  return count.get();
}

int64_t ScaledRecordNumber(int64_t real_number, int64_t real_count) {
  // Record 1 of 4 gives 250000. An empty log divides by 1 instead of 0.
  return std::llround(static_cast<double>(real_number) * kScaledRecordCount /
                      static_cast<double>(std::max<int64_t>(real_count, 1)));
}

int64_t RealRecordNumber(int64_t scaled, int64_t real_count) {
  // Record 1 of the scale in a log of 10 rounds to 0, which is raised to 1.
  return std::max<int64_t>(
      1, std::llround(static_cast<double>(real_count) * scaled / kScaledRecordCount));
}

}  // namespace vtx
