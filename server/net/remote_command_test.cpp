/*
 * Feeds lists of output pieces to a fresh ResponseFrames and checks the end it reports, with no
 * bus, connection or worker involved.
 */
#include "server/net/remote_command.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(ResponseFrames, TheFramingTellsWhenTheOutputCloses) {
  using E = RemoteCommandEnd;
  struct Case {
    std::vector<std::string> pieces;
    E end;
  } cases[] = {
      {{"> > > Wykonywanie polecenia:\r\n\"CMD\" /C echo a\r\n\r\n", "a\n", kOutputCommandTail},
       E::kCompleted},
      {{"> > > Wykonywanie polecenia:\r\n\"x\"\r\n\r\n", kOutputCommandTail}, E::kCompleted},
      // Output without its closing frame may still go on.
      {{"> > > Wykonywanie polecenia:\r\n\"x\"\r\n\r\n", "a\n", "b\n"}, E::kRunning},
      {{"> > > Mapowanie:\r\nX:->//s/d\r\n\r\n", kOutputMapTail}, E::kCompleted},
      {{"> > > Mapowanie:\r\nX:->//s/d\r\n\r\n", "Nie można zmapować zasobu. Odmowa."}, E::kFailed},
      {{"Nieprawidłowa liczba parametrów"}, E::kFailed},
      {{"Parametr OCZEKIWANIE nie jest poprawny", kOutputCommandTail}, E::kFailed},
      {{}, E::kRunning},
  };
  for (const Case& c : cases) {
    ResponseFrames frames;
    // Pieces are fed even after the end is reached, so the case with a closing frame after a
    // failure's text shows that the failure stands.
    for (const auto& piece : c.pieces) frames.Take(piece);
    // The first piece names the failing case; the list may be empty, and front() must not be
    // called then.
    EXPECT_EQ(frames.End(), c.end) << (c.pieces.empty() ? "" : c.pieces.front());
  }
}

}  // namespace
}  // namespace vtx
