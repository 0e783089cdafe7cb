// Little-endian field access for the Windows structures this layer reads and writes. Functions on
// the caller's bytes only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace winsim::storage {

template <typename T>
void PutLe(std::string& out, std::size_t at, T value) {
  if (out.size() < at + sizeof(T)) out.resize(at + sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
}

template <typename T>
T GetLe(const void* data, std::size_t at) {
  const auto* bytes = static_cast<const unsigned char*>(data) + at;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return static_cast<T>(v);
}

inline void PutBytes(std::string& out, std::size_t at, const void* data, std::size_t size) {
  if (out.size() < at + size) out.resize(at + size, '\0');
  std::memcpy(out.data() + at, data, size);
}

}  // namespace winsim::storage
