/*
 * Pins down which names registration accepts, which message each refusal carries, and how text is
 * cut by characters. A helper turns the raised error into text, so one table can hold accepted and
 * refused names alike. The exact messages matter, because they show which of the ordered checks
 * refused the name.
 */
#include "server/catalog/station_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/errors.h"

namespace vtx {
namespace {

std::string IdentityFailure(std::string_view ip, std::string_view name) {
  try {
    CheckPeerIdentity(ip, name);
  } catch (const EVTXBase& e) {
    return e.what();
  }
  // An empty text means the identity was accepted; an exception of another type would escape and
  // fail the test.
  return {};
}

TEST(StationName, RegistrationChecks) {
  const std::string wpc06 = "Błąd wewnętrzny WPC06 - Nazwa hosta zawiera niedozwolone znaki.";
  std::string polish63;
  // Each "ż" is two bytes, so a limit counted in bytes would wrongly refuse this name.
  for (int i = 0; i < 63; ++i) polish63 += "ż";
  struct Case {
    std::string ip, name, failure;
  } cases[] = {
      {"10.0.0.1", "PC-01", ""},
      {"10.0.0.1", std::string(63, 'a'), ""},
      {"10.0.0.1", polish63, ""},
      {"10.0.0.1", "a.b", ""},
      {"", "PC", "Błąd wewnętrzny WPC01 - Brak adresu IP hosta."},
      {"10.0.0.1", "", "Błąd wewnętrzny WPC02 - Brak nazwy hosta."},
      {"10.0.0.1", std::string(64, 'a'),
       "Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki."},
      {"10.0.0.1", polish63 + "ż", "Błąd wewnętrzny WPC03 - Nazwa hosta dłuższa niż 63 znaki."},
      {"10.0.0.1", "a/b", wpc06},
      {"10.0.0.1", "a\\b", wpc06},
      {"10.0.0.1", "..", wpc06},
      {"10.0.0.1", "a..b", wpc06},
      {"10.0.0.1", ".PATTERN", wpc06},
      {"10.0.0.1", "a\nb", wpc06},
      {"10.0.0.1", std::string("a\0b", 3), wpc06},
      {"10.0.0.1", "a\x7f", wpc06},
      {"10.0.0.1", "a;b", wpc06},
      {"10.0.0.1", "a b", wpc06},
      {"10.0.0.1", "-a", wpc06},
  };
  for (const Case& c : cases) EXPECT_EQ(IdentityFailure(c.ip, c.name), c.failure) << c.name;
}

TEST(StationName, CutsWholeCharacters) {
  EXPECT_EQ(CutCharacters("abc", 2), "ab");
  EXPECT_EQ(CutCharacters("żółw", 2), "żó");
  // A limit beyond the end returns the whole text.
  EXPECT_EQ(CutCharacters("ab", 5), "ab");
  EXPECT_EQ(CharacterCount("żółw"), 4u);
}

}  // namespace
}  // namespace vtx
