#include "base/comma_text.h"

namespace vtx {
namespace {

bool IsBlank(char c) {
  return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

bool NeedsQuotes(const std::string& field) {
  for (char c : field) {
    // A NUL ends the scan: the field is written as it stands up to there.
    if (c == '\0') return false;
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',') return true;
  }
  return false;
}

std::string Quoted(const std::string& field) {
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Takes a quoted field starting at text[pos] == '"'; stops after the closing quote.
std::string TakeQuoted(std::string_view text, size_t& pos) {
  std::string field;
  ++pos;
  while (pos < text.size() && text[pos] != '\0') {
    if (text[pos] == '"') {
      if (pos + 1 < text.size() && text[pos + 1] == '"') {
        field += '"';
        pos += 2;
        continue;
      }
      ++pos;
      break;
    }
    field += text[pos++];
  }
  return field;
}

}  // namespace

std::string WriteCommaText(const std::vector<std::string>& fields) {
  if (fields.size() == 1 && fields[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += NeedsQuotes(fields[i]) ? Quoted(fields[i]) : fields[i];
  }
  return out;
}

std::vector<std::string> ReadCommaText(std::string_view text) {
  // The reader stops at a NUL, as the list form is a C text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> fields;
  size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
  };
  skip_blanks();
  while (pos < text.size()) {
    if (text[pos] == '"') {
      fields.push_back(TakeQuoted(text, pos));
    } else {
      size_t start = pos;
      while (pos < text.size() && static_cast<unsigned char>(text[pos]) > ' ' && text[pos] != ',')
        ++pos;
      fields.emplace_back(text.substr(start, pos - start));
    }
    skip_blanks();
    if (pos < text.size() && text[pos] == ',') {
      if (pos + 1 == text.size()) fields.emplace_back();
      ++pos;
      skip_blanks();
    }
  }
  return fields;
}

}  // namespace vtx
