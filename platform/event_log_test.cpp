/*
 * Checks both loggers and the choice between them, with a fake journal that records what it is
 * asked to send and temporary files that show the text lines. The journal cases compare whole
 * field lists, the file cases whole file contents. Only the last test depends on the host, so it
 * compares the choice with a fresh probe.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

using vtx::testing::TempFolder;

// The logger owns the fake, so the records live in a vector of the test, which must outlive the
// logger. A refused entry is recorded too, so the size counts attempts.
class FakeJournal : public JournalSink {
 public:
  FakeJournal(bool available, bool accepts, std::vector<std::vector<std::string>>* sent)
      : available_(available), accepts_(accepts), sent_(sent) {}
  bool Available() const override { return available_; }
  bool Send(const std::vector<std::string>& fields) override {
    sent_->push_back(fields);
    return accepts_;
  }

 private:
  bool available_, accepts_;
  std::vector<std::vector<std::string>>* sent_;
};

TEST(JournalEventLogger, LevelsBecomePrioritiesAndTheLevelIsKept) {
  std::vector<std::vector<std::string>> sent;
  JournalEventLogger log("VTXServer", std::make_unique<FakeJournal>(true, true, &sent));
  // Priorities are the syslog numbers: 6 info, 5 notice, 4 warning, 3 error. Levels 4000 and 0
  // have no case of their own and come out as notice.
  struct Case {
    int level;
    const char* priority;
  } cases[] = {{2000, "6"}, {3000, "4"}, {5000, "3"}, {4000, "5"}, {0, "5"}};
  for (const auto& c : cases) log.Write(c.level, "zażółć\nw dwóch liniach");
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i],
              (std::vector<std::string>{
                  "MESSAGE=zażółć\nw dwóch liniach", std::string("PRIORITY=") + cases[i].priority,
                  "SYSLOG_IDENTIFIER=VTXServer", "VTX_LEVEL=" + std::to_string(cases[i].level)}));
  }
}

TEST(JournalEventLogger, WithoutAJournalLinesGoToTheFallback) {
  TempFolder tmp;
  // The three loggers share this descriptor and its write position, so their lines follow one
  // another without O_APPEND.
  const fs::UniqueFd out = fs::OpenPath(tmp / "stderr", O_WRONLY | O_CREAT, 0600);
  std::vector<std::vector<std::string>> sent;
  JournalEventLogger absent("VTXServer", std::make_unique<FakeJournal>(false, true, &sent),
                            out.Get());
  absent.Write(5000, std::string(kServiceTcpFailedText));
  JournalEventLogger refusing("VTXWorker", std::make_unique<FakeJournal>(true, false, &sent),
                              out.Get());
  // The carriage return and the line feed each become a space, hence two spaces in the expected
  // line, and "5000=" cannot start a line of its own.
  refusing.Write(2000, "a\r\n5000=fałszywy wpis");
  // The real journal is absent in a test sandbox or present on a host: either way no failure.
  JournalEventLogger real("vtx-test", MakeSystemJournal(tmp / "no-socket"), out.Get());
  real.Write(3000, "ostrzeżenie");
  EXPECT_EQ(sent.size(), 1u);  // only the refusing journal was asked
  EXPECT_EQ(FileText(tmp / "stderr"), "VTXServer: 5000=" + std::string(kServiceTcpFailedText) +
                                          "\n" +
                                          "VTXWorker: 2000=a  5000=fałszywy wpis\n"
                                          "vtx-test: 3000=ostrzeżenie\n");
}

TEST(FileEventLogger, AppendsOneLinePerEvent) {
  TempFolder tmp;
  {
    // The inner scope closes the first logger, so the second one proves that reopening keeps the
    // earlier line.
    FileEventLogger log(tmp.Path(), "VTXServer");
    EXPECT_EQ(log.Path(), tmp / "VTXServer.evt");
    log.Write(5000, "pierwszy");
    EXPECT_EQ(FileText(log.Path()), "5000=pierwszy\n");  // on disk at once
  }
  FileEventLogger again(tmp.Path(), "VTXServer");
  again.Write(4000, "drugi");
  EXPECT_EQ(FileText(tmp / "VTXServer.evt"), "5000=pierwszy\n4000=drugi\n");

  // Lines of several threads never mix.
  {
    // The jthreads join at the end of this block, so the file is read only after the last write.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&again, t] {
        for (int i = 0; i < 200; ++i)
          again.Write(2000, std::string(100, static_cast<char>('a' + t)));
      });
    }
  }
  std::istringstream lines(FileText(tmp / "VTXServer.evt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("2000=", 0) != 0) continue;
    ++count;
    // Index 5 is the first character after "2000=". A line with letters of two threads, or one cut
    // short, would differ from a hundred copies of it.
    EXPECT_EQ(line, "2000=" + std::string(100, line[5]));
  }
  // Four threads with 200 lines each; the two earlier lines have other levels and are skipped.
  EXPECT_EQ(count, 800);
}

TEST(FileEventLogger, AnUnwritableFolderNeverRaises) {
  FileEventLogger log("/no/such/folder", "VTXServer");
  EXPECT_NO_THROW(log.Write(5000, "do standardowego wyjścia błędów"));
}

TEST(MakeEventLogger, PicksTheJournalOrTheFile) {
  TempFolder tmp;
  const auto log = MakeEventLogger("VTXServer", tmp.Path());
  ASSERT_TRUE(log);
  const bool journal = MakeSystemJournal()->Available();
  EXPECT_EQ(dynamic_cast<JournalEventLogger*>(log.get()) != nullptr, journal);
  EXPECT_EQ(dynamic_cast<FileEventLogger*>(log.get()) != nullptr, !journal);
}

}  // namespace
}  // namespace vtx
