/*
 * Seals and opens messages with AES-GCM-SIV on top of OpenSSL's raw AES and a separate POLYVAL.
 * Each call derives its own authentication and encryption keys from the long-term key and the
 * nonce, and wipes them when it ends. Sealing computes the tag over the plaintext first and then
 * uses that tag to start the counter stream; opening runs the stream first and recomputes the tag
 * from the result. The block methods add a random nonce in front, giving nonce, ciphertext and tag
 * in one buffer.
 */
#include "codec/aes_gcm_siv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/polyval.h"
#include "primitives/byte_order.h"

namespace rerid::codec {
namespace {

// Plaintexts are limited to 2^36 bytes by the construction; the store's blocks are far smaller.
constexpr uint64_t kMaxPlaintext = 1ULL << 36;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// An AES-ECB context for one key (ECB over independent blocks is how counter blocks are built).
class AesEcb {
 public:
  static std::unique_ptr<AesEcb> make(std::span<const uint8_t> key) {
    auto a = std::unique_ptr<AesEcb>(new AesEcb);
    a->ctx_.reset(EVP_CIPHER_CTX_new());
    // Any size but 32 selects AES-128; AesGcmSiv::create lets in only 16 and 32, and derived
    // encryption keys have the same length as the main key.
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
    if (!a->ctx_ || EVP_EncryptInit_ex(a->ctx_.get(), cipher, nullptr, key.data(), nullptr) != 1) return nullptr;
    // Input is whole blocks only, so there is no padding and no final call.
    EVP_CIPHER_CTX_set_padding(a->ctx_.get(), 0);
    return a;
  }
  // n whole blocks, in place allowed.
  bool encrypt(const uint8_t* in, uint8_t* out, size_t n) {
    // n is a byte count and must be a multiple of 16. The length check turns a partly processed
    // input into a failure.
    int len = 0;
    return EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) == 1 && static_cast<size_t>(len) == n;
  }

