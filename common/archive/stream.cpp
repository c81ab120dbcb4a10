/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, and implements the
 * memory stream and the refusing half of the null stream. ReadExact and WriteAll loop over short
 * transfers and treat a transfer of 0 bytes as failure. Misuse is raised as an exception, not
 * returned.
 */
#include "common/archive/stream.h"

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace vtx {

// Moves to the end and back, so the position is kept only if each Seek succeeds.
int64_t TStream::Size() {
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

size_t TMemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= bytes_.size()) return 0;
  size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // A position past the end is allowed, and the gap fills with zeros: 2 bytes written at 5 into 3
  // bytes give 7, with bytes 3 and 4 zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::kBeginning ? 0
                 : origin == SeekOrigin::kCurrent ? static_cast<int64_t>(position_)
                                                  : static_cast<int64_t>(bytes_.size());
  int64_t target = base + offset;
  if (target < 0) throw EStreamError(EINVAL, "Niepoprawna pozycja w strumieniu.");
  position_ = static_cast<size_t>(target);
  return target;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError(EINVAL, "Niepoprawny rozmiar strumienia.");
  bytes_.resize(static_cast<size_t>(size));
  // After a cut the position moves back to the new end, so the next write leaves no gap.
  if (position_ > bytes_.size()) position_ = bytes_.size();
}

size_t TNullStream::Read(void*, size_t) {
  throw EVTXBase("Brak implementacji.");
}

// Size and Position rest on Seek, so they raise for this stream too.
int64_t TNullStream::Seek(int64_t, SeekOrigin) {
  throw EVTXBase("Brak implementacji.");
}

}  // namespace vtx
