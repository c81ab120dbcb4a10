#include "server/app/console_log_view.h"

#include <charconv>
#include <cstdio>
#include <map>

#include "base/date_time.h"
#include "server/catalog/catalog_database.h"

namespace vtx {
namespace {

constexpr int kScanStep = 500;
constexpr size_t kMaxLogConditions = 64;

// One predefined "Zdarzenie" choice: its caption and its condition on the text, whose patterns
// are bound like any other value.
struct EventChoice {
  std::string_view caption;
  std::string_view condition;
  std::vector<std::string_view> patterns;
};

const std::vector<EventChoice>& EventChoices() {
  static const std::vector<EventChoice> choices = {
      {"Uruchomienie i zamknięcie programu",
       "coalesce(TEXT, '') LIKE ? OR coalesce(TEXT, '') LIKE ?",
       {"%Uruchomienie programu%", "%Zamknięcie programu%"}},
      {"Początek i koniec archiwizacji",
       "coalesce(TEXT, '') = ? OR coalesce(TEXT, '') LIKE ?",
       {"Wykonywanie zadania...", "%Zakończono:%"}},
      {"Awaria pamięci RAM", "coalesce(TEXT, '') LIKE ?", {"%Brak pamięci%"}},
      {"Brak uprawnień",
       "coalesce(TEXT, '') LIKE ? OR coalesce(TEXT, '') LIKE ?",
       {"%Odmowa dostępu%", "%Access%denied%"}},
      {"Ukryj \"Przeprowadzenie archiwizacji nie było możliwe\"",
       "coalesce(TEXT, '') NOT LIKE ?",
       {"%Przeprowadzenie archiwizacji nie było możliwe%"}},
  };
  return choices;
}

// The filter as one condition and its values, in the order of its "?".
class Condition {
 public:
  void And(std::string_view text, std::vector<sql::Value> values) {
    if (!text_.empty()) text_ += " AND ";
    text_ += "(";
    text_ += text;
    text_ += ")";
    for (sql::Value& value : values) values_.push_back(std::move(value));
  }
  void ApplyTo(LogView& view) { view.SetCondition(std::move(text_), std::move(values_)); }

