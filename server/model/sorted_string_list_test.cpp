/*
 * Checks order, duplicate handling and lookup of the sorted list, with case ignored and with case
 * kept. Texts go in unsorted, so the expected items show that each was put in its place.
 */
#include "server/model/sorted_string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vtx {
namespace {

TEST(SortedStringList, KeepsOneOfEachInPolishOrder) {
  struct Case {
    const char* name;
    bool case_sensitive;
    std::vector<std::string> added;
    std::vector<std::string> items;
  } cases[] = {
      {"case folded, Polish letters too",
       false,
       {"żółw/*", "Ala/a.txt", "ala/A.TXT", "ŻÓŁW/*", "Ćma", "cma"},
       {"Ala/a.txt", "cma", "Ćma", "żółw/*"}},
      {"case kept apart", true, {"b", "B", "a", "b"}, {"a", "B", "b"}},
      {"nothing", false, {}, {}},
  };
  for (const Case& c : cases) {
    TSortedStringList list(c.case_sensitive);
    for (const std::string& text : c.added) list.Add(text);
    // The first spelling added stays: "Ala/a.txt" remains and "ala/A.TXT" is refused.
    EXPECT_EQ(list.Items(), c.items) << c.name;
    // Refused duplicates must be found too, since lookup compares as adding does.
    for (const std::string& text : c.added) EXPECT_TRUE(list.Contains(text)) << c.name << text;
  }
}

TEST(SortedStringList, AddSaysWhetherTheTextWasNew) {
  TSortedStringList list;
  EXPECT_TRUE(list.Add("home/jan/*"));
  EXPECT_FALSE(list.Add("HOME/JAN/*"));
  EXPECT_FALSE(list.Contains("home/ewa/*"));
  EXPECT_EQ(list.Count(), 1u);
}

}  // namespace
}  // namespace vtx
