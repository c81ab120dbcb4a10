/*
 * Pins the exact results of the small shared helpers: quoted comma lists, path joining, version
 * comparison, drive parameters, sizes and durations for people, placeholder formatting, sequence
 * numbers and the program's version. Polish texts are compared letter by letter, so rewording a
 * tested message breaks its test. The thread list test drives SleepyThread, whose obedience to a
 * stop request is chosen per instance, to cover threads that end when asked as well as one that
 * does not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <thread>

#include "common/comma_text.h"
#include "common/errors.h"
#include "common/human_texts.h"
#include "common/memory_stream.h"
#include "common/sequence.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/thread_list.h"
#include "common/version.h"

namespace vtx {
namespace {

using Fields = std::vector<std::string>;

// An empty list and a list holding one empty field must stay distinguishable, so the first gives
// no text and the second a pair of quotes. Blanks, commas, quotes and tabs force quoting, and an
// inner quote is doubled; slashes, asterisks and Polish letters do not.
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
    // Reading back the expected text proves that the chosen quoting loses nothing.
    EXPECT_EQ(ReadCommaText(c.text), c.fields) << c.text;
  }
}

// The reader accepts more than the writer produces: blanks and line breaks separate fields too, an
// unclosed quote runs to the end, and a quote inside an unquoted field is an ordinary character. A
// final comma opens one more empty field, but not when a blank follows it: "a," gives two fields,
// "a, " gives one.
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
  for (const auto& c : cases) EXPECT_EQ(ReadCommaText(c.text), c.fields) << "[" << c.text << "]";
}

TEST(Strings, JoinPath) {
  EXPECT_EQ(JoinPath({"/a/", "/b"}), "/a/b");
  EXPECT_EQ(JoinPath({"/a", "b"}), "/a/b");
  // An empty part is dropped together with its separator, so the result stays a relative path.
  EXPECT_EQ(JoinPath({"", "b"}), "b");
  EXPECT_EQ(JoinPath({"a", "", "b/", "c"}), "a/b/c");
  EXPECT_EQ(JoinPathWith('\\', {"C:\\a\\", "\\b"}), "C:\\a\\b");
  EXPECT_EQ(JoinPathWith('\\', {"C:\\a", "b"}), "C:\\a\\b");
}

TEST(Strings, Versions) {
  EXPECT_TRUE(SameMajorMinor("4.1.0.12", "4.1.3.1"));
  EXPECT_FALSE(SameMajorMinor("4.1.0.0", "4.10.0.0"));
  EXPECT_TRUE(SameMajorMinor("4", "5"));  // no second dot: both heads empty
  EXPECT_LT(CompareVersions("4.2.0.1", "4.10.0.0"), 0);
  // The result is the difference of the first unequal numbers, here -8, not merely a sign.
  // Compared as text, 4.10 would sort before 4.2.
  EXPECT_EQ(CompareVersions("4.2.0.1", "4.10.0.0"), 2 - 10);
  EXPECT_EQ(CompareVersions("1.2.3.4", "1.2.3.4"), 0);
  // A part that is not a number counts as 0.
  EXPECT_EQ(CompareVersions("1.x", "1.0"), 0);
  EXPECT_EQ(CompareVersions("1.2.3.9", "1.2.3.4"), 5);
}

TEST(Strings, ParseMapParameter) {
  // The drive letter comes back in upper case, and the blank after the colon does not reach the
  // remote path.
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
  // An overlong remote path is cut to 999 characters without an error.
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
      // Reached only when the bad text was accepted without an exception.
      ADD_FAILURE() << b.text;
    } catch (const EParseError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(MemoryStream, GrowthStepGrowsBy8KiB) {
  TFastMemoryStream s;
  std::vector<size_t> steps;
  for (int i = 0; i < 100 * 1024; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    size_t before = s.Capacity();
    s.Write(&b, 1);
    if (s.Capacity() != before) steps.push_back(s.GrowthStep());
  }
  ASSERT_GE(steps.size(), 3u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], (i + 1) * 8192);
  EXPECT_EQ(s.Size(), 100u * 1024);
  EXPECT_EQ(s.Capacity() % s.GrowthStep(), 0u);
  s.Seek(0, TFastMemoryStream::Origin::kBeginning);
  uint8_t b = 0;
  s.Seek(300, TFastMemoryStream::Origin::kBeginning);
  EXPECT_EQ(s.Read(&b, 1), 1u);
  EXPECT_EQ(b, static_cast<uint8_t>(300));
  s.Clear();
  EXPECT_EQ(s.Capacity(), 0u);
}

TEST(HumanTexts, SizesDurationsAndFileWords) {
  // The first argument is the number of decimals: 1536 / 1024 gives 1.5 with one. Plain bytes are
  // shown without decimals.
  EXPECT_EQ(SizeText(1, 1536), "1.5 KB");
  EXPECT_EQ(SizeText(1, 1023), "1023 B");
  EXPECT_EQ(SizeText(2, 3 * 1048576LL), "3.00 MB");
  EXPECT_EQ(SizeText(0, 5LL * 1073741824), "5 GB");
  EXPECT_EQ(DurationText("-", 0), "-");
  EXPECT_EQ(DurationText("-", 1 + 2.0 / 24 + 3.0 / 1440 + 4.0 / 86400), "1d 2g 3m 4s");
  // Durations are fractions of a day: 61 / 86400 is 61 seconds, and the zero days and hours are
  // left out. Less than a whole second, as in the next check, gives the fallback text.
  EXPECT_EQ(DurationText("-", 61.0 / 86400), "1m 1s");
  EXPECT_EQ(DurationText("-", 0.3 / 86400), "-");
  struct W {
    int64_t n;
    const char* word;
  } words[] = {{0, "plików"}, {1, "plik"},    {2, "pliki"},  {4, "pliki"},
               {5, "plików"}, {12, "plików"}, {22, "plików"}};
  for (const auto& w : words) EXPECT_EQ(FileCountWord(w.n), w.word) << w.n;
}

TEST(TextFormat, Placeholders) {
  EXPECT_EQ(FormatText("Parametr %D nie jest poprawny.", {2}), "Parametr 2 nie jest poprawny.");
  EXPECT_EQ(FormatText("Błąd %S: %s (%d%%)", {"a", std::string("b"), 50}), "Błąd a: b (50%)");
  EXPECT_EQ(FormatText("OLE error %.8x", {0x80004005u}), "OLE error 80004005");
  // A placeholder without an argument stays in the text as written.
  EXPECT_EQ(FormatText("%S i %S", {"tylko"}), "tylko i %S");
  EXPECT_EQ(FormatText("%.2f", {1.5}), "1.50");
}

TEST(Sequence, IncreasesAcrossThreads) {
  int64_t first = NextSequenceNumber();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) NextSequenceNumber();
    });
  // Destroying the jthreads joins them, so all their numbers are taken before the final check.
  threads.clear();
  // Four threads take 1000 numbers each and this call takes one more, hence 4001; a lost or
  // repeated increment would change the sum.
  EXPECT_EQ(NextSequenceNumber(), first + 4001);
}

class SleepyThread : public TVTXThread {
 public:
  // The kind is kept as a view, so the text passed in must outlive the thread; the tests pass
  // literals.
  SleepyThread(std::string_view kind, bool obeys) : kind_(kind), obeys_(obeys) {}
  std::string_view Kind() const override { return kind_; }
  std::atomic<bool> release{false};

 protected:
  void Execute(std::stop_token stop) override {
    while (!release.load()) {
      // A thread that does not obey skips this check and leaves the loop only through release.
      if (obeys_ && stop.stop_requested()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string_view kind_;
  bool obeys_;
};

TEST(ThreadList, TerminateAllStopsCooperativeThreadsAndReportsTheRest) {
  TVTXThreadList list;
  EXPECT_EQ(list.TerminateAll(0, false), 0u);
  auto stubborn = std::make_unique<SleepyThread>("tape", false);
  // Taken before ownership moves to the list; the pointer may be used only while the list still
  // holds the thread.
  auto* stubborn_raw = stubborn.get();
  list.Start(std::make_unique<SleepyThread>("disc", true));
  list.Start(std::make_unique<SleepyThread>("folder", true));
  list.Start(std::move(stubborn));
  EXPECT_EQ(list.Count(), 3u);
  // Only the disc kind is asked to stop.
  EXPECT_EQ(list.TerminateAll(0, false, [](const TVTXThread& t) { return t.Kind() == "disc"; }),
            0u);
  EXPECT_EQ(list.Count(), 2u);
  // The stubborn thread is reported, not killed.
  EXPECT_EQ(list.TerminateAll(300, true), 1u);
  EXPECT_EQ(list.Count(), 1u);
  stubborn_raw->release = true;
  // The released thread leaves the list on its own, a little later, so the count is polled for
  // about a second instead of being checked at once.
  for (int i = 0; i < 100 && list.Count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(list.Count(), 0u);
}

TEST(Version, OwnAndFileVersion) {
  EXPECT_EQ(OwnVersion(), VTX_VERSION_TEXT);
  EXPECT_EQ(FileVersionText("/proc/self/exe"), OwnVersion());
  // A file that carries no version and a file that does not exist both give zeros, not an
  // exception.
  EXPECT_EQ(FileVersionText("/bin/sh"), "0.0.0.0");
  EXPECT_EQ(FileVersionText("/nonexistent"), "0.0.0.0");
  EXPECT_EQ(FileVersionText("/etc/hostname"), "0.0.0.0");
  EXPECT_EQ(ProgramFolder().back(), '/');
}

}  // namespace
}  // namespace vtx
