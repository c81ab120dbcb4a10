/*
 * Checks joining, version comparison and parameter splitting with literal cases, among them empty
 * parts, unreadable numbers, surplus fields and rejected drives.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace vtx {
namespace {

TEST(Strings, JoinPath) {
  EXPECT_EQ(JoinPath({"/a/", "/b"}), "/a/b");
  EXPECT_EQ(JoinPath({"/a", "b"}), "/a/b");
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  // The empty part adds no separator, and "b/" already brings the one before "c".
  EXPECT_EQ(JoinPath({"a", "", "b/", "c"}), "a/b/c");
  EXPECT_EQ(JoinPathWith('\\', {"C:\\a\\", "\\b"}), "C:\\a\\b");
  EXPECT_EQ(JoinPathWith('\\', {"C:\\a", "b"}), "C:\\a\\b");
}

TEST(Strings, Versions) {
  EXPECT_TRUE(SameMajorMinor("4.1.0.12", "4.1.3.1"));
  // The heads "4.1" and "4.10" are compared whole, so a shared beginning is not enough.
  EXPECT_FALSE(SameMajorMinor("4.1.0.0", "4.10.0.0"));
  EXPECT_TRUE(SameMajorMinor("4", "5"));  // no second dot: both heads empty
  // As numbers 2 is below 10; compared as text, "4.2" would come after "4.10".
  EXPECT_LT(CompareVersions("4.2.0.1", "4.10.0.0"), 0);
  EXPECT_EQ(CompareVersions("4.2.0.1", "4.10.0.0"), 2 - 10);
  EXPECT_EQ(CompareVersions("1.2.3.4", "1.2.3.4"), 0);
  // "x" is read as 0, and so are the missing third and fourth parts on both sides.
  EXPECT_EQ(CompareVersions("1.x", "1.0"), 0);
  EXPECT_EQ(CompareVersions("1.2.3.9", "1.2.3.4"), 5);
}

TEST(Strings, ParseMapParameter) {
  // Covers the upper-cased drive letter and the skipped space as well as the three fields.
  auto p = ParseMapParameter("x: \\\\serwer\\dane;jan;tajne");
  EXPECT_EQ(p.drive, "X:");
  EXPECT_EQ(p.remote, "\\\\serwer\\dane");
  EXPECT_EQ(p.user, "jan");
  EXPECT_EQ(p.password, "tajne");
  auto q = ParseMapParameter("Z: ftp://host/dir");
  EXPECT_EQ(q.remote, "ftp://host/dir");
  EXPECT_EQ(q.user, "");
  EXPECT_EQ(q.password, "");
  EXPECT_EQ(ParseMapParameter("Q: //a;u;p;extra").password, "p");
  EXPECT_EQ(ParseMapParameter("Q: " + std::string(1200, 'r')).remote.size(), 999u);
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {{"", "Pusty parametr wejściowy"},
             {"1: \\\\a", "Niepoprawna litera dysku"},
             {"X", "Niepoprawna litera dysku"},
             {"XY \\\\a", "Niepoprawna litera dysku"}};
  for (const auto& b : bad) {
    try {
      ParseMapParameter(b.text);
      // Reached only when nothing was thrown; it records the failure and lets the loop go on to
      // the next case.
      ADD_FAILURE() << b.text;
    } catch (const EParseError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
}  // namespace vtx
