// BlockCodec: how a store turns a block into the bytes and format word of its record, and back.
// Immutable after create; safe to use from several threads at once.
//
// Format word (the record header's last u32, little-endian; 0 = bytes as given):
//   bits 0-7   codec of the bytes by id: 0 none, 1 lz4, 2 snappy. By id, so the blocks written
//              before a change of the store's codec still decode.
//   bit 8      sealed with AES-GCM-SIV: the bytes are a random 12-byte nonce || ciphertext || tag.
//   bits 9-31  reserved, 0. A word with another bit set or an unknown codec id does not decode.
// Encoding compresses with the store's codec when that makes the block smaller (else keeps it
// raw, codec 0), then, in an encrypted store, seals it with a fresh nonce and the record's 32-byte
// key || the format word as associated data: a record moved to another key, or given another
// format word, fails to open. An encrypted store decodes only sealed records, a plain store only
// unsealed ones.
// Block key: HKDF-SHA256 of the 32-byte master key, salt = the store's id, info
// "rerid block key v1" (an AES-256-GCM-SIV key). The master key is never a block key itself, and
// since each store's master key has a salt of its own, two stores with one passphrase differ.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codec/aes_gcm_siv.h"
#include "codec/compression.h"
#include "codec/keyring.h"

namespace rerid::codec {

inline constexpr uint32_t kFormatCodecMask = 0xFF;
inline constexpr uint32_t kFormatSealed = 1u << 8;
// What encoding may add to a block's length (a block that does not compress is kept raw).
inline constexpr size_t kBlockEncodingOverhead = kSivNonceSize + kSivTagSize;

struct EncodedBlock {
  uint32_t format = 0;
  Bytes bytes;
};

class BlockCodec {
 public:
  // `master_key` null: a store without encryption. `max_block` bounds a decoded block's length.
  static Result<BlockCodec, db::CodecError> create(CompressionAlgorithm compression, const SecretBytes* master_key,
                                                   std::string_view store_id, size_t max_block);

  Result<EncodedBlock, db::CodecError> encode(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) const;
  // encode, appending the bytes to `out` (which keeps what it held before); the format word. On
  // failure `out` holds its old bytes.
  Result<uint32_t, db::CodecError> encode_to(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                                             Bytes& out) const;
  // The original bytes; fails on an unknown format word, a failed authentication or bad data.
  Result<Bytes, db::CodecError> decode(std::span<const uint8_t, 32> key, uint32_t format,
                                       std::span<const uint8_t> bytes) const;
  bool encrypted() const { return aead_.has_value(); }
  // Whether every block encodes to its own bytes with format 0 (no compression, no encryption).
  bool stores_as_given() const { return compression_ == CompressionAlgorithm::none && !aead_; }

 private:
  BlockCodec(CompressionAlgorithm compression, std::optional<AesGcmSiv> aead, size_t max_block)
      : compression_(compression), aead_(std::move(aead)), max_block_(max_block) {}
  CompressionAlgorithm compression_;
  std::optional<AesGcmSiv> aead_;
  size_t max_block_;
};

}  // namespace rerid::codec