 private:
  std::string text_;
  std::vector<sql::Value> values_;
};

// A whole number and nothing else ("1 OR 1" is none).
int32_t WholeNumber(const std::string& text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw std::invalid_argument("number");
  return value;
}

// A column's test for a value: the text with its "?" and the values they take.
std::pair<std::string, std::vector<sql::Value>> ColumnTest(LogColumn column,
                                                           const std::string& value) {
  switch (column) {
    case LogColumn::kStation:
      return {"FOLDNAME(coalesce(NAME, '')) = FOLDNAME(?)", {value}};
    case LogColumn::kTask:
      return {"FOLDNAME(coalesce(TASKNAME, '')) = FOLDNAME(?)", {value}};
    case LogColumn::kText:
      return {"coalesce(TEXT, '') = ?", {value}};
    case LogColumn::kLevel:
      return {"coalesce(LVL, 0) = ?", {int64_t{WholeNumber(value)}}};
    case LogColumn::kGroup: {
      int64_t group = WholeNumber(value);
      return {"coalesce(LOGTYPE, 0) BETWEEN ? AND ?", {group * 1000, group * 1000 + 999}};
    }
  }
  return {};
}

void AddConditions(Condition& condition, const std::vector<LogCondition>& conditions) {
  // Includes of one column join with OR; every exclude must hold.
  std::map<LogColumn, std::pair<std::string, std::vector<sql::Value>>> includes;
  for (const LogCondition& c : conditions) {
    auto [text, values] = ColumnTest(c.column, c.value);
    if (!c.include) {
      condition.And("NOT (" + text + ")", std::move(values));
      continue;
    }
    auto& [any, any_values] = includes[c.column];
    any += (any.empty() ? "" : " OR ") + text;
    for (sql::Value& v : values) any_values.push_back(std::move(v));
  }
  for (auto& [column, test] : includes) condition.And(test.first, std::move(test.second));
}

LogView FilteredView(TVTXDataBase& catalog, const LogFilter& filter) {
  LogView view(catalog, LogViewKind::kEvents, filter.show_all);
  Condition condition;
  if (!filter.station.empty())
    condition.And("FOLDNAME(coalesce(NAME, '')) = FOLDNAME(?)", {filter.station});
  if (filter.level != 0) condition.And("coalesce(LVL, 0) = ?", {int64_t{filter.level}});
  if (!filter.task.empty())
    condition.And("FOLDNAME(coalesce(TASKNAME, '')) = FOLDNAME(?)", {filter.task});
  if (filter.group >= 0)
    condition.And("coalesce(LOGTYPE, 0) BETWEEN ? AND ?",
                  {int64_t{filter.group} * 1000, int64_t{filter.group} * 1000 + 999});
  if (!filter.text.empty())
    condition.And("instr(FOLDNAME(coalesce(TEXT, '')), FOLDNAME(?)) > 0", {filter.text});
  if (filter.time) {
    DateBounds bounds = BoundsOf(*filter.time, catalog.CurrentTime());
    condition.And("LOGTIME >= ? AND LOGTIME < ?", {bounds.from, bounds.to});
  }
  if (filter.event >= 0 && filter.event < kLogEventChoices) {
    const EventChoice& choice = EventChoices()[filter.event];
    std::vector<sql::Value> values;
    for (std::string_view pattern : choice.patterns) values.emplace_back(std::string(pattern));
    condition.And(choice.condition, std::move(values));
  }
  AddConditions(condition, filter.conditions);
  condition.ApplyTo(view);
  return view;
}

nlohmann::json LogRowJson(const LogRow& row) {
  return {{"id", row.id},
          {"station", row.name},
          {"time", DateTimeText(row.time)},
          {"key_time", row.time},
          {"level", row.level},
          {"task", row.task_name},
          {"text", row.text},
          {"kind", row.kind},
          {"group", LogKindGroupName(row.kind)},
          {"detail", IsDetailedLogEntry(row.kind, row.level)}};
}

nlohmann::json KeyJson(const LogKey& key) {
  return {{"time", key.time}, {"id", key.id}};
}

std::optional<LogKey> KeyOf(const ParamReader& param, const std::string& prefix) {
  std::optional<std::string> time = param(prefix + "_time");
  if (!time) return std::nullopt;
  std::optional<std::string> id = param(prefix + "_id");
  return LogKey{std::stod(*time), std::stoll(id.value_or(""))};
}

std::optional<LogColumn> ColumnNamed(const std::string& name) {
  static const std::map<std::string, LogColumn> columns = {{"station", LogColumn::kStation},
                                                           {"level", LogColumn::kLevel},
                                                           {"task", LogColumn::kTask},
                                                           {"text", LogColumn::kText},
                                                           {"group", LogColumn::kGroup}};
  auto found = columns.find(name);
  if (found == columns.end()) return std::nullopt;
  return found->second;
}

std::vector<LogCondition> ConditionsOf(const std::string& text) {
  std::vector<LogCondition> conditions;
  nlohmann::json list = nlohmann::json::parse(text);
  // What a person adds from the menu; more would only make the statement long.
  if (!list.is_array() || list.size() > kMaxLogConditions) throw std::invalid_argument("list");
  for (const nlohmann::json& item : list) {
    std::optional<LogColumn> column = ColumnNamed(item.at("column").get<std::string>());
    if (!column) throw std::invalid_argument("column");
    LogCondition c{*column, item.at("include").get<bool>(), item.at("value").get<std::string>()};
    if (c.column == LogColumn::kLevel || c.column == LogColumn::kGroup) (void)WholeNumber(c.value);
    conditions.push_back(std::move(c));
  }
  return conditions;
}

}  // namespace

std::string_view LogEventCaption(int choice) {
  return EventChoices().at(choice).caption;
}

std::optional<LogFilter> LogFilterOf(const ParamReader& param) {
  LogFilter filter;
  filter.station = param("station").value_or("");
  filter.text = param("text").value_or("");
  filter.task = param("task").value_or("");
  filter.show_all = param("all").value_or("") == "1";
  try {
    if (auto level = param("level")) filter.level = WholeNumber(*level);
    if (auto group = param("group")) filter.group = WholeNumber(*group);
    if (auto event = param("event")) filter.event = WholeNumber(*event);
    if (filter.event >= kLogEventChoices || filter.event < -1) return std::nullopt;
    if (auto time = param("time")) {
      filter.time = DateRangeNamed(*time);
      if (!filter.time) return std::nullopt;
    }
    if (auto cond = param("cond")) filter.conditions = ConditionsOf(*cond);
    filter.before = KeyOf(param, "before");
    filter.after = KeyOf(param, "after");
  } catch (const std::exception&) {  // a number or a list that is not one
    return std::nullopt;
  }
  return filter;
}

nlohmann::json LogPage(TVTXDataBase& catalog, const LogFilter& filter) {
  LogView view = FilteredView(catalog, filter);
  nlohmann::json rows = nlohmann::json::array();
  if (filter.after) {
    std::vector<LogRow> newer = view.After(*filter.after, kLogNewerRows + 1);
    const bool gap = newer.size() > static_cast<size_t>(kLogNewerRows);
    if (gap) newer.erase(newer.begin());
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) rows.push_back(LogRowJson(*it));
    return {{"rows", rows}, {"gap", gap}};
  }
  // One row more than a page says whether older ones match; pages come oldest first.
  std::vector<LogRow> page =
      filter.before ? view.Before(*filter.before, kLogPageRows + 1) : view.Newest(kLogPageRows + 1);
  const bool more = page.size() > static_cast<size_t>(kLogPageRows);
  if (more) page.erase(page.begin());
  for (auto it = page.rbegin(); it != page.rend(); ++it) rows.push_back(LogRowJson(*it));
  nlohmann::json answer = {{"rows", rows}};
  if (more) answer["more"] = KeyJson(KeyOf(page.front()));
  return answer;
}

