/*
 * Checks the administration channel both directly through Answer and over its real socket in a
 * temporary folder. The tests share EchoOperations, a small table with one operation that succeeds
 * and one that raises, so that both kinds of answer can be provoked. Each test builds its own
 * folder and channel, with the folder declared first so that it outlives the channel.
 */
#include "server/app/admin_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/errors.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

std::map<std::string, AdminHandler> EchoOperations() {
  return {{"echo",
           [](const nlohmann::json& r) {
             // Returns no "ok" field, so the tests also show that the channel adds it.
             return nlohmann::json{{"said", r["text"]}};
           }},
          {"fail", [](const nlohmann::json&) -> nlohmann::json {
             throw EVTXException(0, "Nie ma stacji X.");
           }}};
}

TEST(AdminChannel, OnlyTheOwnerMayOpenItsSocket) {
  TempFolder home;
  AdminChannel channel(home.Path(), EchoOperations());
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(::lstat(channel.Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AdminChannel, EveryRequestGetsOneAnswerLine) {
  TempFolder home;
  AdminChannel channel(home.Path(), EchoOperations());
  struct Case {
    const char* name;
    std::string request;
    nlohmann::json expected;
  } cases[] = {
      {"an operation's fields",
       R"({"op":"echo","text":"zażółć","id":7})",
       {{"ok", true}, {"said", "zażółć"}, {"id", 7}}},
      {"its failure's text", R"({"op":"fail"})", {{"ok", false}, {"error", "Nie ma stacji X."}}},
      {"an unknown operation",
       R"({"op":"format"})",
       {{"ok", false}, {"error", "Nieznana operacja: format"}}},
      {"not JSON",
       "{op:",
       {{"ok", false},
        {"error", "Niepoprawne zapytanie: oczekiwano obiektu JSON z polem \"op\"."}}},
      {"no operation",
       "[1,2]",
       {{"ok", false},
        {"error", "Niepoprawne zapytanie: oczekiwano obiektu JSON z polem \"op\"."}}},
  };
  // Answer is called without a connection here. The lines are compared as parsed JSON, so the
  // order of the fields does not matter.
  for (const Case& c : cases) {
    std::string line = channel.Answer(c.request);
    ASSERT_EQ(line.back(), '\n') << c.name;
    EXPECT_EQ(nlohmann::json::parse(line), c.expected) << c.name;
  }
}

TEST(AdminChannel, AToolAsksOverTheSocketAndGetsTheServersWords) {
  TempFolder home;
  AdminChannel channel(home.Path(), EchoOperations());
  EXPECT_EQ(AskServer(home.Path(), {{"op", "echo"}, {"text", "raz"}})["said"], "raz");
  // A failure answer arrives as an exception whose text must be exactly the handler's, with
  // nothing added.
  try {
    AskServer(home.Path(), {{"op", "fail"}});
    ADD_FAILURE() << "a failure must raise";
  } catch (const EVTXException& e) {
    EXPECT_STREQ(e.what(), "Nie ma stacji X.");
  }
}

TEST(AdminChannel, NoServerMeansAClearError) {
  TempFolder home;
  // The folder is empty, so there is no socket to connect to, and the error must be the network
  // kind rather than a server's refusal.
  EXPECT_THROW(AskServer(home.Path(), {{"op", "echo"}}), ENetworkError);
}

TEST(AdminChannel, AnOverlongRequestEndsTheConnectionAndTheChannelGoesOn) {
  TempFolder home;
  AdminChannel channel(home.Path(), EchoOperations());
  {
    Socket socket = ConnectLocal(channel.Path());
    // The server reads at most 65536 bytes beyond the limit of 1048576, that is 1114112. The junk
    // has 1118576 bytes and no line end, so at least 4464 are never read.
    std::string junk(kMaxAdminRequest + 70000, 'x');
    try {
      socket.SendAll(std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), "");
    } catch (const std::exception&) {
      // The server may close before everything is sent.
    }
    // The end of a connection also makes a socket readable, so this waits for the server's close.
    ASSERT_TRUE(socket.WaitReadable(std::chrono::seconds(5)));
    // Closed: either an orderly end or a reset, since unread bytes were left behind.
    bool closed = false;
    try {
      char byte;
      closed = socket.ReceiveSome(&byte, 1, "") == 0;
    } catch (const ENetworkError&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }
  // A new connection must still be served after the bad one.
  EXPECT_EQ(AskServer(home.Path(), {{"op", "echo"}, {"text", "dalej"}})["said"], "dalej");
}

}  // namespace
}  // namespace vtx
