/*
 * Packs and unpacks blocks by method name and computes their digest. Both directions size the
 * output string first, let the library write into it and then cut it to the length the library
 * reports. A failure comes back as an empty optional, not as partial bytes.
 */
#include "block_codec.h"

#include <blake3.h>
#include <zlib.h>
#include <zstd.h>

namespace testbed {

bool IsKnownCompression(std::string_view method) { return method == "zstd" || method == "zlib"; }

std::optional<std::string> CompressBlock(std::string_view method, std::string_view bytes, int level) {
  std::string out;
  if (method == "zstd") {
    // The bound is the largest size zstd can need for this input, so a short buffer cannot be what
    // makes the call fail.
    out.resize(ZSTD_compressBound(bytes.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  if (method == "zlib") {
    uLongf n = compressBound(static_cast<uLong>(bytes.size()));
    out.resize(n);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), level) != Z_OK)
      return std::nullopt;
    out.resize(n);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> DecompressBlock(std::string_view method, std::string_view bytes, size_t maxBytes) {
  // The limit is kept by giving the library exactly this much room, so maxBytes is allocated in
  // full even for a tiny block.
  std::string out(maxBytes, '\0');
  if (method == "zstd") {
    size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  if (method == "zlib") {
    // Goes in as the room in `out` and comes back as the number of bytes written.
    uLongf n = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(bytes.data()),
                   static_cast<uLong>(bytes.size())) != Z_OK)
      return std::nullopt;
    out.resize(n);
    return out;
  }
  return std::nullopt;
}

std::string BlockDigest(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::string digest(BLAKE3_OUT_LEN, '\0');
  blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(digest.data()), digest.size());
  return digest;
}

}  // namespace testbed
