/*
 * Builds the shared stream helpers on the virtual Read, Write and Seek, so a concrete stream
 * supplies only those three. The null stream refuses Read and Seek by throwing, which makes the
 * inherited Size throw too.
 */
#include "common/stream.h"

#include <cerrno>

#include "base/errors.h"

namespace vtx {

int64_t TStream::Size() {
  // The position is remembered first and restored last, because measuring moves the stream to its
  // end.
  int64_t here = Seek(0, SeekOrigin::kCurrent);
  int64_t end = Seek(0, SeekOrigin::kEnd);
  Seek(here, SeekOrigin::kBeginning);
  return end;
}

void TStream::SetSize(int64_t) {
  throw EStreamError(ENOTSUP, "Nie można zmienić rozmiaru strumienia.");
}

void TStream::ReadExact(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // Read may return fewer bytes than asked for, so the loop goes on; 0 before count is reached
    // means the data ended.
    size_t n = Read(out, count);
    if (n == 0) throw EStreamError(EIO, "Błąd odczytu strumienia: nieoczekiwany koniec danych.");
    out += n;
    count -= n;
  }
}

void TStream::WriteAll(const void* buffer, size_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    size_t n = Write(in, count);
    if (n == 0) throw EStreamError(EIO, "Błąd zapisu strumienia.");
    in += n;
    count -= n;
  }
}

size_t TNullStream::Read(void*, size_t) {
  throw EVTXBase("Brak implementacji.");
}

int64_t TNullStream::Seek(int64_t, SeekOrigin) {
  throw EVTXBase("Brak implementacji.");
}

}  // namespace vtx
