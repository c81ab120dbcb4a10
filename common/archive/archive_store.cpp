/*
 * Builds and reads the names of backup archives, lists the archives of a folder, and tests them or
 * changes one byte in them. Names and masks share one fixed-width layout, so the two must change
 * together. The checks build on each other: the listing can filter through the quick check, which
 * turns the signature errors into a yes or no, and the full check also opens the archive with the
 * zip reader. The marks sit in the last byte but one, which the signature check does not look at.
 */
#include "common/archive/archive_store.h"

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/strings.h"
#include "common/archive/archive_errors.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "platform/file_stream.h"

namespace vtx {
namespace {

std::string FileNamePart(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps the last two digits only: 7 gives "07" and 123 gives "23".
std::string TwoDigits(int v) {
  return std::string{char('0' + v / 10 % 10), char('0' + v % 10)};
}

// The last byte before the closing quote, as the file holds it.
int64_t MarkerOffset(TFileStream& file) {
  int64_t size = file.Size();
  if (size < 3) throw EVTXInvalidZipFile("Brak sygnatur");
  // The quote is at size - 1, so in a file of 100 bytes the marker is at offset 98.
  return size - 2;
}

}  // namespace

std::string MakeArchiveName(const std::string& station_folder, const std::string& task_name,
                            TDateTime when) {
  DateTimeParts t = DecodeDateTime(when);
  // Adding 1000 and dropping the first digit pads to three places: 65 becomes 1065, then "065".
  std::string ms = std::to_string(1000 + t.ms).substr(1);
  std::string name = "(" + task_name + ")" + std::to_string(t.year) + TwoDigits(t.month) +
                     TwoDigits(t.day) + "vtx" + TwoDigits(t.hour) + TwoDigits(t.minute) +
                     TwoDigits(t.second) + ms + ".zip";
  return JoinPath({station_folder, name});
}

std::string MakeArchiveName(const std::string& station_folder, const std::string& task_name) {
  return MakeArchiveName(station_folder, task_name, Now());
}

std::string ArchiveMask(const std::string& task_name) {
  // Eight places for the date and nine for the time with milliseconds, as MakeArchiveName writes
  // them.
  return "(" + task_name + ")????????vtx?????????.zip";
}

std::string TaskNameFromArchive(std::string_view file_name, bool with_parentheses) {
  std::string name = FileNamePart(file_name);
  size_t open = name.find('(');
  size_t close = name.find(')');
  if (open == std::string::npos || close == std::string::npos || open > close) return {};
  // In "(Zadanie 1)x.zip" the parentheses are at 0 and 10, which gives 11 characters with them and
  // 9 without.
  return with_parentheses ? name.substr(open, close - open + 1)
                          : name.substr(open + 1, close - open - 1);
}

std::string StationNameFromPath(const std::string& path, bool with_suffix) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  std::string folder = UpperCase(FileNamePart(parent));
  // The suffix must end the name: in "PC01.VTF.OLD" it is found at 4, and 4 + 4 is not 12, so the
  // path is refused.
  size_t at = folder.find(kStationFolderSuffix);
  if (folder.empty() || at == std::string::npos ||
      at + kStationFolderSuffix.size() != folder.size())
    throw EParseError("Ścieżka nie zawiera nazwy komputera");
  return with_suffix ? folder : folder.substr(0, at);
}

void ListArchives(const std::string& folder, const std::string& mask,
                  std::vector<std::string>* list, bool valid_only,
                  const std::function<void(const std::string& path)>& progress) {
  if (!list) throw EVTXBase("LsVTF: zły parametr slZipFiles");
  std::vector<fs::FolderEntry> items;
  try {
    items = fs::ListFolder(folder, mask);
  } catch (const EOSError&) {
    // A folder that cannot be listed counts as an empty one.
    items.clear();
  }
  for (const auto& item : items) {
    if (item.status.is_folder) continue;
    std::string path = JoinPath({folder, item.name});
    if (progress) progress(path);
    if (!valid_only || QuickCheckArchive(path)) list->push_back(path);
  }
  // Sorts the whole list, including what the caller had in it before the call.
  std::sort(list->begin(), list->end());
}

void CheckArchiveSignatures(const std::string& path) {
  TFileStream file(path, fmOpenRead | fmShareDenyNone);
  int64_t size = file.Size();
  if (size < 3) throw EVTXInvalidZipFile("Brak sygnatur");
  char head[2];
  if (file.ReadAt(0, head, 2) != 2 || head[0] != 'P' || head[1] != 'K')
    throw EVTXInvalidZipFile("Brak sygnatury PKZIP");
  char last = 0;
  if (file.ReadAt(size - 1, &last, 1) != 1 || last != '"')
    throw EVTXInvalidZipFile("Brak końcowej części pliku");
}

bool QuickCheckArchive(const std::string& path) {
  try {
    CheckArchiveSignatures(path);
    return true;
  } catch (const EVTXBase&) {
    // Errors outside the EVTXBase family still reach the caller.
    return false;
  }
}

void FullCheckArchive(const std::string& path) {
  CheckArchiveSignatures(path);
  // The reader is dropped at once, as opening it is the whole test.
  ZipReader::OpenFile(path);
}

uint8_t MarkedByte(uint8_t byte, ArchiveMark mark) {
  // A byte below 0xE9 is replaced, while from there up the marks add: '7' with amDisc gives 0xEA,
  // and amTape then gives 0xEA | 0xE9 = 0xEB.
  uint8_t base = (byte < 0xE9 || mark == amConsolidated) ? 0 : byte;
  return static_cast<uint8_t>(base | mark);
}

bool ByteHasMark(uint8_t byte, ArchiveMark mark) {
  // Every digit has the bits of 0x30: consolidation is told by the exact value.
  if (mark == amConsolidated) return byte == amConsolidated;
  return (byte & mark) == mark;
}

void SetArchiveMark(const std::string& path, ArchiveMark mark) {
  TFileStream file(path, fmOpenReadWrite);
  int64_t at = MarkerOffset(file);
  uint8_t byte = 0;
  if (file.ReadAt(at, &byte, 1) != 1) throw EVTXInvalidZipFile("Brak końcowej części pliku");
  byte = MarkedByte(byte, mark);
  // Overwriting in place keeps the length and the closing quote, so the signature check still
  // passes.
  file.WriteAt(at, &byte, 1);
}

bool HasArchiveMark(const std::string& path, ArchiveMark mark) {
  TFileStream file(path, fmOpenRead | fmShareDenyNone);
  uint8_t byte = 0;
  // A file under three bytes raises in MarkerOffset instead of giving false.
  if (file.ReadAt(MarkerOffset(file), &byte, 1) != 1) return false;
  return ByteHasMark(byte, mark);
}

bool HasNoBlindEntries(const std::string& path) {
  return ArchiveBlindTest(path) == 2;
}

int ArchiveBlindTest(const std::string& path) {
  auto reader = ZipReader::OpenFile(path);
  bool blind = false, attributes = false;
  for (const auto& e : reader->Entries()) {
    blind = blind || e.IsBlind();
    // An attribute on any entry counts, not just on a blind one.
    attributes = attributes || e.internal_attributes != 0;
  }
  if (!blind) return 2;
  return attributes ? 3 : 1;
}

}  // namespace vtx
