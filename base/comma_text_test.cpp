/*
 * Checks the comma text writer and reader against tables of fields and their text. The first table
 * runs in both directions, the second only through the reader, since it holds forms the writer
 * does not produce.
 */
#include "base/comma_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtx {
namespace {

using Fields = std::vector<std::string>;

TEST(CommaText, WriteRules) {
  struct Case {
    Fields fields;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"x,y"}, "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"a", ""}, "a,"},
      {{"", "b"}, ",b"},
      {{"/home/jan/*.tmp", "Zażółć"}, "/home/jan/*.tmp,Zażółć"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteCommaText(c.fields), c.text);
    EXPECT_EQ(ReadCommaText(c.text), c.fields) << c.text;
  }
}

// An empty last field needs the comma as the very last character: "a," gives two fields, "a, "
// only one.
TEST(CommaText, ReadRules) {
  struct Case {
    std::string text;
    Fields fields;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b", {"a", "b"}},
      {"  a ,  b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a, ", {"a"}},
      {"\"a\"\"b\",c", {"a\"b", "c"}},
      {"\"unclosed", {"unclosed"}},
      {"x\"y", {"x\"y"}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {",", {"", ""}},
  };
  // The brackets make blanks at the ends visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(ReadCommaText(c.text), c.fields) << "[" << c.text << "]";
}

}  // namespace
}  // namespace vtx
