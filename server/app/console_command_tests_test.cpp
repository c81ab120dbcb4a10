#include "server/app/console_command_tests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "server/catalog/catalog_test_support.h"
#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ResponseBuffer, AReaderGetsWhatCameSinceAndLearnsWhatWasDropped) {
  ResponseBuffer buffer;
  buffer.Append("a");
  buffer.Append("b");
  ResponseBuffer::Slice slice = buffer.Since(0);
  EXPECT_THAT(slice.pieces, ElementsAre("a", "b"));
  EXPECT_EQ(slice.next, 2u);
  EXPECT_EQ(slice.end, RemoteCommandEnd::kRunning);
  buffer.Append("c");
  buffer.Finish(RemoteCommandEnd::kCompleted);
  buffer.Finish(RemoteCommandEnd::kTimedOut);  // the first end stays
  slice = buffer.Since(2);
  EXPECT_THAT(slice.pieces, ElementsAre("c"));
  EXPECT_EQ(slice.missed, 0u);
  EXPECT_EQ(slice.end, RemoteCommandEnd::kCompleted);
  EXPECT_TRUE(buffer.Since(3).pieces.empty());
  EXPECT_EQ(buffer.Since(3).next, 3u);

  for (size_t i = 0; i < ResponseBuffer::kMaxPieces; ++i) buffer.Append("x");
  slice = buffer.Since(0);
  EXPECT_EQ(slice.missed, 3u);
  EXPECT_EQ(slice.pieces.size(), ResponseBuffer::kMaxPieces);
  EXPECT_EQ(slice.next, ResponseBuffer::kMaxPieces + 3);

  // Bytes are bounded too: one huge piece is cut and pushes out what came before.
  buffer.Append(std::string(ResponseBuffer::kMaxBytes + 10, 'y'));
  slice = buffer.Since(0);
  ASSERT_EQ(slice.pieces.size(), 1u);
  EXPECT_EQ(slice.pieces[0].size(), ResponseBuffer::kMaxBytes);
}

// A worker registered in the registry over a recording connection: the test's command goes
// out as qpiExecCommand, and the output posted to the station's response window is kept for
// the session that asked, and for no other.
class ConsoleCommandTestsTest : public ::testing::Test {
 protected:
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  vtx::testing::FakeCatalogStore store_;
  std::shared_ptr<vtx::testing::RecordingConnection> connection_ =
      std::make_shared<vtx::testing::RecordingConnection>();
  ConsoleCommandTests tests_{peers_, bus_, 5s};

  void Post(const std::string& piece, uint64_t peer_id) {
    Notification n = PeerNotification(kNotifyCommandOutput, 0, "BIURO1", peer_id);
    n.data.assign(piece.begin(), piece.end());
    bus_.PostTo(ResponseWindowKey("BIURO1"), std::move(n));
  }

  nlohmann::json WaitForEnd(const std::string& owner, uint64_t test) {
    nlohmann::json out;
    for (int i = 0; i < 500; ++i) {
      out = tests_.Output(owner, test, 0);
      if (out["end"] != "running") break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
};

TEST_F(ConsoleCommandTestsTest, TheOutputIsKeptForTheAskingSessionUntilItsWindowCloses) {
  const nlohmann::json command = {
      {"station", "biuro1"},
      {"command", {{"when", 0}, {"wait", true}, {"command", "echo"}, {"parameters", "witaj"}}}};
  EXPECT_THAT([&] { tests_.Start("sesja", command); },
              ::testing::ThrowsMessage<EVTXBase>(
                  HasSubstr("Stacja robocza \"biuro1\" nie jest połączona.")));

  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", "BIURO1"}, connection_,
                                  vtx::testing::FakeCatalogs(store_));
  const nlohmann::json started = tests_.Start("sesja", command);
  EXPECT_EQ(started["station"], "BIURO1");
  EXPECT_FALSE(connection_->written().empty());  // the command went out
  const uint64_t test = started["test"];

  Post("> > > Wykonywanie polecenia:\r\n\"echo\" witaj\r\n\r\n", peer->Id());
  Post("wyjście innego połączenia", peer->Id() + 1);
  Post("witaj\n", peer->Id());
  Post("\r\n\r\n< < < Polecenie wykonane. ", peer->Id());
  const nlohmann::json out = WaitForEnd("sesja", test);
  EXPECT_EQ(out["end"], "completed");
  EXPECT_EQ(out["status"], "");
  EXPECT_EQ(out["pieces"].size(), 3u);
  EXPECT_EQ(out["pieces"][1], "witaj\n");
  EXPECT_EQ(tests_.Output("sesja", test, 2)["pieces"].size(), 1u);

  EXPECT_THROW(tests_.Output("inna sesja", test, 0), EVTXBase);
  tests_.Close("inna sesja", test);  // not its test: nothing happens
  EXPECT_NO_THROW(tests_.Output("sesja", test, 0));
  tests_.Close("sesja", test);
  EXPECT_THROW(tests_.Output("sesja", test, 0), EVTXBase);
}

// Sessions that never close their windows cannot pile up tests: past the limit a new one is
// refused while all are running, and takes the room of one that has ended.
TEST_F(ConsoleCommandTestsTest, TheNumberOfKeptTestsIsBounded) {
  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", "BIURO1"}, connection_,
                                  vtx::testing::FakeCatalogs(store_));
  const nlohmann::json command = {{"station", "BIURO1"}, {"command", {{"command", "true"}}}};
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < ConsoleCommandTests::kMaxTests; ++i)
    ids.push_back(tests_.Start("sesja" + std::to_string(i), command)["test"]);
  EXPECT_THAT([&] { tests_.Start("nowa", command); },
              ::testing::ThrowsMessage<EVTXBase>(HasSubstr("Zbyt wiele testów")));
  // The session's own earlier test always gives way to its next one.
  ids[0] = tests_.Start("sesja0", command)["test"];
  Post("> > > Wykonywanie polecenia:\r\n\"true\"\r\n\r\n< < < Polecenie wykonane. ", peer->Id());
  EXPECT_EQ(WaitForEnd("sesja1", ids[1])["end"], "completed");
  EXPECT_NO_THROW(tests_.Start("nowa", command));
}

TEST_F(ConsoleCommandTestsTest, ALostConnectionEndsTheTestAndSaysSo) {
  auto peer = TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", "BIURO1"}, connection_,
                                  vtx::testing::FakeCatalogs(store_));
  const nlohmann::json started = tests_.Start(
      "sesja",
      {{"station", "BIURO1"}, {"command", {{"command", "MAP"}, {"parameters", "X:=//s/u"}}}});
  peers_.Remove(peer.get());
  const nlohmann::json out = WaitForEnd("sesja", started["test"]);
  EXPECT_EQ(out["end"], "disconnected");
  EXPECT_THAT(out["status"].get<std::string>(), HasSubstr("Połączenie ze stacją roboczą"));
}

}  // namespace
}  // namespace vtx
