/*
 * Makes each codec and the key on first call and hands out references to function statics, so
 * later calls share one object; a failed creation throws and leaves its static unset, to be tried
 * again on the next call.
 */
#include "fuzz/block_codec/block_codec_support.h"

#include <stdexcept>

namespace fuzz {
namespace {

rerid::codec::BlockCodec Make(rerid::codec::CompressionAlgorithm compression, const rerid::codec::SecretBytes* key) {
  auto codec = rerid::codec::BlockCodec::create(compression, key, "3f6c2a1e-fuzz-store", kMaxBlock);
  if (!codec.ok()) throw std::runtime_error("the block codec cannot be made");
  return std::move(codec).value();
}

}  // namespace

const rerid::codec::BlockCodec& PlainCodec() {
  static const rerid::codec::BlockCodec codec = Make(rerid::codec::CompressionAlgorithm::snappy, nullptr);
  return codec;
}

const rerid::codec::BlockCodec& SealingCodec() {
  static const rerid::codec::BlockCodec codec = [] {
    rerid::codec::SecretBytes master(32);
    // Fixed bytes (0xA5, 0xA4, 0xA7 and so on), since seeds sealed in one process must open in
    // another.
    for (std::size_t i = 0; i < master.size(); ++i) master.data()[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    return Make(rerid::codec::CompressionAlgorithm::lz4, &master);
  }();
  return codec;
}

const std::array<std::uint8_t, 32>& RecordKey() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

}  // namespace fuzz
