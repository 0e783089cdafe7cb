// Seeds of the block codec target: blocks the store's own codecs encoded (a compressible block, one
// kept raw, a short one), plain and sealed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/block_codec/block_codec_support.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  std::vector<std::uint8_t> text(4096);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("block of the chunk store "[i % 25]);
  std::vector<std::uint8_t> noise(512);
  std::uint32_t x = 2463534242u;
  for (auto& b : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::vector<std::uint8_t> tiny = {1, 2, 3};
  const std::span<const std::uint8_t, 32> key(RecordKey());
  int n = 0;
  for (const bool sealed : {false, true}) {
    const rerid::codec::BlockCodec& codec = sealed ? SealingCodec() : PlainCodec();
    for (const std::vector<std::uint8_t>* block : {&text, &noise, &tiny}) {
      auto encoded = codec.encode(key, *block);
      if (!encoded.ok()) continue;
      sink.Add("block-" + std::to_string(n++), std::string(1, sealed ? '\x01' : '\0') + Le(encoded.value().format) +
                                                   std::string(encoded.value().bytes.begin(), encoded.value().bytes.end()));
    }
  }
}
