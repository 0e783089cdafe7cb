// AES-GCM-SIV authenticated encryption (nonce-misuse resistant), AES-128 or AES-256 key, 12-byte
// nonce, 16-byte tag appended to the ciphertext. Built on the crypto library's AES block cipher
// and our POLYVAL. An object holds its key (wiped on destruction) and may be used by several
// threads at once: every call has its own per-message keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "primitives/codec_error.h"
#include "primitives/result.h"

namespace rerid::codec {

inline constexpr size_t kSivNonceSize = 12;
inline constexpr size_t kSivTagSize = 16;

class AesGcmSiv {
 public:
  // Key of 16 or 32 bytes.
  static Result<AesGcmSiv, db::CodecError> create(std::span<const uint8_t> key);

  AesGcmSiv(AesGcmSiv&&) noexcept = default;
  AesGcmSiv& operator=(AesGcmSiv&&) noexcept = default;
  ~AesGcmSiv();

  // ciphertext || tag.
  Result<std::vector<uint8_t>, db::CodecError> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                                    std::span<const uint8_t> plaintext) const;
  // Fails on a wrong tag, without giving out any plaintext.
  Result<std::vector<uint8_t>, db::CodecError> open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                                    std::span<const uint8_t> sealed) const;

  // The store's block form: a fresh random nonce || ciphertext || tag, and its inverse.
  Result<std::vector<uint8_t>, db::CodecError> seal_block(std::span<const uint8_t> plaintext,
                                                          std::span<const uint8_t> aad = {}) const;
  Result<std::vector<uint8_t>, db::CodecError> open_block(std::span<const uint8_t> block,
                                                          std::span<const uint8_t> aad = {}) const;
  // seal_block where the bytes lie: `block` is room for the nonce, the plaintext, room for the
  // tag; on success it holds the sealed block.
  std::optional<db::CodecError> seal_block_in_place(std::span<uint8_t> block, std::span<const uint8_t> aad = {}) const;

 private:
  explicit AesGcmSiv(std::vector<uint8_t> key) : key_(std::move(key)) {}
  // ciphertext || tag into `out`, which has room for plaintext.size() + kSivTagSize bytes.
  std::optional<db::CodecError> seal_to(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                        std::span<const uint8_t> plaintext, uint8_t* out) const;
  std::vector<uint8_t> key_;
};

}  // namespace rerid::codec