nlohmann::json LogStationChoices(TVTXDBAbstractionLayer& db) {
  nlohmann::json names = nlohmann::json::array(
      {kLogServer, kLogHelper, kLogReplicatorHdd, kLogReplicatorOdd, kLogReplicatorMtd});
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name))
    if (!name->starts_with(".")) names.push_back(*name);
  return {{"stations", names}};
}

nlohmann::json LogTaskChoices(TVTXDataBase& catalog) {
  auto s = catalog.Connection().Prepare(
      "SELECT DISTINCT TASKNAME FROM LOG WHERE coalesce(TASKNAME, '') <> '' ORDER BY TASKNAME");
  nlohmann::json names = nlohmann::json::array();
  while (s.Step()) names.push_back(s.Text(0));
  return {{"tasks", names}};
}

// ---- export ------------------------------------------------------------------------------

namespace {

struct ExportField {
  std::string_view caption;
  std::string (*value)(const LogRow&);
};

const char* LevelName(int32_t level) {
  switch (level) {
    case 3000:
      return "Ostrzeżenie";
    case 5000:
      return "Błąd";
    default:
      return "Informacja";
  }
}

const ExportField kFields[] = {
    {"Czas", [](const LogRow& r) { return DateTimeText(r.time); }},
    {"Poziom", [](const LogRow& r) { return std::string(LevelName(r.level)); }},
    {"Stacja", [](const LogRow& r) { return r.name; }},
    {"Zadanie", [](const LogRow& r) { return r.task_name; }},
    {"Op.", [](const LogRow& r) { return LogKindGroupName(r.kind); }},
    {"Zdarzenie", [](const LogRow& r) { return r.text; }},
};

// Tabs and line breaks inside a value would split its line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// A value that a spreadsheet would take for a formula (a log text comes from workers and
// file names) is kept as text by a leading apostrophe.
std::string CsvField(std::string_view text) {
  std::string quoted = "\"";
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos)
    quoted += '\'';
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(at + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
    return 0;  // too long a form, a surrogate, beyond U+10FFFF
  return length;
}

// Markup characters become references; so do line breaks where `breaks` asks (an attribute
// or a spreadsheet cell keeps them only so). Control characters that XML cannot hold at all
// are left out, and bytes that are no UTF-8 (a file name of a workstation may hold them)
// become U+FFFD, so that the file stays readable.
std::string Escaped(std::string_view text, bool breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t length = SequenceLength(text, at);
      if (length == 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(at, length));
        at += length - 1;
      }
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += breaks ? "&#10;" : "\n";
        break;
      case '\t':
        out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// 'text' with its quotes doubled: the standard SQL literal, which takes line breaks as they are.
std::string SqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string SqlReal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("NULL");
}

