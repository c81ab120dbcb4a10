/*
 * Exercises the storing of sources into an archive when things go wrong or take a shortcut: failed
 * reads, files that change under the reader, aborts, fragments and blind entries. Sources come
 * from memory or a temporary folder, pass through the storer and its event handlers to the writer,
 * and the result is compared with the bytes of a reference archive or read back with ZipReader.
 * Handlers steer each run by setting a failure's action, a cancel flag or the item itself. The
 * output is examined after the writer is closed, except where the run is meant to end with an
 * exception.
 */
#include "common/archive/file_storer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/source_walk.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;
using testing::WriteArchive;

// A source whose reads fail after a number of bytes, the first times it is opened.
struct FlakySource {
  // The counter lives here and not in the stream, because each retry opens a new stream:
  // failures_left = 1 makes the first stream fail and lets the reopened one read to the end.
  std::vector<uint8_t> bytes;
  size_t fail_after;
  int failures_left;
};

// A memory stream that refuses a whole read request when its end would pass fail_after. Nothing of
// that request is delivered, so a large buffer can fail well before the position itself reaches
// the limit.
class FlakyStream : public TMemoryStream {
 public:
  FlakyStream(std::shared_ptr<FlakySource> source)
      : TMemoryStream(source->bytes), source_(std::move(source)) {}
  size_t Read(void* buffer, size_t count) override {
    if (source_->failures_left > 0 &&
        Position() + static_cast<int64_t>(count) > static_cast<int64_t>(source_->fail_after)) {
      // Counted down before the throw, so that the next attempt finds one failure fewer.
      --source_->failures_left;
      throw EStreamError(5, "błąd odczytu");
    }
    return TMemoryStream::Read(buffer, count);
  }

 private:
  std::shared_ptr<FlakySource> source_;
};

// The source announces the true size, and its open callback shares ownership of the FlakySource,
// so every stream opened from it draws on the same failure counter.
ArchiveSource FlakyFile(const std::string& name, std::shared_ptr<FlakySource> source) {
  ArchiveSource s = MemorySource(name, source->bytes);
  s.open = [source] { return std::make_unique<FlakyStream>(source); };
  return s;
}

// Runs the same failure twice, once answered with retry and once with ignore. Fragments one and
// two are complete when the third fails, so both answers must also deal with entries that were
// already handed over.
TEST(ZipWriter, AFileThatFailsMidwayIsTakenBackAndRetriedOrSkipped) {
  auto before = MemorySource("a/przed.txt", TextBytes(300000, 7));
  auto after = MemorySource("a/po.txt", TextBytes(4000, 8));
  auto big = TextBytes(3 * kCompressionBlockSize + 99, 9);
  FileStorerOptions options;
  options.frag_threshold = kCompressionBlockSize;
  options.frag_chunk_size = kCompressionBlockSize + 1000;  // the failure hits the third fragment
  // The two references are what an undisturbed run gives with and without the large file.
  // Comparing whole archives catches leftovers that a look at the entry list alone could miss.
  auto clean = WriteArchive({before, MemorySource("a/duży.txt", big), after}, {}, options);
  auto without = WriteArchive({before, after}, {}, options);
  for (auto action : {FileFailureAction::fxaRetry, FileFailureAction::fxaIgnore}) {
    // With B as the block size, fragments start at 0, B + 1000 and 2B + 2000. The limit of 2B +
    // 5000 therefore lies 3000 bytes into the third one.
    auto flaky =
        std::make_shared<FlakySource>(FlakySource{big, 2 * kCompressionBlockSize + 5000, 1});
    TMemoryStream out;
    testing::ArchiveMaker archive(out, {}, options);
    std::vector<FileFailure> failures;
    archive.storer.on_file_failure = [&](FileFailure& f) {
      failures.push_back(f);
      f.action = action;
    };
    archive.storer.AddSources({before, FlakyFile("a/duży.txt", flaky), after});
    archive.writer.Close();
    // One failure is reported for the file as a whole, not one for each fragment.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, kZipErrorRead);
    EXPECT_EQ(failures[0].message, "błąd odczytu");
    if (action == FileFailureAction::fxaRetry) {
      EXPECT_TRUE(out.Bytes() == clean);
    } else {
      // Skipping takes back the two finished fragments as well: the archive equals one that never
      // saw the file, and the neighbours before and after it are untouched.
      EXPECT_TRUE(out.Bytes() == without);
      EXPECT_EQ(archive.storer.SkippedFiles(), std::vector<std::string>{"/a/duży.txt"});
    }
  }
}