 private:
  AesEcb() = default;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

db::CodecError leaf(const char* op, const char* reason) { return db::CodecError::encryption_leaf_error(op, reason); }

// The per-message keys: authentication (16 bytes) and encryption (as long as the key).
struct MessageKeys {
  // enc has room for the longer key; only its first enc_len bytes are used. The destructor wipes
  // both keys on every return path.
  Block16 auth{};
  std::array<uint8_t, 32> enc{};
  size_t enc_len = 0;
  ~MessageKeys() {
    OPENSSL_cleanse(auth.data(), auth.size());
    OPENSSL_cleanse(enc.data(), enc.size());
  }
};

// Encrypts a few counter-and-nonce blocks under the long-term key and keeps half of each output
// block as key material.
bool derive_keys(std::span<const uint8_t> key, std::span<const uint8_t> nonce, MessageKeys& keys) {
  auto aes = AesEcb::make(key);
  if (!aes) return false;
  // Each block yields 8 bytes: 2 blocks for the 16-byte authentication key, plus 4 for a 32-byte
  // encryption key or 2 for a 16-byte one.
  size_t blocks = key.size() == 32 ? 6 : 4;
  std::array<uint8_t, 16 * 6> in{}, out{};
  for (size_t i = 0; i < blocks; ++i) {
    // The counter goes no higher than 5, so one byte holds it and the other three stay zero from
    // the initialiser.
    in[i * 16] = static_cast<uint8_t>(i);  // 32-bit little-endian counter, then the nonce
    std::memcpy(&in[i * 16 + 4], nonce.data(), kSivNonceSize);
  }
  if (!aes->encrypt(in.data(), out.data(), blocks * 16)) return false;
  // The first 8 bytes of each output block, concatenated.
  std::memcpy(keys.auth.data(), &out[0], 8);
  std::memcpy(keys.auth.data() + 8, &out[16], 8);
  keys.enc_len = key.size();
  // Block 2 fills enc bytes 0 to 7; with a 32-byte key, block 5 fills bytes 24 to 31.
  for (size_t i = 2; i < blocks; ++i) std::memcpy(keys.enc.data() + (i - 2) * 8, &out[i * 16], 8);
  OPENSSL_cleanse(out.data(), out.size());
  return true;
}

// Hashes the associated data, the plaintext and their lengths with POLYVAL, mixes in the nonce,
// and encrypts the result as one block to give the tag.
bool compute_tag(const MessageKeys& keys, AesEcb& aes, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> plaintext, Block16& tag) {
  Polyval pv(keys.auth);
  pv.update_padded(aad);
  pv.update_padded(plaintext);
  Block16 lengths{};
  // Lengths are in bits: 20 bytes of associated data and 5 of plaintext give 160 and 40. They tell
  // apart inputs that look the same once padded. The 2^36-byte limit keeps the multiplication far
  // from overflow.
  put_le(static_cast<uint64_t>(aad.size()) * 8, std::span(lengths).first(8));
  put_le(static_cast<uint64_t>(plaintext.size()) * 8, std::span(lengths).subspan(8, 8));
  pv.update_padded(lengths);
  Block16 s = pv.digest();
  for (size_t i = 0; i < kSivNonceSize; ++i) s[i] ^= nonce[i];
  // The top bit is cleared here and set in ctr, so a tag input can never equal a counter block
  // under the same key.
  s[15] &= 0x7f;
  return aes.encrypt(s.data(), tag.data(), 16);
}

// Counter mode with the tag as initial block: top bit set, the first 32 bits counting (LE).
bool ctr(AesEcb& aes, const Block16& tag, std::span<const uint8_t> in, uint8_t* out) {
  // 256 blocks make 4096 bytes of key stream per AES call.
  constexpr size_t kBatch = 256;
  std::array<uint8_t, 16 * kBatch> counters, stream;
  Block16 base = tag;
  base[15] |= 0x80;
  uint32_t ctr0 = 0;
  std::memcpy(&ctr0, base.data(), 4);
  size_t done = 0;
  uint32_t block = 0;
  while (done < in.size()) {
    // Rounds up to whole blocks: 20 bytes left need 2 blocks, of which only 20 of the 32 stream
    // bytes are used.
    size_t n = std::min(kBatch, (in.size() - done + 15) / 16);
    for (size_t i = 0; i < n; ++i) {
      // The sum wraps modulo 2^32 without carrying into the other 12 bytes, so 0xffffffff is
      // followed by 0. The largest plaintext is 2^32 blocks, so no counter value repeats within a
      // message.
      uint32_t c = ctr0 + block + static_cast<uint32_t>(i);
      std::memcpy(&counters[i * 16], &c, 4);
      std::memcpy(&counters[i * 16 + 4], base.data() + 4, 12);
    }
    if (!aes.encrypt(counters.data(), stream.data(), n * 16)) return false;
    size_t take = std::min(n * 16, in.size() - done);
    size_t i = 0;
    // Each word is loaded before it is stored, so `out` may be the same address as the input.
    // memcpy allows unaligned buffers.
    for (; i + 8 <= take; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, in.data() + done + i, 8);
      std::memcpy(&b, stream.data() + i, 8);
      a ^= b;
      std::memcpy(out + done + i, &a, 8);
    }
    for (; i < take; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += take;
    block += static_cast<uint32_t>(n);
  }
  OPENSSL_cleanse(stream.data(), stream.size());
  return true;
}

}  // namespace

Result<AesGcmSiv, db::CodecError> AesGcmSiv::create(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 32) return err(leaf("aes-gcm-siv key", "key must be 16 or 32 bytes"));
  return AesGcmSiv(std::vector<uint8_t>(key.begin(), key.end()));
}

