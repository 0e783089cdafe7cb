/*
 * Compresses blocks with lz4 or snappy, or copies them as they are, and restores them. compress
 * allocates the worst-case size, lets compress_to fill it and cuts the buffer to the length
 * written; a caller with its own buffer uses compress_to directly. decompress first lowers the
 * caller's limit to kMaxBlockSize, then a helper reads the original length from the block and
 * checks it against that limit before allocating. No state is kept between calls.
 */
#include "codec/compression.h"

#include <lz4.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "primitives/byte_order.h"

namespace rerid::codec {
namespace {

// lz4 blocks have no length of their own: a 4-byte little-endian original length precedes them.
constexpr size_t kLz4Header = 4;

db::CodecError too_large(const char* operation, size_t limit = kMaxBlockSize) {
  return db::CodecError::codec_leaf_error(operation, "block larger than " + std::to_string(limit) + " bytes");
}

// LZ4_compressBound(n) is n + n/255 + 16, so 1000 bytes need 4 + 1019 = 1023. The size must fit an
// int: compress and compress_to check it against kMaxBlockSize (2^30) before they come here.
size_t lz4_bound(size_t size) { return kLz4Header + static_cast<size_t>(LZ4_compressBound(static_cast<int>(size))); }

Result<size_t, db::CodecError> lz4_compress_to(std::span<const uint8_t> data, std::span<uint8_t> out) {
  // Cannot wrap below zero: compress_to has already checked that out holds at least lz4_bound
  // bytes, and that includes the header.
  const int bound = static_cast<int>(out.size() - kLz4Header);
  put_le(static_cast<uint32_t>(data.size()), out.first(kLz4Header));
  int written = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                     reinterpret_cast<char*>(out.data() + kLz4Header), static_cast<int>(data.size()),
                                     bound);
  if (written <= 0 && !data.empty()) return err(db::CodecError::codec_leaf_error("lz4 compress", "compression failed"));
  return kLz4Header + static_cast<size_t>(std::max(written, 0));
}

Result<Bytes, db::CodecError> lz4_decompress(std::span<const uint8_t> data, size_t max_size) {
  if (data.size() < kLz4Header) return err(db::CodecError::codec_leaf_error("lz4 decompress", "block too short"));
  const uint32_t n = static_cast<uint32_t>(get_le(data.first(kLz4Header)));
  // A length within max_size, itself at most 2^30 by then, also fits the int that lz4 takes below.
  if (n > max_size) return err(too_large("lz4 decompress", max_size));
  Bytes out(n);
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data() + kLz4Header),
                                reinterpret_cast<char*>(out.data()), static_cast<int>(data.size() - kLz4Header),
                                static_cast<int>(n));
  // A negative result is malformed input; a smaller one means the header promised more than the
  // data gives, which would otherwise return a tail of zeros.
  if (got < 0 || static_cast<uint32_t>(got) != n)
    return err(db::CodecError::codec_leaf_error("lz4 decompress", "corrupt block"));
  return out;
}

// RawCompress takes no output size, so it relies on compress_to having checked out against
// snappy::MaxCompressedLength.
size_t snappy_compress_to(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t written = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(), reinterpret_cast<char*>(out.data()),
                      &written);
  return written;
}

Result<Bytes, db::CodecError> snappy_decompress(std::span<const uint8_t> data, size_t max_size) {
  const char* in = reinterpret_cast<const char*>(data.data());
  size_t n = 0;
  // Snappy puts the original length in front of its data, so no extra header is needed as for lz4.
  if (!snappy::GetUncompressedLength(in, data.size(), &n))
    return err(db::CodecError::codec_leaf_error("snappy decompress", "corrupt block"));
  if (n > max_size) return err(too_large("snappy decompress", max_size));
  Bytes out(n);
  if (!snappy::RawUncompress(in, data.size(), reinterpret_cast<char*>(out.data())))
    return err(db::CodecError::codec_leaf_error("snappy decompress", "corrupt block"));
  return out;
}

}  // namespace

std::optional<CompressionAlgorithm> compression_from_name(std::string_view name) {
  if (name == "none") return CompressionAlgorithm::none;
  if (name == "lz4") return CompressionAlgorithm::lz4;
  if (name == "snappy") return CompressionAlgorithm::snappy;
  return std::nullopt;
}

size_t max_compressed_size(CompressionAlgorithm algorithm, size_t size) {
  switch (algorithm.value) {
    case CompressionAlgorithm::lz4: return lz4_bound(size);
    case CompressionAlgorithm::snappy: return snappy::MaxCompressedLength(size);
    case CompressionAlgorithm::none: break;
  }
  return size;
}

Result<size_t, db::CodecError> compress_to(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                           std::span<uint8_t> out) {
  if (data.size() > kMaxBlockSize) return err(too_large("compress"));
  // Covers none too, whose copy below needs data.size() bytes in out.
  if (out.size() < max_compressed_size(algorithm, data.size()))
    return err(db::CodecError::codec_leaf_error("compress", "output buffer too small"));
  switch (algorithm.value) {
    case CompressionAlgorithm::none:
      std::copy(data.begin(), data.end(), out.begin());
      return data.size();
    case CompressionAlgorithm::lz4:
      return lz4_compress_to(data, out);
    case CompressionAlgorithm::snappy:
      return snappy_compress_to(data, out);
  }
  return err(db::CodecError::codec_leaf_error("compress", "unknown compression algorithm"));
}

Result<Bytes, db::CodecError> compress(CompressionAlgorithm algorithm, std::span<const uint8_t> data) {
  // Checked before max_compressed_size, which narrows the size to an int for lz4 and would size
  // the buffer wrongly; compress_to repeats the check for its direct callers.
  if (data.size() > kMaxBlockSize) return err(too_large("compress"));
  Bytes out(max_compressed_size(algorithm, data.size()));
  auto n = compress_to(algorithm, data, out);
  if (!n.ok()) return err(std::move(n).error());
  out.resize(*n);
  return out;
}

Result<Bytes, db::CodecError> decompress(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                         size_t max_size) {
  // The lz4 casts to int rely on this cap even when the caller passes a larger limit.
  max_size = std::min(max_size, kMaxBlockSize);
  switch (algorithm.value) {
    case CompressionAlgorithm::none:
      if (data.size() > max_size) return err(too_large("decompress", max_size));
      return Bytes(data.begin(), data.end());
    case CompressionAlgorithm::lz4:
      return lz4_decompress(data, max_size);
    case CompressionAlgorithm::snappy:
      return snappy_decompress(data, max_size);
  }
  return err(db::CodecError::codec_leaf_error("decompress", "unknown compression algorithm"));
}

}  // namespace rerid::codec
