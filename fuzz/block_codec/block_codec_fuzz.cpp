// A block record's body as the store decodes it (BlockCodec::decode) with the record header's format
// word: lz4, snappy, raw, sealed or not. Input: one byte choosing the plain or the encrypted store,
// the format word (u32 little-endian), then the body. Checked: a word with a reserved bit or an
// unknown codec never decodes; a decoded block stays within the store's block bound; a decoded block
// encodes again and that decodes to the same bytes; nothing throws.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/block_codec/block_codec_support.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const rerid::codec::BlockCodec& codec = in.TakeByte() & 1 ? fuzz::SealingCodec() : fuzz::PlainCodec();
  const auto format = in.TakeLe<std::uint32_t>();
  const std::string_view body = in.Rest();
  const std::span<const std::uint8_t, 32> key(fuzz::RecordKey());
  auto decoded = codec.decode(key, format, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!decoded.ok()) return 0;
  FUZZ_CHECK((format & ~(rerid::codec::kFormatCodecMask | rerid::codec::kFormatSealed)) == 0 &&
                 (format & rerid::codec::kFormatCodecMask) <= 2,
             "a reserved bit or an unknown codec decoded");
  FUZZ_CHECK(decoded.value().size() <= fuzz::kMaxBlock, "a block past the store's bound");
  auto encoded = codec.encode(key, decoded.value());
  FUZZ_CHECK(encoded.ok(), "a decoded block does not encode");
  auto again = codec.decode(key, encoded.value().format, encoded.value().bytes);
  FUZZ_CHECK(again.ok() && again.value() == decoded.value(), "a block does not survive its own encoding");
  return 0;
}
