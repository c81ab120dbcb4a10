/*
 * Pins down folding, sort order, marker handling, validity and cleaning of names with literal
 * examples. The tests call the public functions directly and need no fixture or set-up. Polish
 * letters appear in most of them because they take two bytes, which shows whether a limit counts
 * characters or bytes.
 */
#include "server/model/task_names.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(TaskNames, CaseFoldingTakesInPolishLetters) {
  EXPECT_EQ(UpperName("zażółć gęślą jaźń"), "ZAŻÓŁĆ GĘŚLĄ JAŹŃ");
  EXPECT_TRUE(SameName("Żółw", "ŻÓŁW"));
  EXPECT_FALSE(SameName("ZOLW", "ŻÓŁW"));
  EXPECT_EQ(UpperName("a\xC4"), "A\xC4");  // a stray byte stays as it is
}

// Compares each neighbouring pair both ways, so a comparison that is not antisymmetric fails too.
// "a1" stands between "A" and "AZ": the shorter name comes first, then a digit before a letter.
TEST(TaskNames, OrderIsPolishAlphabeticalWithoutCase) {
  const char* const ordered[] = {"-", "_A", "0", "9", "A", "a1", "AZ", "Ą", "B", "C", "Ć", "E",
                                 "Ę", "L",  "Ł", "N", "Ń", "O",  "Ó",  "S", "Ś", "Z", "Ź", "Ż"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(CompareNames(ordered[i], ordered[i + 1]), 0) << ordered[i] << " " << ordered[i + 1];
    EXPECT_GT(CompareNames(ordered[i + 1], ordered[i]), 0) << ordered[i] << " " << ordered[i + 1];
  }
  EXPECT_EQ(CompareNames("ABC", "ABC"), 0);
  EXPECT_NE(CompareNames("abc", "ABC"), 0);  // equal letters still give one fixed order
}

TEST(TaskNames, DefaultMarker) {
  EXPECT_EQ(StripDefaultMarker("ZADANIE<DOMYŚLNE>"), "ZADANIE");
  EXPECT_EQ(StripDefaultMarker("<DOMYŚLNE>A<DOMYŚLNE>"), "A");
  EXPECT_TRUE(HasDefaultMarker("A<DOMYŚLNE>"));
  // The marker is matched byte for byte, so a plain S in place of Ś makes it ordinary text.
  EXPECT_FALSE(HasDefaultMarker("A<DOMYSLNE>"));
}

TEST(TaskNames, StationNames) {
  // 63 characters but 126 bytes: accepted as it is, refused with one more "ż".
  std::string polish63;
  for (int i = 0; i < 63; ++i) polish63 += "ż";
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"PC01", true},
      {"pc01", true},
      {"A-B_C.D", true},
      {"X", true},
      {"_A", true},
      {"KSIĘGOWA", true},
      {"zażółć", true},
      {"ĄĆĘŁŃÓŚŹŻąćęłńóśźż", true},
      {std::string(63, 'A'), true},
      {polish63, true},
      {"", false},
      {std::string(64, 'A'), false},
      {polish63 + "ż", false},
      {"A B", false},
      {"a;b", false},
      {"-a", false},
      {".WZORZEC", false},
      {"A..B", false},
      {"A/B", false},
      {"A\\B", false},
      {"*SERWER*", false},
      {"A\tB", false},
      {"ÄB", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidStationName(c.name), c.valid) << c.name;
}

TEST(TaskNames, FoldingMakesEveryPolishLetterEqualToItsCapital) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"ąćęłńóśźż", "ĄĆĘŁŃÓŚŹŻ", true}, {"zażółć", "ZAŻÓŁĆ", true}, {"Biuro-1", "BIURO-1", true},
      {"ZAZOLC", "ZAŻÓŁĆ", false},      {"ÄB", "äb", false},  // only the Polish letters fold beyond
                                                              // ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(SameName(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(TaskNames, TaskNames) {
  for (const char* good : {"PODSTAWOWE", "ZAŻÓŁĆ_1", "A-B", "x"}) {
    EXPECT_TRUE(IsValidTaskName(good)) << good;
  }
  for (const char* bad : {"", "A B", "..", "A/B", "(A)", "A*", "A\tB", "A<DOMYŚLNE>"}) {
    EXPECT_FALSE(IsValidTaskName(bad)) << bad;
  }
  // One byte over the limit for stored names.
  EXPECT_FALSE(IsValidTaskName(std::string(65, 'A')));
  // The blanks, the marker, the slash and the full stops all go, and what is left is joined
  // without gaps.
  EXPECT_EQ(CleanTaskName("  moje zadanie<DOMYŚLNE>/.."), "MOJEZADANIE");
  EXPECT_EQ(CleanTaskName("dokumenty księgowe"), "DOKUMENTYKSIĘGOWE");
  std::string thirty, twenty_five;
  for (int i = 0; i < 30; ++i) thirty += "ź";
  for (int i = 0; i < 25; ++i) twenty_five += "Ź";
  EXPECT_EQ(CleanTaskName(thirty), twenty_five);  // cut by characters, not bytes
}

TEST(TaskNames, TemplateNames) {
  // MÓJ, NOWY, SZABLON and V make 3 + 4 + 7 + 1 = 15 characters, so the limit cuts off the digits
  // of "1.0".
  EXPECT_EQ(CleanTemplateName("Mój (nowy) szablon, v1.0!"), "MÓJNOWYSZABLONV");
  // Sixteen letters with a removed sign between neighbours: the signs use up none of the 15
  // places, and "p" falls to the limit.
  EXPECT_EQ(CleanTemplateName("a\"b!c/d'e[f]g(h)i{j}k+l=m-n,o?p"), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(CleanTemplateName(" . "), "");
  EXPECT_EQ(CleanTemplateName("Biuro_2"), "BIURO_2");
}

}  // namespace
}  // namespace vtx
