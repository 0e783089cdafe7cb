/*
 * Converts a store block to and from its record form: optionally compressed, then optionally
 * sealed, with a format word that says which was done. Creating a codec with a master key derives
 * a block key for that store; without one, blocks are left unsealed. Encoding compresses before
 * sealing and decoding reverses the order. The caller must keep the format word next to the bytes,
 * because decoding needs it and sealed blocks are authenticated against it.
 */
#include "codec/block_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "primitives/byte_order.h"

namespace rerid::codec {
namespace {

// Part of the key derivation: changing this text changes every derived block key, and blocks
// sealed before would no longer open.
constexpr std::string_view kBlockKeyInfo = "rerid block key v1";
constexpr size_t kBlockKeySize = 32;

// Codec ids of the format word; fixed by the record format, not by the enum's values.
constexpr uint32_t kCodecNone = 0, kCodecLz4 = 1, kCodecSnappy = 2;

db::CodecError leaf(std::string reason) { return db::CodecError::codec_leaf_error("block codec", std::move(reason)); }
db::CodecError sealing(std::string reason) {
  return db::CodecError::encryption_leaf_error("block codec", std::move(reason));
}

uint32_t codec_id(CompressionAlgorithm a) {
  switch (a.value) {
    case CompressionAlgorithm::lz4: return kCodecLz4;
    case CompressionAlgorithm::snappy: return kCodecSnappy;
    case CompressionAlgorithm::none: break;
  }
  return kCodecNone;
}

// Inverse of codec_id. An unknown id gives nullopt, so decode can report it instead of guessing a
// codec.
std::optional<CompressionAlgorithm> codec_of(uint32_t id) {
  switch (id) {
    case kCodecNone: return CompressionAlgorithm::none;
    case kCodecLz4: return CompressionAlgorithm::lz4;
    case kCodecSnappy: return CompressionAlgorithm::snappy;
    default: return std::nullopt;
  }
}

std::string hex_word(uint32_t w) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", w);
  return buf;
}

// The record's key || format word (LE): what a sealed block is bound to.
std::array<uint8_t, 36> associated_data(std::span<const uint8_t, 32> key, uint32_t format) {
  // 32 key bytes and 4 format bytes. A sealed block moved under another key, or given a different
  // format word, fails authentication.
  std::array<uint8_t, 36> aad{};
  std::copy(key.begin(), key.end(), aad.begin());
  put_le(format, std::span(aad).subspan(32, 4));
  return aad;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// HKDF with SHA-256, salted with the store id, so one master key gives different block keys to
// stores with different ids.
bool derive_block_key(const SecretBytes& master, std::string_view store_id, SecretBytes& out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  out = SecretBytes(kBlockKeySize);
  size_t len = kBlockKeySize;
  const auto* salt = reinterpret_cast<const unsigned char*>(store_id.data());
  const auto* info = reinterpret_cast<const unsigned char*>(kBlockKeyInfo.data());
  // The chain stops at the first failure, including a null context; the derive step comes last
  // because it needs the hash, salt, key and info set. After a false return, `out` must not be
  // used.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, static_cast<int>(store_id.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), master.view().data(), static_cast<int>(master.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info, static_cast<int>(kBlockKeyInfo.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == kBlockKeySize;
}

}  // namespace

Result<BlockCodec, db::CodecError> BlockCodec::create(CompressionAlgorithm compression, const SecretBytes* master_key,
                                                      std::string_view store_id, size_t max_block) {
  // Without a master key the codec has no cipher, and encode_to and decode take that as an
  // unencrypted store.
  if (master_key == nullptr) return BlockCodec(compression, std::nullopt, max_block);
  if (master_key->size() != kBlockKeySize) return err(sealing("the master key is not 32 bytes"));
  SecretBytes block_key;
  if (!derive_block_key(*master_key, store_id, block_key)) return err(sealing("block key derivation failed"));
  auto aead = AesGcmSiv::create(block_key.view());
  if (!aead.ok()) return err(std::move(aead).error());
  return BlockCodec(compression, std::move(aead).value(), max_block);
}

// Appends the encoded block to `out` and returns its format word. Bytes already in `out` are kept,
// also on failure. `data` must not point into `out`, which may be reallocated.
Result<uint32_t, db::CodecError> BlockCodec::encode_to(std::span<const uint8_t, 32> key, std::span<const uint8_t> data,
                                                       Bytes& out) const {
  uint32_t format = kCodecNone;
  std::span<const uint8_t> bytes = data;
  if (compression_ != CompressionAlgorithm::none) {
    // Each thread compresses into a buffer of its own, kept warm from block to block.
    thread_local Bytes packed;
    const size_t bound = max_compressed_size(compression_, data.size());
    // The buffer only grows, so blocks of similar size reuse it without a new allocation.
    if (packed.size() < bound) packed.resize(bound);
    auto n = compress_to(compression_, data, std::span(packed).first(bound));
    if (!n.ok()) return err(std::move(n).error());
    // Compressed bytes are used only when strictly smaller. A 4096-byte block that packs to 4096
    // or more is stored raw with codec id 0, and so is an empty block.
    if (*n < data.size()) {
      format = codec_id(compression_);
      bytes = std::span<const uint8_t>(packed).first(*n);
    }
  }
  const size_t base = out.size();
  if (!aead_) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return format;
  }
  // The flag must be set before associated_data is built, since decode authenticates with the
  // complete stored word.
  format |= kFormatSealed;
  out.reserve(base + kSivNonceSize + bytes.size() + kSivTagSize);
  // Lays out nonce room, payload and tag room behind the existing bytes: with base 50 and a
  // 100-byte payload, `out` grows to 178 and the payload starts at 62.
  out.resize(base + kSivNonceSize);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(out.size() + kSivTagSize);
  if (auto e = aead_->seal_block_in_place(std::span(out).subspan(base), associated_data(key, format))) {
    // The tail may still hold plaintext, so it is wiped before `out` shrinks back to its earlier
    // length.
    OPENSSL_cleanse(out.data() + base, out.size() - base);
    out.resize(base);
    return err(std::move(*e));
  }
  return format;
}

