// Little-endian integers in byte buffers: the one place that lays out the fixed-size fields
// of the archive format, the packets and the stored file lists.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace vtx {

template <std::integral T>
constexpr T LoadLE(const uint8_t* p) noexcept {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(U{p[i]} << (8 * i));
  return static_cast<T>(v);
}

template <std::integral T>
void StoreLE(uint8_t* p, T value) noexcept {
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  // One copy of the whole field: GCC reads a byte loop into a vector as a possible overflow.
  std::memcpy(p, bytes, sizeof(T));
}

template <std::integral T>
void AppendLE(std::vector<uint8_t>& out, T value) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  StoreLE(out.data() + at, value);
}

}  // namespace vtx
