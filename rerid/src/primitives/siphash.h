// SipHash-c-d: the keyed 64-bit hash behind the presence-index filters' hasher records and
// the in-memory hash maps of the indexes. Incremental; a hasher is a plain value owned by
// its user and not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rerid::db {

// The running state of SipHash, in the layout the hasher records store.
struct SipState {
  uint64_t v0 = 0, v2 = 0, v1 = 0, v3 = 0;
  bool operator==(const SipState&) const = default;
};

template <int CRounds, int DRounds>
class SipHash {
 public:
  SipHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) { reset(); }

  void reset();
  void write(std::span<const uint8_t> data);
  // The hash of everything written so far; the hasher stays usable.
  uint64_t finish() const;

  uint64_t k0() const { return k0_; }
  uint64_t k1() const { return k1_; }
  const SipState& state() const { return s_; }
  uint32_t length() const { return length_; }  // bytes written, modulo 2^32
  uint64_t tail() const { return tail_; }
  uint32_t ntail() const { return ntail_; }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static void round(SipState& s);
  static void compress(SipState& s, uint64_t m, int rounds);

  uint64_t k0_, k1_;
  SipState s_;
  uint32_t length_ = 0;
  uint64_t tail_ = 0;  // unprocessed bytes, little-endian
  uint32_t ntail_ = 0;
};

using SipHash24 = SipHash<2, 4>;
using SipHash13 = SipHash<1, 3>;

template <int C, int D>
void SipHash<C, D>::reset() {
  s_.v0 = k0_ ^ 0x736f6d6570736575ULL;
  s_.v1 = k1_ ^ 0x646f72616e646f6dULL;
  s_.v2 = k0_ ^ 0x6c7967656e657261ULL;
  s_.v3 = k1_ ^ 0x7465646279746573ULL;
  length_ = 0;
  tail_ = 0;
  ntail_ = 0;
}

template <int C, int D>
void SipHash<C, D>::round(SipState& s) {
  s.v0 += s.v1; s.v1 = rotl(s.v1, 13); s.v1 ^= s.v0; s.v0 = rotl(s.v0, 32);
  s.v2 += s.v3; s.v3 = rotl(s.v3, 16); s.v3 ^= s.v2;
  s.v0 += s.v3; s.v3 = rotl(s.v3, 21); s.v3 ^= s.v0;
  s.v2 += s.v1; s.v1 = rotl(s.v1, 17); s.v1 ^= s.v2; s.v2 = rotl(s.v2, 32);
}

template <int C, int D>
void SipHash<C, D>::compress(SipState& s, uint64_t m, int rounds) {
  s.v3 ^= m;
  for (int i = 0; i < rounds; ++i) round(s);
  s.v0 ^= m;
}

template <int C, int D>
void SipHash<C, D>::write(std::span<const uint8_t> data) {
  length_ += static_cast<uint32_t>(data.size());
  for (uint8_t b : data) {
    tail_ |= static_cast<uint64_t>(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(s_, tail_, C);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

template <int C, int D>
uint64_t SipHash<C, D>::finish() const {
  SipState s = s_;
  // The final block carries the low byte of the total length; ntail is below 8 here.
  uint64_t b = (static_cast<uint64_t>(length_ & 0xff) << 56) | tail_;
  compress(s, b, C);
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace rerid::db
