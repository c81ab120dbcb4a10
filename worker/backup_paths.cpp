/*
 * Turns the comma-separated path lists of a request into masks and matches paths against them.
 * PreparePathList splits a list and expands each entry through the lookup it is given;
 * ExactIncludeMasks and WriterMasks each derive their own masks from such a list. The matching
 * itself is left to fs::MatchesMask. No state is kept between calls, and the remaining functions
 * work on single entries, stored names and display paths.
 */
#include "worker/backup_paths.h"

#include <algorithm>
#include <cstdlib>

#include "base/comma_text.h"
#include "common/archive/file_list.h"
#include "platform/file_io.h"

namespace vtx::worker {
namespace {

constexpr char kEllipsis[] = "...";

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

// Case-insensitive order; entries equal but for case keep a fixed order among themselves.
bool PathListOrder(const std::string& a, const std::string& b) {
  int by_text = CompareText(a, b);
  // Without the tie-break, equal entries could end up with a case variant between them, and
  // std::unique, which drops only neighbours, would keep both.
  return by_text != 0 ? by_text < 0 : a < b;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest head of `text` of at most `bytes` bytes that does not split a character.
std::string_view HeadOf(std::string_view text, size_t bytes) {
  // Past this line text[bytes], the first byte to be dropped, exists. While it is a UTF-8
  // continuation byte the cut lies inside a character, so it moves back to that character's first
  // byte.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && IsContinuationByte(text[bytes])) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string ExpandEnvironment(std::string_view text, const EnvironmentLookup& lookup) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('%', pos);
    // With no opening "%" npos is passed on, since open + 1 would wrap to 0 and find a "%" already
    // handled.
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string name(text.substr(open + 1, close - open - 1));
    auto value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      out += *value;
      // Goes on behind the name in the input, so a "%" inside the value is not expanded again.
      pos = close + 1;
    } else {
      // The closing "%" may open the next name ("%NOTSET%HOME%").
      out.append(text.substr(open, close - open));
      pos = close;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> PreparePathList(std::string_view comma_text, bool include,
                                         const EnvironmentLookup& lookup) {
  std::vector<std::string> entries;
  for (const std::string& field : ReadCommaText(comma_text)) {
    if (field.empty()) continue;
    // Expanded after the split, so a comma in a value makes no new entry, and before the root
    // test, so "%HOME%/x" with HOME "/home/jan" gets no second "/".
    std::string entry = ExpandEnvironment(field, lookup);
    if (include && entry.front() != '/') entry.insert(0, "/");
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), PathListOrder);
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

std::string FoldAnyNameMask(std::string entry) {
  for (size_t at = entry.find("*.*"); at != std::string::npos; at = entry.find("*.*", at + 1))
    entry.replace(at, 3, "*");
  return entry;
}

std::vector<std::string> ExactIncludeMasks(
    const std::vector<std::string>& include,
    const std::function<bool(const std::string&)>& is_folder) {
  std::vector<std::string> masks;
  for (const std::string& entry : include) {
    std::string mask = FoldAnyNameMask(entry);
    masks.push_back(mask);
    // is_folder is asked only about masks without a wildcard. The folder's own mask stays beside
    // the one for its content.
    if (!HasWildcard(mask) && is_folder(mask))
      masks.push_back(mask.back() == '/' ? mask + "*" : mask + "/*");
  }
  return masks;
}

std::vector<std::string> WriterMasks(const std::vector<std::string>& include) {
  std::vector<std::string> masks;
  for (const std::string& entry : include) {
    std::string mask = FoldAnyNameMask(entry);
    size_t slash = mask.find_last_of('/');
    size_t star = mask.find('*');
    if (slash != std::string::npos && star != std::string::npos && star < slash)
      mask.resize(star + 1);
    if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(mask);
  }
  return masks;
}

bool MatchesIncludeMask(std::string_view path, std::string_view mask) {
  return fs::MatchesMask(std::string(path), std::string(mask));
}

bool MatchesExcludeMask(std::string_view path, std::string_view mask) {
  if (mask.find('/') != std::string_view::npos) return MatchesIncludeMask(path, mask);
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return fs::MatchesMask(std::string(name), std::string(mask));
}

AccessCheck AccessCheckOf(const std::string& entry) {
  size_t wildcard = entry.find_first_of("*?");
  if (wildcard == std::string::npos) return {entry, false};
  std::string head = entry.substr(0, wildcard);
  size_t slash = head.find_last_of('/');
  return {slash == std::string::npos ? std::string("/") : head.substr(0, slash + 1), true};
}

std::string StoredNameOf(std::string_view path) {
  size_t first = path.find_first_not_of('/');
  return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

std::string WithoutFragmentNumber(std::string_view name) {
  constexpr size_t kDigits = 8;
  // The size test keeps the index from wrapping and leaves a bare "/00000012" unchanged instead of
  // returning an empty name.
  if (name.size() <= kDigits + 1 || name[name.size() - kDigits - 1] != '/')
    return std::string(name);
  std::string_view digits = name.substr(name.size() - kDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(name);
  return std::string(name.substr(0, name.size() - kDigits - 1));
}

std::string CompactPath(std::string_view path, size_t limit) {
  if (path.size() <= limit) return std::string(path);
  const size_t ellipsis = sizeof kEllipsis - 1;
  if (limit <= ellipsis) return std::string(HeadOf(path, limit));
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash);
  // name still has its leading "/". When it fills the limit together with the dots, no folder part
  // is shown and the dots go to the end.
  if (name.size() + ellipsis >= limit)
    return std::string(HeadOf(name, limit - ellipsis)) + kEllipsis;
  std::string_view head = HeadOf(path, limit - ellipsis - name.size());
  return std::string(head) + kEllipsis + std::string(name);
}

}  // namespace vtx::worker
