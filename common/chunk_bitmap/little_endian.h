// Little-endian integers in byte buffers, for the ChunkBitmap file and its serialisation. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>

namespace chunk_bitmap_le {

inline void Put(char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

inline std::uint64_t Get(const void* in, int bytes) {
  const auto* from = static_cast<const unsigned char*>(in);
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(from[i]) << (8 * i);
  return value;
}

}  // namespace chunk_bitmap_le