// Claims more bytes than it holds, as a file that was cut while it was read.
class ShrunkStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // For 5000 bytes held it reports 5010, so reading ends ten bytes before the promised size.
  int64_t Size() override { return TMemoryStream::Size() + 10; }
};

TEST(ZipWriter, ASourceThatChangesSizeWhileStoredIsTriedAgain) {
  auto bytes = TextBytes(5000, 4);
  auto source = MemorySource("zmienny.txt", bytes);
  int opened = 0;
  source.open = [&]() -> std::unique_ptr<TStream> {
    // Only the first open gives the stream with the wrong size; the retry gets one whose size
    // matches its content, which lets the run finish.
    if (opened++ == 0) return std::make_unique<ShrunkStream>(bytes);
    return std::make_unique<TMemoryStream>(bytes);
  };
  TMemoryStream out;
  testing::ArchiveMaker archive(out);
  std::vector<int32_t> codes;
  archive.storer.on_file_failure = [&](FileFailure& f) {
    codes.push_back(f.code);
    f.action = FileFailureAction::fxaRetry;
  };
  archive.storer.AddSources({source});
  archive.writer.Close();
  // A short read raises no stream error of its own, so the code shows that the storer noticed the
  // difference in size. A single code also proves that the second attempt went through.
  EXPECT_EQ(codes, std::vector<int32_t>{kZipErrorSizeChanged});
  EXPECT_TRUE(out.Bytes() == WriteArchive({MemorySource("zmienny.txt", bytes)}, {}));
}

// The mode decides how the file is treated: fmCreate makes it, fmOpenReadWrite overwrites the
// existing one in place. A failed ASSERT here leaves only this helper, and the calling test goes
// on.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, uint32_t mode,
                    int64_t mtime_ns) {
  {
    // The inner scope closes the file before its time is set, so that no later write or close can
    // replace the chosen modification time.
    TFileStream file(path, mode);
    file.Write(bytes.data(), bytes.size());
  }
  ASSERT_TRUE(fs::SetModificationTime(path, mtime_ns));
}

