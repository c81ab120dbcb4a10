/*
 * Checks placeholders in both letter cases, a literal percent sign, precision and a missing
 * argument.
 */
#include "base/text_format.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(TextFormat, Placeholders) {
  EXPECT_EQ(FormatText("Parametr %D nie jest poprawny.", {2}), "Parametr 2 nie jest poprawny.");
  EXPECT_EQ(FormatText("Błąd %S: %s (%d%%)", {"a", std::string("b"), 50}), "Błąd a: b (50%)");
  // The value already has eight digits, so no zeros are added.
  EXPECT_EQ(FormatText("OLE error %.8x", {0x80004005u}), "OLE error 80004005");
  EXPECT_EQ(FormatText("%S i %S", {"tylko"}), "tylko i %S");
  EXPECT_EQ(FormatText("%.2f", {1.5}), "1.50");
}

}  // namespace
}  // namespace vtx