class ExportWriter {
 public:
  explicit ExportWriter(LogExportFormat format) : format_(format) {}
  std::string Begin() const;
  std::string Row(const LogRow& row) const;
  std::string End() const;

 private:
  template <typename Cell>
  std::string Line(const std::string& open, const std::string& close, const Cell& cell) const {
    std::string line = open;
    for (const ExportField& field : kFields) line += cell(field);
    return line + close;
  }
  LogExportFormat format_;
};

std::string ExportWriter::Begin() const {
  auto caption = [](const ExportField& f) { return std::string(f.caption); };
  switch (format_) {
    case LogExportFormat::kText: {
      std::string line;
      for (const ExportField& f : kFields) line += (line.empty() ? "" : "\t") + caption(f);
      return line + "\n";
    }
    case LogExportFormat::kCsv: {
      std::string line = "\xEF\xBB\xBF";
      for (const ExportField& f : kFields)
        line += (line.size() > 3 ? ";" : "") + CsvField(f.caption);
      return line + "\r\n";
    }
    case LogExportFormat::kHtml:
      return "<!DOCTYPE html>\n<html lang=\"pl\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<title>Dziennik zdarzeń</title>\n<style>td { white-space: pre-wrap; }</style>\n"
             "</head>\n<body>\n<table border=\"1\">\n" +
             Line("<tr>", "</tr>\n",
                  [&](const ExportField& f) { return "<th>" + caption(f) + "</th>"; });
    case LogExportFormat::kXml:
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Dziennik>\n";
    case LogExportFormat::kXls:
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<?mso-application progid=\"Excel.Sheet\"?>\n"
             "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
             "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
             "<Worksheet ss:Name=\"Dziennik zdarzeń\">\n<Table>\n" +
             Line("<Row>", "</Row>\n", [&](const ExportField& f) {
               return "<Cell><Data ss:Type=\"String\">" + caption(f) + "</Data></Cell>";
             });
    case LogExportFormat::kSql:
      break;
  }
  return {};
}

// XML element names of the fields, in kFields' order.
constexpr std::string_view kXmlNames[] = {"Czas", "Poziom", "Stacja", "Zadanie", "Op", "Zdarzenie"};

