/*
 * Reads UTF-8 names one character at a time to fold, compare, sort, check and clean them.
 * ForEachCodePoint cuts the text with DecodeAt and hands a visitor the character together with its
 * raw bytes; AppendUtf8 turns folded characters back into bytes. UpperChar is the common ground:
 * equality compares folded strings, sort weights are taken from folded characters, and the letter
 * test folds before it looks. The functions share constant tables but no changing state, so they
 * can be called in any order.
 */
#include "server/model/task_names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "server/model/task_model.h"

namespace vtx {

namespace {

struct CodePoint {
  char32_t value;  // the decoded character; a stray byte stands for itself
  size_t length;   // bytes it took
};

// Needs `at` to lie inside the text, as the lead byte is read without a bounds check. Example: "ą"
// is C4 85, so (0xC4 & 0x1F) << 6 gives 0x100 and 0x85 & 0x3F adds 5, which makes U+0105 with
// length 2.
CodePoint DecodeAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  // Two-byte leads begin at 0xC2 because 0xC0 and 0xC1 could encode nothing but values below 0x80.
  if (lead >= 0xC2 && lead < 0xE0 && continuation(at + 1)) {
    return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F)), 2};
  }
  if (lead >= 0xE0 && lead < 0xF0 && continuation(at + 1) && continuation(at + 2)) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) |
                                  (byte(at + 2) & 0x3F)),
            3};
  }
  if (lead >= 0xF0 && lead < 0xF5 && continuation(at + 1) && continuation(at + 2) &&
      continuation(at + 3)) {
    return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) |
                                  ((byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F)),
            4};
  }
  // ASCII ends here, and so does a byte that starts no complete sequence. The length of 1 keeps
  // ForEachCodePoint moving whatever the input holds.
  return {lead, 1};
}

template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit visit) {
  for (size_t at = 0; at < text.size();) {
    const CodePoint cp = DecodeAt(text, at);
    visit(cp, text.substr(at, cp.length));
    at += cp.length;
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct PolishLetter {
  char32_t lower;
  char32_t upper;
};
constexpr std::array<PolishLetter, 9> kPolishLetters{{{U'ą', U'Ą'},
                                                      {U'ć', U'Ć'},
                                                      {U'ę', U'Ę'},
                                                      {U'ł', U'Ł'},
                                                      {U'ń', U'Ń'},
                                                      {U'ó', U'Ó'},
                                                      {U'ś', U'Ś'},
                                                      {U'ź', U'Ź'},
                                                      {U'ż', U'Ż'}}};

// Characters outside a-z and the table come back unchanged, so "ä" is not folded.
char32_t UpperChar(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
  for (const PolishLetter& letter : kPolishLetters) {
    if (c == letter.lower) return letter.upper;
  }
  return c;
}

bool IsPolishUpper(char32_t c) {
  return std::any_of(kPolishLetters.begin(), kPolishLetters.end(),
                     [c](const PolishLetter& l) { return l.upper == c; });
}

// Folding first lets one upper-case test cover both cases.
bool IsLetter(char32_t c) {
  const char32_t u = UpperChar(c);
  return (u >= U'A' && u <= U'Z') || IsPolishUpper(u);
}

bool IsDigit(char32_t c) {
  return c >= U'0' && c <= U'9';
}

// Primary weights of the sort order: signs by code, then digits, then letters in the Polish
// alphabet, then every other character by code.
constexpr std::u32string_view kAlphabet = U"AĄBCĆDEĘFGHIJKLŁMNŃOÓPQRSŚTUVWXYZŹŻ";

// The bands must not overlap: "_" keeps its code 0x5F, "0" gets 0x1000, and "ć" folds to "Ć" at
// index 4 and gets 0x2004, just below "D" with 0x2005.
uint32_t Weight(char32_t c) {
  const char32_t u = UpperChar(c);
  if (IsDigit(u)) return 0x1000 + (u - U'0');
  const size_t letter = kAlphabet.find(u);
  if (letter != std::u32string_view::npos) return 0x2000 + static_cast<uint32_t>(letter);
  // Comes after the digit and letter tests because those characters are below 0x80 as well and
  // would otherwise mix with the signs.
  if (u < 0x80) return static_cast<uint32_t>(u);
  return 0x3000 + static_cast<uint32_t>(u);
}

std::vector<uint32_t> SortKey(std::string_view name) {
  std::vector<uint32_t> key;
  ForEachCodePoint(name, [&](CodePoint cp, std::string_view) { key.push_back(Weight(cp.value)); });
  return key;
}

// Keeps the characters that `keep` accepts, upper-cased, up to `limit` characters.
template <typename Keep>
std::string FilterName(std::string_view text, size_t limit, Keep keep) {
  std::string out;
  size_t taken = 0;
  ForEachCodePoint(text, [&](CodePoint cp, std::string_view) {
    // Rejected characters do not count towards the limit, so "a b" with a limit of 2 gives "AB".
    if (taken >= limit || !keep(cp.value)) return;
    AppendUtf8(out, UpperChar(cp.value));
    ++taken;
  });
  return out;
}

bool TaskNameChar(char32_t c) {
  return IsLetter(c) || IsDigit(c) || c == U'_' || c == U'-';
}

bool StationNameChar(char32_t c) {
  return TaskNameChar(c) || c == U'.';
}

}  // namespace

std::string UpperName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  ForEachCodePoint(name, [&](CodePoint cp, std::string_view raw) {
    const char32_t upper = UpperChar(cp.value);
    // An unchanged character is copied as its raw bytes. Encoding it anew would turn a stray 0xC4
    // into the two bytes of U+00C4.
    if (upper == cp.value) {
      out.append(raw);
    } else {
      AppendUtf8(out, upper);
    }
  });
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return UpperName(a) == UpperName(b);
}