// Another program rewrites the file in place, at the same size, once its first block has been
// read: the archive holds one whole state, never the start of one and the end of the next.
TEST(ZipWriter, AFileRewrittenWhileReadIsTriedAgain) {
  vtx::testing::TempFolder dir;
  const std::string path = dir / "nadpisywany.bin";
  // Both states have the same length, so a comparison of sizes cannot tell them apart; the
  // modification time has to reveal the change.
  const auto before = NoiseBytes(3 * kCompressionBlockSize, 5);
  const auto after = NoiseBytes(3 * kCompressionBlockSize, 6);
  const int64_t before_mtime_ns = 1'700'000'000'000'000'000;
  WriteWholeFile(path, before, fmCreate, before_mtime_ns);
  TMemoryStream out;
  ZipWriterOptions writer_options;
  writer_options.threads = 1;
  testing::ArchiveMaker archive(out, writer_options);
  bool rewritten = false;
  archive.writer.on_file_progress = [&](const std::string&, double, ProgressPhase phase, bool&) {
    // The progress event serves as the hook into the middle of the read. The flag limits it to one
    // rewrite, so the second attempt meets a file that stays still.
    if (phase != ProgressPhase::ppProcess || rewritten) return;
    rewritten = true;
    // The time is moved on by exactly one second instead of being left to the clock, so the
    // difference does not depend on how finely the file system keeps times.
    WriteWholeFile(path, after, fmOpenReadWrite, before_mtime_ns + 1'000'000'000);
  };
  std::vector<int32_t> codes;
  archive.storer.on_file_failure = [&](FileFailure& f) {
    codes.push_back(f.code);
    // Only the first failure asks for a retry. A second one would keep the default action and skip
    // the file, so a storer that never settles fails the test instead of looping.
    if (codes.size() == 1) f.action = FileFailureAction::fxaRetry;
  };
  // The source carries a path and no open callback, so the real file on disk is read, and its size
  // is the one known before the rewrite.
  ArchiveSource source;
  source.path = path;
  source.size = static_cast<int64_t>(before.size());
  archive.storer.AddSources({source});
  archive.writer.Close();
  ASSERT_TRUE(rewritten);
  // The size-changed code also stands for a change of time alone: the size never differed here.
  EXPECT_EQ(codes, std::vector<int32_t>{kZipErrorSizeChanged});
  ZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  ASSERT_EQ(reader.Entries().size(), 1u);
  EXPECT_TRUE(ExtractBytes(reader, reader.Entries()[0]) == after);
}

// Two ways to stop a run from a handler, each ending AddSources with its own exception type: abort
// gives EZipError, cancel gives EVTXExceptionBreak.
TEST(ZipWriter, AbortAndCancelEndTheArchive) {
  auto flaky = std::make_shared<FlakySource>(FlakySource{TextBytes(1000, 1), 10, 5});
  TMemoryStream out;
  testing::ArchiveMaker archive(out);
  archive.storer.on_file_failure = [](FileFailure& f) { f.action = FileFailureAction::fxaAbort; };
  EXPECT_THROW(archive.storer.AddSources({FlakyFile("x", flaky)}), EZipError);
  TMemoryStream out2;
  testing::ArchiveMaker cancelled(out2);
  cancelled.writer.on_file_progress = [](const std::string&, double, ProgressPhase, bool& cancel) {
    cancel = true;
  };
  try {
    cancelled.storer.AddSources({MemorySource("y", TextBytes(10, 1))});
    // Reached only when the cancel was ignored and AddSources returned normally. A plain try block
    // is used because the message is checked as well as the type.
    ADD_FAILURE();
  } catch (const EVTXExceptionBreak& e) {
    EXPECT_STREQ(e.what(), "Anulowano.");
  }
}

// 250000 bytes cut at 100000 give fragments of 100000, 100000 and 50000, numbered from 1 with
// eight digits after the file's name. The 3-byte file stays below the threshold and is stored
// whole.
TEST(ZipWriter, LargeFilesBecomeNumberedFragmentsThatExtractBackToTheFile) {
  auto big = TextBytes(250000, 3);
  FileStorerOptions options;
  options.frag_threshold = 100000;
  options.frag_chunk_size = 100000;
  std::vector<DirItem> seen;
  TMemoryStream out;
  testing::ArchiveMaker archive(out, {}, options);
  archive.storer.after_open_source_file = [&](const std::string& file,
                                              std::unique_ptr<TStream>& source, DirItem& item) {
    // The event receives the source's path with its leading slash, while item.name is the stored
    // name without it.
    if (file != "/dane/duży.bin") return;
    seen.push_back(item);
    // The stream given to the event covers one fragment alone: it starts at position 0, and its
    // size is the fragment's, not the file's.
    EXPECT_EQ(source->Size(), item.fragment == 3 ? 50000 : 100000);
    EXPECT_EQ(source->Position(), 0);
  };
  archive.storer.AddSources(
      {MemorySource("dane/duży.bin", big), MemorySource("dane/mały", {1, 2, 3})});
  archive.writer.Close();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "dane/duży.bin/00000001");
  EXPECT_EQ(seen[2].name, "dane/duży.bin/00000003");
  EXPECT_EQ(seen[2].internal_attributes, 1);
  ZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  std::vector<uint8_t> joined;
  for (const auto& e : reader.Entries()) {
    // FileName() leaves out the fragment number, so all three parts match the one name. They are
    // joined in entry order, which must therefore be fragment order.
    if (e.FileName() != "dane/duży.bin") continue;
    EXPECT_EQ(e.internal_attributes, 1);
    auto part = ExtractBytes(reader, e);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(joined == big);
}

// Emptying the stream and clearing the time in the event turns an item into a blind entry. A
// password is set so that the missing encryption on that entry means something.
TEST(ZipWriter, TheSourceOpenedEventMakesBlindEntries) {
  TMemoryStream out;
  ZipWriterOptions options;
  options.crypto_method = cmSerpent;
  options.password = "x";
  testing::ArchiveMaker archive(out, options);
  archive.storer.after_open_source_file = [](const std::string&, std::unique_ptr<TStream>& source,
                                             DirItem& item) {
    if (item.name != "b.txt") return;
    source->SetSize(0);
    item.dos_time = 0;
  };
  archive.storer.AddSources({MemorySource("a.txt", TextBytes(100, 1)),
                             MemorySource("b.txt", TextBytes(5000, 2)),
                             MemorySource("b.txt", TextBytes(10, 3))});
  archive.writer.Close();
  ZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  ASSERT_EQ(reader.Entries().size(), 2u);  // an existing entry is never written twice
  const ZipEntry& blind = reader.Entries()[1];
  EXPECT_TRUE(blind.IsBlind());
  EXPECT_FALSE(blind.IsEncrypted());
  EXPECT_EQ(blind.uncompressed_size, 0u);
  EXPECT_FALSE(reader.Entries()[0].IsBlind());
}

// An unchanged file costs the walk's status call alone: the decision before opening makes it
// the same blind entry the source-opened event would have made, even for a file that could no
// longer be opened; a file cut into fragments is still opened to check each fragment.
TEST(ZipWriter, AWholeFileDecidedBeforeOpeningIsTheSameBlindEntryWithoutAnOpen) {
  vtx::testing::TempFolder dir;
  const std::string root = dir / "dane";
  ASSERT_TRUE(fs::CreateFolder(root));
  WriteWholeFile(root + "/stały.txt", TextBytes(2000, 1), fmCreate, 1'700'000'000'000'000'000);
  WriteWholeFile(root + "/duży.bin", TextBytes(5000, 2), fmCreate, 1'700'000'000'000'000'000);
  FileStorerOptions storer_options;
  // The 2000-byte file is below 4000 and stays whole; the 5000-byte one is cut into 3000 and 2000.
  storer_options.frag_threshold = 4000;
  storer_options.frag_chunk_size = 3000;
  SourceWalk walk;
  const std::vector<ArchiveSource> sources = walk.Collect({root + "/*"});
  // Called on the spot, so the reference archive is made by the event while both files still
  // exist.
  auto blind_by_event = [&] {
    TMemoryStream out;
    testing::ArchiveMaker archive(out, {}, storer_options);
    archive.storer.after_open_source_file = [](const std::string& path,
                                               std::unique_ptr<TStream>& source, DirItem& item) {
      if (path.ends_with("/stały.txt")) {
        source->SetSize(0);
        item.dos_time = 0;
      }
    };
    archive.storer.AddSources(sources);
    archive.writer.Close();
    return out.Bytes();
  }();
  // Deleted after the walk, which already holds its size and time. Any attempt to open it from
  // here on would end up in the failure handler.
  ASSERT_TRUE(fs::DeleteFile(root + "/stały.txt"));
  TMemoryStream out;
  testing::ArchiveMaker archive(out, {}, storer_options);
  std::vector<std::string> asked;
  archive.storer.decide_unopened = [&](const ArchiveSource& source, DirItem& item) {
    asked.push_back(item.name);
    // The time is cleared for whichever file is asked about; the return value alone decides
    // whether it goes in unopened.
    item.dos_time = 0;
    return source.path.ends_with("/stały.txt");
  };
  std::vector<std::string> failures;
  archive.storer.on_file_failure = [&](FileFailure& f) { failures.push_back(f.file_name); };
  archive.storer.AddSources(sources);
  archive.writer.Close();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // One name means one question: the fragmented file is never put to this callback.
  EXPECT_EQ(asked, std::vector<std::string>{FileStorer::DefaultStoredName(root + "/stały.txt")});
  EXPECT_TRUE(out.Bytes() == blind_by_event);
}

}  // namespace
}  // namespace vtx
