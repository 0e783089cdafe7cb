// The two block codecs of the block codec target and its seed writer: a plain store compressing with
// snappy and an encrypted one compressing with LZ4 (fixed master key and store id), both with the
// store's 64 KiB block bound, and the one record key both use. Made once; read from one thread.
#pragma once

#include <array>
#include <cstdint>

#include "codec/block_codec.h"

namespace fuzz {

inline constexpr std::size_t kMaxBlock = 64 * 1024;

const rerid::codec::BlockCodec& PlainCodec();
const rerid::codec::BlockCodec& SealingCodec();
const std::array<std::uint8_t, 32>& RecordKey();

}  // namespace fuzz
