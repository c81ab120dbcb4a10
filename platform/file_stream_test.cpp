/*
 * Checks both streams against real files in a temporary folder: the error messages, the position
 * rules, and which bytes come from the window and which from the file. The MappedFileStream
 * fixture writes a fresh patterned file before each of its tests and keeps the original bytes in
 * bytes_. Changing the file while a stream is open then shows whether a read was served from
 * memory, as it still equals bytes_, or was made anew.
 */
#include "platform/file_stream.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using vtx::testing::TempFolder;

// Repeatable bytes that differ from their neighbours: index 0 gives 0, index 1 gives 7919 >> 3 =
// 989, which is 221 as a byte, and index 2 gives 187.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
  return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // fmCreate truncates, so the file ends up with exactly these bytes even if it existed.
  TFileStream out(path, fmCreate);
  out.Write(bytes.data(), bytes.size());
}

// Error must be named by the caller, so a comparison checks the type as well as the text: an
// exception of another type passes through and fails the test. The fallback text makes a missing
// exception show up in the comparison.
template <typename Error>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(FileStream, OpenAndCreateFailuresCarryPathAndReason) {
  TempFolder tmp;
  // The folder "no" does not exist, so creating the file fails with ENOENT just as opening it
  // does.
  const std::string missing = tmp / "no/such.txt";
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream s(missing, fmCreate); }),
            "Cannot create file \"" + missing + "\". " + SystemErrorText(ENOENT));
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream s(missing, fmOpenRead); }),
            "Cannot open file \"" + missing + "\". " + SystemErrorText(ENOENT));
  // open(2) itself accepts a folder for reading, so EISDIR here comes from the check in OpenFile.
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream s(tmp.Path(), fmOpenRead); }),
            "Cannot open file \"" + tmp.Path() + "\". " + SystemErrorText(EISDIR));
  WriteBytes(tmp / "f", {1, 2, 3});
  EXPECT_THROW(TFileStream(tmp / "f", 3), EFOpenError);   // access 3 is no access mode
  // The access bits of 80 are 0, a valid access, so the upper limit alone refuses it.
  EXPECT_THROW(TFileStream(tmp / "f", 80), EFOpenError);  // above the highest mode
  TFileStream shared(tmp / "f", fmOpenRead | fmShareDenyNone);
  EXPECT_EQ(shared.Size(), 3);
}

TEST(FileStream, ReadWriteSeekAndSize) {
  TempFolder tmp;
  const std::string path = tmp / "data.bin";
  {
    TFileStream s(path, fmCreate);
    EXPECT_EQ(s.Write("hello world", 11), 11u);
    EXPECT_EQ(s.Position(), 11);
    // 11 - 5 = 6, the start of "world", which the next write replaces.
    EXPECT_EQ(s.Seek(-5, SeekOrigin::kEnd), 6);
    s.Write("WORLD", 5);
    s.WriteAt(20, "tail", 4);  // leaves a hole of zeros
    EXPECT_EQ(s.Position(), 11);
    // 20 + 4 = 24. WriteAt extended the file, yet the position above is still 11.
    EXPECT_EQ(s.Size(), 24);
    s.Flush();
    EXPECT_THROW(s.Seek(-1, SeekOrigin::kBeginning), EStreamError);
  }
  TFileStream s(path, fmOpenReadWrite);
  char buffer[32] = {};
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 24u);
  // The length is given because the text holds nine zero bytes, offsets 11 to 19, at which a plain
  // literal would end.
  EXPECT_EQ(std::string(buffer, 24), std::string("hello WORLD\0\0\0\0\0\0\0\0\0tail", 24));
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(s.ReadAt(6, buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "WORLD");
  EXPECT_EQ(s.ReadAt(100, buffer, 5), 0u);
  s.SetSize(5);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 5);  // the position follows the new end
  s.Write("!", 1);
  EXPECT_EQ(s.Seek(0, SeekOrigin::kBeginning), 0);
  // Five bytes "hello" are left by SetSize, and the "!" went in right behind them.
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), "hello!");
  EXPECT_EQ(s.Seek(-2, SeekOrigin::kCurrent), 4);
}

TEST(FileStream, WritingAReadOnlyStreamRaises) {
  TempFolder tmp;
  WriteBytes(tmp / "f", {1});
  TFileStream s(tmp / "f", fmOpenRead);
  EXPECT_THROW(s.Write("x", 1), EStreamError);
  EXPECT_THROW(s.WriteAt(0, "x", 1), EStreamError);
  TFileStream w(tmp / "f", fmOpenWrite);
  char c;
  EXPECT_THROW(w.Read(&c, 1), EStreamError);
}

class MappedFileStream : public ::testing::Test {
 protected:
  void SetUp() override { WriteBytes(path_, bytes_); }
  std::vector<uint8_t> ReadAll(TMappedFileStream& s, size_t chunk) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(chunk);
    // Goes on until Read gives 0, so short reads on the way do not end it.
    while (size_t n = s.Read(buffer.data(), chunk))
      out.insert(out.end(), buffer.data(), buffer.data() + n);
    return out;
  }
  // Changes bytes of the file behind the stream's back.
  void Overwrite(int64_t offset, uint8_t value) {
    // fmOpenWrite does not truncate, so the other bytes stay. bytes_ is left as it was on purpose:
    // it tells old content from new.
    TFileStream w(path_, fmOpenWrite);
    w.WriteAt(offset, &value, 1);
  }

  // Must stand before path_, whose initializer uses it.
  TempFolder tmp_;
  std::string path_ = tmp_ / "big.bin";
  // Sixteen whole granules of 65536 and 12345 bytes more, so the last window is a partial one.
  std::vector<uint8_t> bytes_ = Pattern(1'048'576 + 12'345);
};