int CompareNames(std::string_view a, std::string_view b) {
  const std::vector<uint32_t> ka = SortKey(a);
  const std::vector<uint32_t> kb = SortKey(b);
  if (ka < kb) return -1;
  if (kb < ka) return 1;
  // Names that differ in case alone have equal keys, so their bytes decide: "ABC" comes before
  // "abc". The result is 0 only for identical bytes, which gives sorting one fixed order.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string StripDefaultMarker(std::string_view name) {
  std::string out(name);
  // Erasing pulls the rest of the text down to `at`, so the search goes on from the same place and
  // catches a marker that followed directly.
  for (size_t at = out.find(DefaultTaskMarker); at != std::string::npos;
       at = out.find(DefaultTaskMarker, at)) {
    out.erase(at, DefaultTaskMarker.size());
  }
  return out;
}

bool HasDefaultMarker(std::string_view name) {
  return name.find(DefaultTaskMarker) != std::string_view::npos;
}

bool IsValidStationName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  size_t characters = 0;
  bool valid = true;
  ForEachCodePoint(name, [&](CodePoint cp, std::string_view) {
    ++characters;
    valid = valid && StationNameChar(cp.value);
  });
  // The limit counts characters, so 63 times "ż" passes although it takes 126 bytes.
  return valid && characters <= MaxStationNameLength;
}

bool IsValidTaskName(std::string_view name) {
  // This limit counts bytes. The 25 characters CleanTaskName allows take at most 50 bytes, as the
  // letters it keeps need two at most.
  if (name.empty() || name.size() > MaxStoredTaskNameLength) return false;
  bool valid = true;
  ForEachCodePoint(
      name, [&](CodePoint cp, std::string_view) { valid = valid && TaskNameChar(cp.value); });
  return valid;
}

std::string CleanTaskName(std::string_view text) {
  // The marker goes first: the filter alone would drop its angle brackets and leave the letters
  // DOMYŚLNE in the name. The result can be empty, which IsValidTaskName refuses.
  return FilterName(StripDefaultMarker(text), MaxTaskNameLength, TaskNameChar);
}

std::string CleanTemplateName(std::string_view text) {
  constexpr std::u32string_view kRemoved = U" .\"!/'[](){}+=-,?";
  // The test against 0x20 drops control characters. What is not listed stays, so "_" and letters
  // outside the Polish alphabet pass.
  return FilterName(text, MaxTemplateNameLength, [&](char32_t c) {
    return c >= 0x20 && kRemoved.find(c) == std::u32string_view::npos;
  });
}

}  // namespace vtx
