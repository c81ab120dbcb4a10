/*
 * Measures and cuts UTF-8 text by characters, and rejects unusable station names by raising
 * EVTXBase. Counting and cutting share one test for continuation bytes, so they agree on where a
 * character starts. The checks stop at the first failure.
 */
#include "server/catalog/station_name.h"

#include <algorithm>

#include "base/errors.h"
#include "server/model/task_names.h"

namespace vtx {
namespace {

bool ContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

size_t CharacterCount(std::string_view text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !ContinuationByte(c); }));
}

std::string CutCharacters(std::string_view text, size_t characters) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ContinuationByte(text[i])) continue;
    // This is the first byte of the first surplus character: "żółw" cut to 2 ends before byte 4.
    if (seen == characters) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

void CheckStationName(std::string_view name) {
  if (name.empty()) throw EVTXBase("Błąd wewnętrzny WPC02 - Brak nazwy hosta.");
  // Characters count here, not bytes: 63 letters "ż" take 126 bytes and pass.
  if (CharacterCount(name) > kMaxStationName)
    throw EVTXBase("Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki.");
  if (!IsValidStationName(name))
    throw EVTXBase("Błąd wewnętrzny WPC06 - Nazwa hosta zawiera niedozwolone znaki.");
}

void CheckPeerIdentity(std::string_view ip, std::string_view name) {
  if (ip.empty()) throw EVTXBase("Błąd wewnętrzny WPC01 - Brak adresu IP hosta.");
  CheckStationName(name);
}

}  // namespace vtx