TEST_F(MappedFileStream, ReadsSequentiallyThroughWindows) {
  for (uint16_t granules : {0, 1, 3}) {
    TMappedFileStream s(path_, granules);
    EXPECT_EQ(s.Size(), static_cast<int64_t>(bytes_.size()));
    // 1000 does not divide 65536, so reads straddle window ends. With one granule, the read at
    // 65000 would end at 66000 and makes the window load again.
    EXPECT_EQ(ReadAll(s, 1000), bytes_) << granules;
    EXPECT_EQ(s.Position(), s.Size());
  }
  TMappedFileStream s(path_, 1);
  EXPECT_EQ(ReadAll(s, 300'000), bytes_);  // reads larger than the window
}

TEST_F(MappedFileStream, WindowsAreGranulesOf64KiB) {
  TMappedFileStream s(path_, 1);
  uint8_t b = 0;
  ASSERT_EQ(s.Seek(100, SeekOrigin::kBeginning), 100);
  ASSERT_EQ(s.Read(&b, 1), 1u);
  // Bytes inside the loaded window come from it; beyond it they are read afresh.
  Overwrite(200, static_cast<uint8_t>(~bytes_[200]));
  Overwrite(65636, static_cast<uint8_t>(~bytes_[65636]));
  s.Seek(200, SeekOrigin::kBeginning);
  s.Read(&b, 1);
  // Still the old byte: the read at 100 loaded offsets 0 to 65635, and 200 lies among them.
  EXPECT_EQ(b, bytes_[200]);
  s.Seek(65636, SeekOrigin::kBeginning);  // the window of a read at 100 ends here
  s.Read(&b, 1);
  EXPECT_EQ(b, static_cast<uint8_t>(~bytes_[65636]));
  // A read larger than the window loads a window of its own size.
  std::vector<uint8_t> big(200'000);
  s.Seek(131072 + 10, SeekOrigin::kBeginning);
  // The window begins at 131072 and holds 200,000 + 10 bytes, so offset 190,000 within it is
  // served from memory below.
  ASSERT_EQ(s.Read(big.data(), big.size()), big.size());
  Overwrite(131072 + 190'000, static_cast<uint8_t>(~bytes_[131072 + 190'000]));
  s.Seek(131072 + 190'000, SeekOrigin::kBeginning);
  s.Read(&b, 1);
  EXPECT_EQ(b, bytes_[131072 + 190'000]);
}

TEST_F(MappedFileStream, SeekClampsAndModesAreChecked) {
  TMappedFileStream s(path_, 1);
  EXPECT_EQ(s.Seek(-10, SeekOrigin::kBeginning), 0);
  EXPECT_EQ(s.Seek(10, SeekOrigin::kEnd), s.Size());
  EXPECT_EQ(s.Seek(-10, SeekOrigin::kCurrent), s.Size() - 10);
  uint8_t buffer[100];
  // Ten bytes are left before the end, so the count of 100 is cut to 10.
  EXPECT_EQ(s.Read(buffer, sizeof buffer), 10u);
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.Memory(); }), "Niewłaściwy dostęp do pamięci");
  EXPECT_EQ(MessageOf<EStreamError>([&] { s.Write("x", 1); }), "No impl.");
  const std::string relative = "relative.bin";
  // The mode is refused before anything is opened, so the relative file need not exist.
  const std::string message =
      MessageOf<EFOpenError>([&] { TMappedFileStream w(relative, 1, fmOpenReadWrite); });
  EXPECT_EQ(message.rfind("Niewłaściwy tryb otwarcia pliku", 0), 0u) << message;
  EXPECT_NE(message.find("/relative.bin"), std::string::npos) << message;  // expanded
  EXPECT_THROW(TMappedFileStream(tmp_ / "missing", 1), EFOpenError);

  TMappedFileStream whole(path_, 0);
  ASSERT_NE(whole.Memory(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(whole.Memory(), whole.Memory() + whole.Size()), bytes_);
}

TEST_F(MappedFileStream, AFileThatShrinksGivesShortReads) {
  TMappedFileStream s(path_, 1);
  ASSERT_EQ(truncate(path_.c_str(), 100'000), 0);
  const auto read = ReadAll(s, 4096);
  // The stream still has the old size_. Its window from 65536 comes back with 34464 bytes, the
  // read at 98304 gives the last 1696, and the one at 100,000 gives 0, which ends ReadAll.
  EXPECT_EQ(read.size(), 100'000u);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes_.begin()));
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  s.Seek(0, SeekOrigin::kBeginning);
  uint8_t b;
  // The last window began at 65536, so a read at 0 must load again and finds no bytes.
  EXPECT_EQ(s.Read(&b, 1), 0u);
}

TEST(MappedFileStreamEmpty, EmptyFile) {
  TempFolder tmp;
  WriteBytes(tmp / "empty", {});
  for (uint16_t granules : {0, 1}) {
    TMappedFileStream s(tmp / "empty", granules);
    uint8_t b;
    EXPECT_EQ(s.Size(), 0);
    // Position 0 already equals the size, so Read returns before it looks at a window.
    EXPECT_EQ(s.Read(&b, 1), 0u);
  }
}

}  // namespace
}  // namespace vtx