std::string ExportWriter::Row(const LogRow& row) const {
  switch (format_) {
    case LogExportFormat::kText: {
      std::string line;
      for (const ExportField& f : kFields)
        line += (line.empty() ? "" : "\t") + OneLine(f.value(row));
      return line + "\n";
    }
    case LogExportFormat::kCsv: {
      std::string line;
      for (const ExportField& f : kFields)
        line += (line.empty() ? "" : ";") + CsvField(f.value(row));
      return line + "\r\n";
    }
    case LogExportFormat::kHtml:
      return Line("<tr>", "</tr>\n", [&](const ExportField& f) {
        return "<td>" + Escaped(f.value(row), false) + "</td>";
      });
    case LogExportFormat::kXml: {
      std::string entry = "<Wpis>";
      for (size_t i = 0; i < std::size(kFields); ++i)
        entry += "<" + std::string(kXmlNames[i]) + ">" + Escaped(kFields[i].value(row), false) +
                 "</" + std::string(kXmlNames[i]) + ">";
      return entry + "</Wpis>\n";
    }
    case LogExportFormat::kXls:
      return Line("<Row>", "</Row>\n", [&](const ExportField& f) {
        return "<Cell><Data ss:Type=\"String\">" + Escaped(f.value(row), true) + "</Data></Cell>";
      });
    case LogExportFormat::kSql:
      return "INSERT INTO LOG (NAME, LOGTIME, LVL, TEXT, LOGTYPE, LOGADD, TASKNAME) VALUES (" +
             SqlText(row.name) + ", " + SqlReal(row.time) + ", " + std::to_string(row.level) +
             ", " + SqlText(row.text) + ", " + std::to_string(row.kind) + ", " +
             std::to_string(row.extra) + ", " + SqlText(row.task_name) + ");\n";
  }
  return {};
}

std::string ExportWriter::End() const {
  switch (format_) {
    case LogExportFormat::kHtml:
      return "</table>\n</body>\n</html>\n";
    case LogExportFormat::kXml:
      return "</Dziennik>\n";
    case LogExportFormat::kXls:
      return "</Table>\n</Worksheet>\n</Workbook>\n";
    case LogExportFormat::kSql:
      return "COMMIT;\n";
    default:
      return {};
  }
}

// The table's own definition, so that the script makes the log as the catalog has it.
std::string SqlScriptBegin(TVTXDataBase& catalog) {
  auto s = catalog.Connection().Prepare(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'LOG' COLLATE NOCASE");
  std::string create = s.Step() ? s.Text(0) : std::string();
  return "-- Dziennik zdarzeń\n" + create + ";\nBEGIN TRANSACTION;\n";
}

struct FormatInfo {
  LogExportFormat format;
  std::string_view name;
  std::string_view content_type;
};

constexpr FormatInfo kFormats[] = {
    {LogExportFormat::kText, "txt", "text/plain; charset=utf-8"},
    {LogExportFormat::kCsv, "csv", "text/csv; charset=utf-8"},
    {LogExportFormat::kHtml, "html", "text/html; charset=utf-8"},
    {LogExportFormat::kXml, "xml", "application/xml; charset=utf-8"},
    {LogExportFormat::kXls, "xls", "application/vnd.ms-excel"},
    {LogExportFormat::kSql, "sql", "application/sql; charset=utf-8"},
};

}  // namespace

std::optional<LogExportFormat> LogExportFormatNamed(std::string_view name) {
  for (const FormatInfo& f : kFormats)
    if (f.name == name) return f.format;
  return std::nullopt;
}

std::string_view LogExportExtension(LogExportFormat format) {
  for (const FormatInfo& f : kFormats)
    if (f.format == format) return f.name;
  return "txt";
}

std::string_view LogExportContentType(LogExportFormat format) {
  for (const FormatInfo& f : kFormats)
    if (f.format == format) return f.content_type;
  return "application/octet-stream";
}

std::string LogExport(TVTXDataBase& catalog, const LogFilter& filter, LogExportFormat format) {
  const bool whole_table = format == LogExportFormat::kSql;
  LogView view =
      whole_table ? LogView(catalog, LogViewKind::kEvents, true) : FilteredView(catalog, filter);
  ExportWriter writer(format);
  std::string text = whole_table ? SqlScriptBegin(catalog) : writer.Begin();
  for (std::vector<LogRow> page = view.Oldest(kScanStep); !page.empty();
       page = view.After(KeyOf(page.back()), kScanStep)) {
    for (const LogRow& row : page) text += writer.Row(row);
    if (page.size() < static_cast<size_t>(kScanStep)) break;
  }
  return text + writer.End();
}

}  // namespace vtx