Result<EncodedBlock, db::CodecError> BlockCodec::encode(std::span<const uint8_t, 32> key,
                                                        std::span<const uint8_t> data) const {
  EncodedBlock out;
  auto format = encode_to(key, data, out.bytes);
  if (!format.ok()) return err(std::move(format).error());
  out.format = *format;
  return out;
}

Result<Bytes, db::CodecError> BlockCodec::decode(std::span<const uint8_t, 32> key, uint32_t format,
                                                 std::span<const uint8_t> bytes) const {
  auto codec = codec_of(format & kFormatCodecMask);
  // Bits outside the codec id and the sealed flag are refused, so a record in an unknown format is
  // not misread.
  if (!codec || (format & ~(kFormatCodecMask | kFormatSealed)) != 0)
    return err(leaf("unknown block format " + hex_word(format)));
  const bool sealed = (format & kFormatSealed) != 0;
  if (sealed && !aead_) return err(sealing("an encrypted block in a store opened without its key"));
  // Unsealed bytes carry no authentication, so an encrypted store refuses them rather than return
  // unverified data.
  if (!sealed && aead_) return err(sealing("an unencrypted block in an encrypted store"));
  if (!sealed) return decompress(*codec, bytes, max_block_);
  // Opening comes before decompression, so the decompressor sees only bytes that passed the tag
  // check.
  auto opened = aead_->open_block(bytes, associated_data(key, format));
  if (!opened.ok()) return err(std::move(opened).error());
  if (*codec == CompressionAlgorithm::none) return opened;
  return decompress(*codec, *opened, max_block_);
}

}  // namespace rerid::codec
