/*
 * Reads and changes settings in an INI file, treating it as a list of lines. Nothing is cached:
 * each call reads the whole file again, finds the section with FindSection and the key with
 * FindKey, both without regard to case. WriteString changes one line or adds the missing ones, so
 * comments and the order of other lines survive. WriteLines then puts the result in place through
 * a temporary file and a rename.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/errors.h"
#include "base/strings.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

// A section header's name, or nothing for any other line.
std::optional<std::string> SectionName(const std::string& line) {
  std::string text = Trim(line);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  // Spaces inside the brackets are dropped too, so "[ Main ]" gives "Main".
  return Trim(std::string_view(text).substr(1, text.size() - 2));
}

// Expects trimmed text, as a leading space would hide the comment sign. Blank lines count as
// comments.
bool IsComment(const std::string& text) {
  return text.empty() || text.front() == ';' || text.front() == '#';
}

// The key of a "key=value" line, or nothing.
std::optional<std::string> KeyOf(const std::string& line) {
  std::string text = Trim(line);
  if (IsComment(text)) return std::nullopt;
  size_t equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  // Cut at the first equals sign: "a = b=c" has the key "a".
  return Trim(std::string_view(text).substr(0, equals));
}

std::string ValueOf(const std::string& line) {
  size_t equals = line.find('=');
  // The line must contain an equals sign, which holds for the lines FindKey picks. " a = b=c "
  // gives "b=c", and a ";" behind the value stays part of it.
  return Trim(std::string_view(line).substr(equals + 1));
}

// [begin, end) of the section's body; begin == npos when the section is missing.
struct SectionRange {
  // Index of the header line itself; the body starts one line below it.
  size_t header = std::string::npos;
  size_t end = 0;
};

// Takes the first section with the name and ends it at the next header, whatever that is called. A
// second section of the same name is therefore not searched.
SectionRange FindSection(const std::vector<std::string>& lines, std::string_view section) {
  SectionRange range;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionName(lines[i]);
    if (!name) continue;
    if (range.header != std::string::npos) {
      range.end = i;
      return range;
    }
    if (SameTextNoCase(*name, section)) range.header = i;
  }
  range.end = lines.size();
  return range;
}

std::optional<size_t> FindKey(const std::vector<std::string>& lines, const SectionRange& range,
                              std::string_view key) {
  if (range.header == std::string::npos) return std::nullopt;
  // The first of several equal keys wins, for reading as well as for replacing.
  for (size_t i = range.header + 1; i < range.end; ++i) {
    auto name = KeyOf(lines[i]);
    if (name && SameTextNoCase(*name, key)) return i;
  }
  return std::nullopt;
}

// A line break within a name or value would become a line of its own in the file and be read back
// as another setting or header. The forbidden characters are the extra ones that would break the
// part being checked.
void RequireOneLine(std::string_view text, std::string_view forbidden) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0' || forbidden.find(c) != std::string_view::npos)
      throw EVTXIvalidArgument("Niedozwolony znak w ustawieniu: " + std::string(text));
  }
}

// Accepts decimal, 0x and $ forms with the sign in front: "-$1F" gives -31. The whole text must be
// a number, so "12a" gives nothing.
std::optional<int32_t> ParseInteger(std::string_view text) {
  int base = 10;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  // Wider than the result, so that -2147483648 can be read as 2147483648 and then negated. The
  // range check below turns away 0x80000000, which is one too many for int32_t.
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

[[noreturn]] void RaiseWriteError(int error) {
  throw EInOutError(error, SystemErrorText(error));
}

}  // namespace

IniFile::IniFile(std::string path, mode_t create_mode)
    : path_(std::move(path)), create_mode_(create_mode) {}

std::vector<std::string> IniFile::ReadLines() const {
  std::vector<std::string> lines;
  fs::UniqueFd fd = fs::OpenPath(path_, O_RDONLY | O_CLOEXEC);
  // A file that does not exist yet gives no lines, so readers fall back on their defaults.
  if (!fd.Valid()) return lines;
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  size_t start = 0;
  // "a\r\nb\n" gives "a" and "b": the final line break adds no empty line, and a last line without
  // one is still kept.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

void IniFile::WriteLines(const std::vector<std::string>& lines) const {
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  mode_t mode = create_mode_;
  // The rename puts a new file in place of the old one, so the old permissions have to be carried
  // over. create_mode_ counts only when there is no file yet.
  if (auto status = fs::Status(path_, true)) mode = status->mode & 07777;
  // In the same folder as the target, because rename cannot cross file systems.
  std::string temporary = path_ + ".new";
  fs::UniqueFd fd = fs::OpenPath(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd.Valid()) RaiseWriteError(errno);
  // The mode given to open is reduced by the umask and ignored if the temporary file already
  // exists, so it is set once more here.
  if (::fchmod(fd.Get(), mode) != 0) {
    // Saved before the clean-up, which may change errno.
    int error = errno;
    fs::DeleteFile(temporary);
    RaiseWriteError(error);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.Get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      fs::DeleteFile(temporary);
      RaiseWriteError(error);
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the name on an incomplete
  // file. The result of close is checked as well, since some file systems report write errors only
  // there.
  if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
    int error = errno;
    fs::DeleteFile(temporary);
    RaiseWriteError(error);
  }
  // rename swaps the file in one step, so a reader sees either the old content or the new, never a
  // half-written file.
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    int error = errno;
    fs::DeleteFile(temporary);
    RaiseWriteError(error);
  }
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  auto lines = ReadLines();
  return FindKey(lines, FindSection(lines, section), key).has_value();
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  auto lines = ReadLines();
  auto at = FindKey(lines, FindSection(lines, section), key);
  // The default stands in for a missing key only; a key with nothing behind the equals sign gives
  // an empty string.
  return at ? ValueOf(lines[*at]) : std::string(default_value);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t default_value) const {
  if (!ValueExists(section, key)) return default_value;
  // A value that is no number, or does not fit int32_t, gives the default as well.
  return ParseInteger(ReadString(section, key, "")).value_or(default_value);
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const {
  auto lines = ReadLines();
  SectionRange range = FindSection(lines, section);
  std::vector<std::string> values;
  if (range.header == std::string::npos) return values;
  for (size_t i = range.header + 1; i < range.end; ++i) {
    std::string text = Trim(lines[i]);
    // Comments and lines without an equals sign are left out, while repeated keys are all kept.
    // Only the outer spaces go: " a = 1 " becomes "a = 1".
    if (KeyOf(text)) values.push_back(text);
  }
  return values;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  RequireOneLine(section, "[]");
  // A key "[a" with the value "b]" would give the line "[a=b]", which reads back as a section
  // header.
  RequireOneLine(key, "=[");
  RequireOneLine(value, "");
  if (Trim(key).empty() || Trim(section).empty())
    throw EVTXIvalidArgument("Pusta nazwa ustawienia.");
  // Read only after the checks, so refused input leaves the file untouched.
  auto lines = ReadLines();
  std::string entry = std::string(key) + "=" + std::string(value);
  SectionRange range = FindSection(lines, section);
  if (range.header == std::string::npos) {
    // Sets the new section apart with a blank line, unless the file is empty or already ends with
    // one.
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(entry);
  } else if (auto at = FindKey(lines, range, key)) {
    // The whole line is replaced, so the key takes the caller's spelling and any text behind the
    // old value goes.
    lines[*at] = entry;
  } else {
    // After the last non-blank line of the section, so blank separators stay in place.
    size_t insert = range.end;
    while (insert > range.header + 1 && Trim(lines[insert - 1]).empty()) --insert;
    // With the header at 0, "a=1" at 1, a blank at 2 and the next header at 3, insert goes from 3
    // to 2, and the blank line moves below the new entry.
    lines.insert(lines.begin() + static_cast<ptrdiff_t>(insert), entry);
  }
  WriteLines(lines);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace vtx
