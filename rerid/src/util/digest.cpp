/*
 * Turns an algorithm name into a hasher object, using the BLAKE3 C library or OpenSSL's EVP
 * interface behind the same virtual methods. Each hasher is initialised by its constructor and
 * again by finalize_reset, so one object can digest several inputs in turn.
 */
#include "util/digest.h"

#include <blake3.h>
#include <openssl/evp.h>

#include "util/blake2b32.h"

namespace rerid::util {
namespace {

class Blake3Hasher final : public DigestHasher {
 public:
  Blake3Hasher() { reset(); }
  void update(std::span<const uint8_t> data) override { blake3_hasher_update(&state_, data.data(), data.size()); }
  std::vector<uint8_t> finalize_reset() override {
    std::vector<uint8_t> out(BLAKE3_OUT_LEN);
    blake3_hasher_finalize(&state_, out.data(), out.size());
    reset();
    return out;
  }
  void reset() override { blake3_hasher_init(&state_); }
  size_t output_size() const override { return BLAKE3_OUT_LEN; }
  // The state is a plain struct held by value, so the copy constructor also duplicates the input
  // absorbed so far.
  std::unique_ptr<DigestHasher> box_clone() const override { return std::make_unique<Blake3Hasher>(*this); }

 private:
  blake3_hasher state_;
};

struct EvpCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Serves both SHA sizes: md_ selects the algorithm and the output length. It points to a static
// OpenSSL object and is not freed; only the context is owned.
class ShaHasher final : public DigestHasher {
 public:
  explicit ShaHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { reset(); }
  void update(std::span<const uint8_t> data) override { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::vector<uint8_t> finalize_reset() override {
    std::vector<uint8_t> out(EVP_MD_get_size(md_));
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    // A finalised EVP context accepts no more data until it is initialised again.
    reset();
    return out;
  }
  void reset() override { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }
  size_t output_size() const override { return static_cast<size_t>(EVP_MD_get_size(md_)); }
  std::unique_ptr<DigestHasher> box_clone() const override {
    auto copy = std::make_unique<ShaHasher>(md_);
    // The context is behind a pointer, so OpenSSL has to copy it; this replaces the fresh state
    // from the constructor.
    EVP_MD_CTX_copy_ex(copy->ctx_.get(), ctx_.get());
    return copy;
  }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx_;
};

}  // namespace

std::unique_ptr<DigestHasher> hasher_for_algorithm(std::string_view name) {
  if (name == "blake2b") return std::make_unique<blake2b32::Blake2b32>();
  if (name == "blake3") return std::make_unique<Blake3Hasher>();
  if (name == "sha256") return std::make_unique<ShaHasher>(EVP_sha256());
  if (name == "sha512") return std::make_unique<ShaHasher>(EVP_sha512());
  return nullptr;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xa7 gives 'a', then '7'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace rerid::util
