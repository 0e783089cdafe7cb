// Block compression codecs of the store: "none", "lz4" and "snappy". Pure functions over byte
// spans; safe from any thread. A compressed block carries what its codec needs to restore the
// original length, so decompression needs only the algorithm the block was written with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "primitives/codec_error.h"
#include "primitives/result.h"
#include "records/records.h"

namespace rerid::codec {

using db::Bytes;
using db::CompressionAlgorithm;

// "none", "lz4" or "snappy" (exact, lower case); nullopt for any other name.
std::optional<CompressionAlgorithm> compression_from_name(std::string_view name);

// Blocks larger than this are refused by both directions (the store's blocks are far smaller).
inline constexpr size_t kMaxBlockSize = 1u << 30;

Result<Bytes, db::CodecError> compress(CompressionAlgorithm algorithm, std::span<const uint8_t> data);
// The most bytes compress_to may write for `size` bytes of input (lz4, snappy).
size_t max_compressed_size(CompressionAlgorithm algorithm, size_t size);
// compress into `out`, which has max_compressed_size bytes; the length written.
Result<size_t, db::CodecError> compress_to(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                           std::span<uint8_t> out);
// A block whose original length exceeds `max_size` is refused before anything is allocated.
Result<Bytes, db::CodecError> decompress(CompressionAlgorithm algorithm, std::span<const uint8_t> data,
                                         size_t max_size = kMaxBlockSize);

}  // namespace rerid::codec