AesGcmSiv::~AesGcmSiv() {
  // The key is empty in an object that has been moved from.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

std::optional<db::CodecError> AesGcmSiv::seal_to(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                                                 std::span<const uint8_t> plaintext, uint8_t* out) const {
  if (nonce.size() != kSivNonceSize) return leaf("aes-gcm-siv seal", "nonce must be 12 bytes");
  if (plaintext.size() > kMaxPlaintext || aad.size() > kMaxPlaintext) return leaf("aes-gcm-siv seal", "message too long");
  MessageKeys keys;
  if (!derive_keys(key_, nonce, keys)) return leaf("aes-gcm-siv seal", "cipher failure");
  auto aes = AesEcb::make(std::span<const uint8_t>(keys.enc.data(), keys.enc_len));
  Block16 tag;
  // The order matters: the tag starts the counter stream, and for an in-place call ctr overwrites
  // the plaintext the tag is taken from.
  if (!aes || !compute_tag(keys, *aes, nonce, aad, plaintext, tag) || !ctr(*aes, tag, plaintext, out))
    return leaf("aes-gcm-siv seal", "cipher failure");
  std::memcpy(out + plaintext.size(), tag.data(), kSivTagSize);
  return std::nullopt;
}

Result<std::vector<uint8_t>, db::CodecError> AesGcmSiv::seal(std::span<const uint8_t> nonce,
                                                             std::span<const uint8_t> aad,
                                                             std::span<const uint8_t> plaintext) const {
  std::vector<uint8_t> out(plaintext.size() + kSivTagSize);
  if (auto e = seal_to(nonce, aad, plaintext, out.data())) return err(std::move(*e));
  return out;
}

Result<std::vector<uint8_t>, db::CodecError> AesGcmSiv::open(std::span<const uint8_t> nonce,
                                                             std::span<const uint8_t> aad,
                                                             std::span<const uint8_t> sealed) const {
  if (nonce.size() != kSivNonceSize) return err(leaf("aes-gcm-siv open", "nonce must be 12 bytes"));
  if (sealed.size() < kSivTagSize) return err(leaf("aes-gcm-siv open", "ciphertext too short"));
  size_t n = sealed.size() - kSivTagSize;
  Block16 tag;
  std::memcpy(tag.data(), sealed.data() + n, kSivTagSize);
  MessageKeys keys;
  if (!derive_keys(key_, nonce, keys)) return err(leaf("aes-gcm-siv open", "cipher failure"));
  auto aes = AesEcb::make(std::span<const uint8_t>(keys.enc.data(), keys.enc_len));
  std::vector<uint8_t> plain(n);
  Block16 expected;
  // The tag covers the plaintext, so decryption has to come first; the result is still unverified
  // at this point.
  if (!aes || !ctr(*aes, tag, sealed.first(n), plain.data()) || !compute_tag(keys, *aes, nonce, aad, plain, expected))
    return err(leaf("aes-gcm-siv open", "cipher failure"));
  // Constant-time comparison, so timing does not show how many tag bytes matched.
  if (CRYPTO_memcmp(expected.data(), tag.data(), kSivTagSize) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return err(leaf("aes-gcm-siv open", "authentication failed"));
  }
  return plain;
}

Result<std::vector<uint8_t>, db::CodecError> AesGcmSiv::seal_block(std::span<const uint8_t> plaintext,
                                                                 std::span<const uint8_t> aad) const {
  // 100 bytes of plaintext become a block of 12 + 100 + 16 = 128 bytes.
  std::vector<uint8_t> out(kSivNonceSize + plaintext.size() + kSivTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kSivNonceSize)) != 1)
    return err(leaf("aes-gcm-siv seal", "no random nonce"));
  if (auto e = seal_to(std::span<const uint8_t>(out.data(), kSivNonceSize), aad, plaintext, out.data() + kSivNonceSize))
    return err(std::move(*e));
  return out;
}

std::optional<db::CodecError> AesGcmSiv::seal_block_in_place(std::span<uint8_t> block,
                                                             std::span<const uint8_t> aad) const {
  // Exactly 28 bytes is valid and means an empty plaintext.
  if (block.size() < kSivNonceSize + kSivTagSize) return leaf("aes-gcm-siv seal", "block too short");
  if (RAND_bytes(block.data(), static_cast<int>(kSivNonceSize)) != 1) return leaf("aes-gcm-siv seal", "no random nonce");
  // The tag is taken over the plaintext before the counter stream overwrites it, byte for byte.
  const std::span<const uint8_t> plain = block.subspan(kSivNonceSize, block.size() - kSivNonceSize - kSivTagSize);
  // On failure the block may be partly overwritten, so the caller must not take its contents for
  // either form.
  return seal_to(block.first(kSivNonceSize), aad, plain, block.data() + kSivNonceSize);
}

Result<std::vector<uint8_t>, db::CodecError> AesGcmSiv::open_block(std::span<const uint8_t> block,
                                                                 std::span<const uint8_t> aad) const {
  if (block.size() < kSivNonceSize + kSivTagSize) return err(leaf("aes-gcm-siv open", "block too short"));
  return open(block.first(kSivNonceSize), aad, block.subspan(kSivNonceSize));
}

}  // namespace rerid::codec
