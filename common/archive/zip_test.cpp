/*
 * Writes archives with TZipWriter, mostly into memory, and reads them back with TZipReader to
 * compare names, times, flags and content. The tests of failing sources compare whole archives
 * instead: a retried file must give the same bytes as one that never failed, and a skipped one the
 * same as an archive without it. The writer's events serve to blank sources, answer failures and
 * cancel. The last tests turn to the reader, with its events, its entry properties and damaged
 * input.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "base/byte_order.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_test_support.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/zip_format.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::ExtractBytes;
using testing::FindEntry;
using testing::MemoryFolder;
using testing::MemorySource;
using testing::NoiseBytes;
using testing::TextBytes;

// The sizes include nothing at all, exactly one compression block, one block and 7 bytes, and two
// blocks and a part, so both sides of a block's edge are covered.
std::vector<TZipWriter::Source> MixedSources() {
  return {
      MemoryFolder("home/jan"),
      MemorySource("home/jan/pusty.txt", {}),
      MemorySource("home/jan/mały.txt", TextBytes(1000, 1)),
      MemorySource("home/jan/szum.bin", NoiseBytes(70000, 2)),
      MemorySource("home/jan/duży.txt", TextBytes(2 * kCompressionBlockSize + 12345, 3)),
      MemorySource("home/jan/duży-szum.bin", NoiseBytes(kCompressionBlockSize + 7, 4)),
      MemorySource("home/jan/dokładnie-blok.txt", TextBytes(kCompressionBlockSize, 5)),
  };
}

std::vector<uint8_t> WriteArchive(const std::vector<TZipWriter::Source>& sources,
                                  TZipWriterOptions options) {
  TMemoryStream out;
  TZipWriter writer(out, std::move(options));
  writer.AddSources(sources);
  // Close has to come before the bytes are taken, as it finishes the archive.
  writer.Close();
  return out.Bytes();
}

TEST(ZipWriter, RoundTripsEveryKindOfEntryAtEveryLevel) {
  for (int level : {0, 1, 4}) {
    TZipWriterOptions options;
    options.level = level;
    auto sources = MixedSources();
    TZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(sources, options)));
    // The comparison below expects one entry for each source, so a wrong number ends the test
    // here.
    ASSERT_EQ(reader.Entries().size(), sources.size()) << level;
    for (const auto& s : sources) {
      // Folders are stored with a slash at the end, which stored_name lacks.
      std::string name = s.stored_name + (s.is_folder ? "/" : "");
      const TZipEntry* e = FindEntry(reader, name);
      ASSERT_TRUE(e) << name;
      EXPECT_EQ(e->dos_time, s.dos_time);
      if (s.is_folder) continue;
      // The source is opened a second time, so the expected bytes come from a stream the writer
      // has not read.
      auto expected = s.open();
      std::vector<uint8_t> bytes(static_cast<size_t>(expected->Size()));
      expected->ReadExact(bytes.data(), bytes.size());
      EXPECT_EQ(ExtractBytes(reader, *e), bytes) << name << " level " << level;
      // One byte above 0x7F in the path calls for the UTF-8 flag: "home/jan/mały.txt" must have
      // it, "home/jan/szum.bin" must not.
      bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
      EXPECT_EQ((e->flags & 0x0800) != 0, non_ascii) << name;
    }
  }
}

TEST(ZipWriter, SmallIncompressibleEntriesAreStoredAndEmptyOnesNeverEncrypted) {
  TZipWriterOptions options;
  options.crypto_method = cmRijndael;
  options.password = "tajne";
  TZipReader reader(std::make_unique<TMemoryStream>(WriteArchive(MixedSources(), options)));
  const TZipEntry* noise = FindEntry(reader, "home/jan/szum.bin");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->method, 0);
  // The encryption prefix is not part of compressed_size, so a stored entry shows exactly the
  // 70000 bytes of its content.
  EXPECT_EQ(noise->compressed_size, 70000u);
  EXPECT_TRUE(noise->IsEncrypted());
  // Without content the entry is stored and gets no encryption, even though the archive has a
  // password.
  const TZipEntry* empty = FindEntry(reader, "home/jan/pusty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, 0);
  EXPECT_FALSE(empty->IsEncrypted());
  const TZipEntry* text = FindEntry(reader, "home/jan/mały.txt");
  EXPECT_EQ(text->method, 8);
  EXPECT_TRUE(text->IsEncrypted());
}

TEST(ZipWriter, ArchiveBytesDoNotDependOnTheNumberOfThreads) {
  std::vector<uint8_t> first;
  // The run with one thread is the reference for the others. The mixed sources include files of
  // several blocks, where the number of threads could show.
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    TZipWriterOptions options;
    options.threads = threads;
    options.plain_comment = "stały komentarz";
    auto bytes = WriteArchive(MixedSources(), options);
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << "threads " << threads;
  }
}

// A source whose reads fail after a number of bytes, the first times it is opened.
struct FlakySource {
  std::vector<uint8_t> bytes;
  // A read that would pass this offset fails whole; no part of it is delivered.
  size_t fail_after;
  // Counts over all openings of the source, because its streams share this struct.
  int failures_left;
};

class FlakyStream : public TMemoryStream {
 public:
  // The base is built before source_, so the bytes are copied while source still holds the
  // pointer; only then is it moved.
  FlakyStream(std::shared_ptr<FlakySource> source)
      : TMemoryStream(source->bytes), source_(std::move(source)) {}
  size_t Read(void* buffer, size_t count) override {
    // With fail_after 10, a read of 1000 bytes at position 0 fails and one of 10 bytes passes.
    if (source_->failures_left > 0 &&
        Position() + static_cast<int64_t>(count) > static_cast<int64_t>(source_->fail_after)) {
      --source_->failures_left;
      throw EStreamError(5, "błąd odczytu");
    }
    return TMemoryStream::Read(buffer, count);
  }

 private:
  std::shared_ptr<FlakySource> source_;
};

TZipWriter::Source FlakyFile(const std::string& name, std::shared_ptr<FlakySource> source) {
  TZipWriter::Source s = MemorySource(name, source->bytes);
  // Only the opening is replaced; the rest describes the full bytes. The lambda holds the shared
  // pointer, so the failure counter lasts as long as the source.
  s.open = [source] { return std::make_unique<FlakyStream>(source); };
  return s;
}

TEST(ZipWriter, AFileThatFailsMidwayIsTakenBackAndRetriedOrSkipped) {
  auto before = MemorySource("a/przed.txt", TextBytes(300000, 7));
  auto after = MemorySource("a/po.txt", TextBytes(4000, 8));
  auto big = TextBytes(3 * kCompressionBlockSize + 99, 9);
  TZipWriterOptions options;
  // With a block of B bytes, the file has 3B + 99 bytes and is cut at B + 1000 and 2B + 2000. The
  // failure at 2B + 5000 falls 3000 bytes into the third part, so the two parts before it have to
  // be taken back as well.
  options.frag_threshold = kCompressionBlockSize;
  options.frag_chunk_size = kCompressionBlockSize + 1000;  // the failure hits the third fragment
  // The two archives to compare with, made without a failure: clean for the retry, without for the
  // skip.
  auto clean = WriteArchive({before, MemorySource("a/duży.txt", big), after}, options);
  auto without = WriteArchive({before, after}, options);
  for (auto action : {TFileFailureAction::fxaRetry, TFileFailureAction::fxaIgnore}) {
    // One failure is in stock, so a second attempt succeeds. Each action needs a new struct, as a
    // run uses the failure up.
    auto flaky =
        std::make_shared<FlakySource>(FlakySource{big, 2 * kCompressionBlockSize + 5000, 1});
    TMemoryStream out;
    TZipWriter writer(out, options);
    std::vector<TFileFailure> failures;
    writer.on_file_failure = [&](TFileFailure& f) {
      failures.push_back(f);
      f.action = action;
    };
    writer.AddSources({before, FlakyFile("a/duży.txt", flaky), after});
    writer.Close();
    // The file is reported once as a whole, not once for each fragment.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, kZipErrorRead);
    EXPECT_EQ(failures[0].message, "błąd odczytu");
    if (action == TFileFailureAction::fxaRetry) {
      EXPECT_TRUE(out.Bytes() == clean);
    } else {
      EXPECT_TRUE(out.Bytes() == without);
      // Skipped files are listed with a leading slash, unlike the stored name.
      EXPECT_EQ(writer.SkippedFiles(), std::vector<std::string>{"/a/duży.txt"});
    }
  }
}

// Claims more bytes than it holds, as a file that was cut while it was read.
class ShrunkStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // In the test below, 5000 bytes are announced as 5010, so reading comes up short.
  int64_t Size() override { return TMemoryStream::Size() + 10; }
};

TEST(ZipWriter, ASourceThatChangesSizeWhileStoredIsTriedAgain) {
  auto bytes = TextBytes(5000, 4);
  auto source = MemorySource("zmienny.txt", bytes);
  int opened = 0;
  // The return type is spelled out because the branches give different unique_ptr types. Only the
  // first opening claims the wrong size, so one retry is enough.
  source.open = [&]() -> std::unique_ptr<TStream> {
    if (opened++ == 0) return std::make_unique<ShrunkStream>(bytes);
    return std::make_unique<TMemoryStream>(bytes);
  };
  TMemoryStream out;
  TZipWriter writer(out, {});
  std::vector<int32_t> codes;
  writer.on_file_failure = [&](TFileFailure& f) {
    codes.push_back(f.code);
    f.action = TFileFailureAction::fxaRetry;
  };
  writer.AddSources({source});
  writer.Close();
  EXPECT_EQ(codes, std::vector<int32_t>{kZipErrorSizeChanged});
  EXPECT_TRUE(out.Bytes() == WriteArchive({MemorySource("zmienny.txt", bytes)}, {}));
}

TEST(ZipWriter, AbortAndCancelEndTheArchive) {
  auto flaky = std::make_shared<FlakySource>(FlakySource{TextBytes(1000, 1), 10, 5});
  TMemoryStream out;
  TZipWriter writer(out, {});
  // The first read reaches past byte 10 and fails; the answer given here must turn that into an
  // EZipError for the caller.
  writer.on_file_failure = [](TFileFailure& f) { f.action = TFileFailureAction::fxaAbort; };
  EXPECT_THROW(writer.AddSources({FlakyFile("x", flaky)}), EZipError);
  TMemoryStream out2;
  TZipWriter cancelled(out2, {});
  cancelled.on_file_progress = [](const std::string&, double, TProgressPhase, bool& cancel) {
    cancel = true;
  };
  // The message is checked too, so the exception is caught by hand, and ADD_FAILURE marks a run
  // that was not cancelled.
  try {
    cancelled.AddSources({MemorySource("y", TextBytes(10, 1))});
    ADD_FAILURE();
  } catch (const EVTXExceptionBreak& e) {
    EXPECT_STREQ(e.what(), "Anulowano.");
  }
}

TEST(ZipWriter, LargeFilesBecomeNumberedFragmentsThatExtractBackToTheFile) {
  auto big = TextBytes(250000, 3);
  TZipWriterOptions options;
  options.frag_threshold = 100000;
  // 250000 bytes in parts of 100000 give fragments of 100000, 100000 and 50000.
  options.frag_chunk_size = 100000;
  std::vector<TDirItem> seen;
  TMemoryStream out;
  TZipWriter writer(out, options);
  writer.after_open_source_file = [&](const std::string& file, std::unique_ptr<TStream>& source,
                                      TDirItem& item) {
    // The event comes once for each fragment but with the path of the whole file; the fragment's
    // name and number are in item.
    if (file != "/dane/duży.bin") return;
    seen.push_back(item);
    // The source is already narrowed to the fragment, so its size and position are those of the
    // part, not of the file.
    EXPECT_EQ(source->Size(), item.fragment == 3 ? 50000 : 100000);
    EXPECT_EQ(source->Position(), 0);
  };
  writer.AddSources({MemorySource("dane/duży.bin", big), MemorySource("dane/mały", {1, 2, 3})});
  writer.Close();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "dane/duży.bin/00000001");
  EXPECT_EQ(seen[2].name, "dane/duży.bin/00000003");
  EXPECT_EQ(seen[2].internal_attributes, 1);
  TZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  std::vector<uint8_t> joined;
  for (const auto& e : reader.Entries()) {
    // FileName cuts off "/00000001" and the like, so the three parts match and "dane/mały" drops
    // out. They are joined in directory order, which must therefore be the order of the fragments.
    if (e.FileName() != "dane/duży.bin") continue;
    EXPECT_EQ(e.internal_attributes, 1);
    auto part = ExtractBytes(reader, e);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(joined == big);
}

TEST(ZipWriter, TheSourceOpenedEventMakesBlindEntries) {
  TMemoryStream out;
  TZipWriterOptions options;
  options.crypto_method = cmSerpent;
  options.password = "x";
  TZipWriter writer(out, options);
  writer.after_open_source_file = [](const std::string&, std::unique_ptr<TStream>& source,
                                     TDirItem& item) {
    if (item.name != "b.txt") return;
    source->SetSize(0);
    item.dos_time = 0;
  };
  writer.AddSources({MemorySource("a.txt", TextBytes(100, 1)),
                     MemorySource("b.txt", TextBytes(5000, 2)),
                     MemorySource("b.txt", TextBytes(10, 3))});
  writer.Close();
  TZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  ASSERT_EQ(reader.Entries().size(), 2u);  // an existing entry is never written twice
  const TZipEntry& blind = reader.Entries()[1];
  EXPECT_TRUE(blind.IsBlind());
  // The source was emptied before it was stored, so the password does not apply to this entry.
  EXPECT_FALSE(blind.IsEncrypted());
  EXPECT_EQ(blind.uncompressed_size, 0u);
  EXPECT_FALSE(reader.Entries()[0].IsBlind());
}

// The shell's exit status tells whether the program exists. The name goes into the command
// unquoted, so pass plain program names only.
bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(ZipWriter, ManyEntriesSwitchToZip64RecordsThatCommonToolsRead) {
  // With the folder this makes 65541 entries, above the 65534 of kMaxEntries16.
  const size_t count = 65540;
  std::vector<TZipWriter::Source> sources;
  sources.push_back(MemoryFolder("wiele"));
  // Files 0, 5000, 10000 and so on get 100 bytes; the others are empty, which keeps so large a
  // number of entries cheap.
  for (size_t i = 0; i < count; ++i)
    sources.push_back(MemorySource("wiele/" + std::to_string(i),
                                   i % 5000 ? std::vector<uint8_t>{} : TextBytes(100, 1)));
  TZipWriterOptions options;
  options.plain_comment = "\"wiele\"";
  auto bytes = WriteArchive(sources, options);
  TZipReader reader(std::make_unique<TMemoryStream>(bytes));
  ASSERT_EQ(reader.Entries().size(), count + 1);
  EXPECT_EQ(reader.Comment(), "\"wiele\"");
  // The 7 is the comment's length with its quotes. The 22-byte end record lies before it, and its
  // total count, at offset 10, reads 0xFFFF to send readers to the ZIP64 record.
  EXPECT_EQ(LoadLE<uint16_t>(bytes.data() + bytes.size() - zip::kEndSize - 7 + 10), 0xFFFF);
  vtx::testing::TempFolder dir;
  {
    // The enclosing block closes the file before other programs open it.
    TFileStream f(dir / "wiele.zip", fmCreate);
    f.Write(bytes.data(), bytes.size());
  }
  // Where the tool is not installed, its check is left out and the test can still pass.
  if (Have("unzip")) {
    EXPECT_EQ(std::system(("unzip -tqq " + dir / "wiele.zip" + " > /dev/null").c_str()), 0);
  }
  if (Have("python3")) {
    // 5000 is one of the files with content, so the value read is not empty, and Python's zipfile
    // checks its CRC on the way.
    std::string check =
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
        "assert len(z.infolist()) == " +
        std::to_string(count + 1) + "; assert z.read('wiele/5000')\" " + dir / "wiele.zip";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
}

TEST(ZipReader, ExtractionRunsTagEntriesCountBlindOnesAndReportEachExtracted) {
  TMemoryStream out;
  {
    TZipWriter writer(out, {});
    writer.after_open_source_file = [](const std::string&, std::unique_ptr<TStream>& source,
                                       TDirItem& item) {
      if (item.name != "d/ślepy.txt") return;
      source->SetSize(0);
      item.dos_time = 0;
    };
    writer.AddSources({MemoryFolder("d"), MemorySource("d/a.txt", TextBytes(10, 1)),
                       MemorySource("d/ślepy.txt", TextBytes(10, 2))});
    writer.Close();
  }
  TZipReader reader(std::make_unique<TMemoryStream>(out.Bytes()));
  std::vector<std::string> tagged, extracted;
  reader.on_tag_file = [&](const std::string& path, const TZipEntry&) { tagged.push_back(path); };
  reader.after_extract_file = [&](const std::string& path, const TZipEntry&) {
    extracted.push_back(path);
  };
  reader.calculate_blind_files = true;
  reader.TagEntries({0, 1, 2});
  EXPECT_EQ(reader.blind_file_count, 1);
  // The folder "d/" itself lies at the top, so its path is empty; the two files report "d/".
  EXPECT_EQ(tagged, (std::vector<std::string>{"", "d/", "d/"}));
  // Test throws the content away but still fires after_extract_file, for the folder too, whose
  // name keeps its separator at the end.
  for (const auto& e : reader.Entries()) reader.Test(e);
  EXPECT_EQ(extracted, (std::vector<std::string>{"d\\", "d\\a.txt", "d\\ślepy.txt"}));
}

TEST(ZipEntry, TellsBlindEntriesAndFragmentNames) {
  TZipEntry e;
  e.name = "home/jan/duży.bin/00000012";
  EXPECT_EQ(e.FragmentNumber(), 12);
  EXPECT_EQ(e.FileName(), "home/jan/duży.bin");
  e.name = "home/jan/a0000001";
  EXPECT_EQ(e.FragmentNumber(), 0);
  // Length and slash fit here, but the last of the eight characters is a letter.
  e.name = "x/0000001a";
  EXPECT_EQ(e.FragmentNumber(), 0);
  e.dos_time = 0;
  e.uncompressed_size = 0;
  // For an empty entry the attribute word does not matter, so an arbitrary one must still pass.
  e.internal_attributes = 0xBEEF;
  EXPECT_TRUE(e.IsBlind());
  e.uncompressed_size = (0x12ULL << 32) | 5;
  EXPECT_FALSE(e.IsBlind());
  // Now the word equals bits 32 to 47 of the size, which makes the entry blind in spite of its
  // large size.
  e.internal_attributes = 0x12;
  EXPECT_TRUE(e.IsBlind());
  // A time other than 0 is enough to make the entry an ordinary one.
  e.dos_time = 1;
  EXPECT_FALSE(e.IsBlind());
}

TEST(ZipReader, DamagedArchivesFailWithTheReadersErrorsAndNeverMore) {
  TZipWriterOptions options;
  options.crypto_method = cmTwofish;
  options.password = "p";
  std::vector<TZipWriter::Source> sources = {MemoryFolder("d"),
                                             MemorySource("d/a", TextBytes(3000, 1)),
                                             MemorySource("d/b", NoiseBytes(200, 2))};
  auto good = WriteArchive(sources, options);
  auto try_read = [](std::vector<uint8_t> bytes) {
    try {
      // The constructor reads the directory and may fail before there are entries, which is what
      // the outer handler is for.
      TZipReader reader(std::make_unique<TMemoryStream>(std::move(bytes)));
      for (const auto& e : reader.Entries()) {
        try {
          reader.Test(e, testing::Passwords({"p"}));
        } catch (const EVTXInvalidZipFile&) {
        } catch (const EZipNoPassword&) {
        } catch (const EUnknownCryptoMethod&) {
        }
      }
    } catch (const EVTXInvalidZipFile&) {
    }
  };
  // The cuts run from an empty stream, too short for an end record, up to an archive that lacks
  // only its last byte.
  for (size_t cut = 0; cut < good.size(); ++cut)
    try_read(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut)));
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    auto bad = good;
    // One to four flips, depending on the round; two of them may hit the same bit and cancel out.
    for (int flips = 0; flips < 1 + round % 4; ++flips)
      bad[random() % bad.size()] ^= 1 << (random() % 8);
    try_read(bad);
  }
}

TEST(ZipReader, HostileDirectoryValuesAreCheckedBeforeUse) {
  auto good = WriteArchive({MemorySource("a", TextBytes(100, 1))}, {});
  TZipReader reader(std::make_unique<TMemoryStream>(good));
  const size_t end = good.size() - zip::kEndSize;
  const size_t directory = reader.DirectoryOffset();
  // A place in the file, the value to put there and its width in bytes, written little-endian as
  // in ZIP records.
  struct Patch {
    size_t offset;
    uint32_t value;
    int width;
  } patches[] = {
      {end + 10, 0xFFFF, 2},            // more entries than the directory can hold
      {end + 12, 0x7FFFFFFF, 4},        // directory larger than the file
      {end + 16, 0x7FFFFFF0, 4},        // directory beyond the file
      {directory + 28, 0xFFFF, 2},      // name longer than the record
      {directory + 42, 0x7FFFFFFF, 4},  // local header beyond the data
      {directory + 20, 0x7FFFFFFF, 4},  // compressed size beyond the file
      {directory + 24, 0x7FFFFFFF, 4},  // more data than deflate gives
      {directory + 16, 0x12345678, 4},  // CRC
  };
  for (const auto& p : patches) {
    // A fresh copy for each patch leaves one wrong field at a time, so no earlier patch can cause
    // the error.
    auto bad = good;
    if (p.width == 2)
      StoreLE<uint16_t>(bad.data() + p.offset, static_cast<uint16_t>(p.value));
    else
      StoreLE<uint32_t>(bad.data() + p.offset, p.value);
    // EXPECT_THROW also accepts derived types, so the more specific errors raised while an entry's
    // data is read count as well.
    EXPECT_THROW(
        {
          TZipReader r(std::make_unique<TMemoryStream>(bad));
          r.Test(r.Entries().at(0));
        },
        EVTXInvalidZipFile)
        << p.offset - directory;
  }
}

}  // namespace
}  // namespace vtx
