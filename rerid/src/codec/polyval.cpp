/*
 * Hashes 16-byte blocks by XORing each into a running state and multiplying the state by the key
 * in GF(2^128), with a factor x^-128 per multiplication. The constructor picks carry-less
 * instructions or the bitwise form and, for the former, prepares the key's powers so that
 * update_padded can take eight blocks at a time and the rest singly. Both paths keep the state in
 * the same byte form, so digest needs no conversion.
 */
#include "codec/polyval.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RERID_POLYVAL_CLMUL 1
#endif

namespace rerid::codec {
namespace {

struct U128 {
  uint64_t lo, hi;
};

U128 load(const uint8_t* p) {
  U128 v;
  std::memcpy(&v.lo, p, 8);  // little-endian host: byte 0 is the lowest coefficient
  std::memcpy(&v.hi, p + 8, 8);
  return v;
}

void store(uint8_t* p, U128 v) {
  std::memcpy(p, &v.lo, 8);
  std::memcpy(p + 8, &v.hi, 8);
}

#ifdef RERID_POLYVAL_CLMUL
#define RERID_CLMUL_TARGET __attribute__((target("pclmul,sse2")))

struct Wide {
  __m128i lo, hi;
};

// The 256-bit carry-less product a*b.
RERID_CLMUL_TARGET inline Wide clmul_wide(__m128i a, __m128i b) {
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return {_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8))};
}

// Montgomery reduction: the 256-bit value folded twice by x^128+x^127+x^126+x^121+1, i.e. times x^-128.
// It is linear, so a sum of products needs one reduction only.
RERID_CLMUL_TARGET inline __m128i reduce(Wide w) {
  // The upper word holds x^127 + x^126 + x^121 shifted down by 64: bits 63, 62 and 57 make 0xc2
  // followed by zeros.
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xc200000000000000ULL), 1);
  __m128i lo = w.lo;
  for (int i = 0; i < 2; ++i) {
    // Cancels the lowest 64 bits left in lo and swaps its halves, so that two rounds clear all
    // 128.
    __m128i t = _mm_clmulepi64_si128(lo, poly, 0x10);
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 78), t);
  }
  return _mm_xor_si128(w.hi, lo);
}

RERID_CLMUL_TARGET inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

RERID_CLMUL_TARGET void dot_clmul(uint8_t* s, const uint8_t* h) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), reduce(clmul_wide(load128(s), load128(h))));
}

// powers[i] = H^(i+1) in the dot product's sense (H, H.H, H.H.H, ...).
RERID_CLMUL_TARGET void clmul_powers(const uint8_t* h, uint8_t* powers, size_t n) {
  __m128i hv = load128(h), p = hv;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(powers), p);
  for (size_t i = 1; i < n; ++i) {
    p = reduce(clmul_wide(p, hv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers + 16 * i), p);
  }
}

// Absorbs `groups` groups of kAggregate blocks: S' = (S^X1).H^k ^ X2.H^(k-1) ^ ... ^ Xk.H, one
// reduction per group.
RERID_CLMUL_TARGET void absorb_groups(uint8_t* s, const uint8_t* powers, const uint8_t* data, size_t groups,
                                      size_t k) {
  __m128i acc = load128(s);
  for (size_t g = 0; g < groups; ++g, data += 16 * k) {
    // The state joins just the first block, which takes the highest power: with k = 8, block i is
    // multiplied by powers[7 - i], so the last one gets H itself, as absorbing one by one would
    // give.
    Wide sum = clmul_wide(_mm_xor_si128(acc, load128(data)), load128(powers + 16 * (k - 1)));
    for (size_t i = 1; i < k; ++i) {
      Wide w = clmul_wide(load128(data + 16 * i), load128(powers + 16 * (k - 1 - i)));
      sum.lo = _mm_xor_si128(sum.lo, w.lo);
      sum.hi = _mm_xor_si128(sum.hi, w.hi);
    }
    acc = reduce(sum);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), acc);
}

bool have_clmul() { return __builtin_cpu_supports("pclmul"); }
#else
bool have_clmul() { return false; }
#endif

}  // namespace

Block16 polyval_dot_portable(const Block16& a, const Block16& b) {
  // r accumulates a*b_i and is divided by x once per bit, so bit i ends up scaled by x^(i-128).
  U128 x = load(a.data()), y = load(b.data()), r{0, 0};
  for (int i = 0; i < 128; ++i) {
    uint64_t bit = i < 64 ? (y.lo >> i) & 1 : (y.hi >> (i - 64)) & 1;
    // A mask of all ones or all zeros, so that the key's bits decide no branch.
    uint64_t m = 0 - bit;
    r.lo ^= x.lo & m;
    r.hi ^= x.hi & m;
    // An odd value cannot be divided by x until the polynomial is added; the division then turns
    // its terms into x^127, x^126, x^125 and x^120, the bits of 0xE1 at the top of hi.
    uint64_t carry = 0 - (r.lo & 1);
    r.lo = (r.lo >> 1) | (r.hi << 63);
    r.hi = (r.hi >> 1) ^ (0xE100000000000000ULL & carry);
  }
  Block16 out;
  store(out.data(), r);
  return out;
}

Polyval::Polyval(const Block16& key) : h_(key), fast_(have_clmul()) {
#ifdef RERID_POLYVAL_CLMUL
  if (fast_) clmul_powers(h_.data(), powers_.data(), kAggregate);
#endif
}

Polyval::~Polyval() {
  OPENSSL_cleanse(h_.data(), h_.size());
  OPENSSL_cleanse(s_.data(), s_.size());
  OPENSSL_cleanse(powers_.data(), powers_.size());
}

void Polyval::absorb(const uint8_t* block) {
  for (size_t i = 0; i < 16; ++i) s_[i] ^= block[i];
#ifdef RERID_POLYVAL_CLMUL
  if (fast_) {
    dot_clmul(s_.data(), h_.data());
    return;
  }
#endif
  s_ = polyval_dot_portable(s_, h_);
}

// Each call pads its own tail, so splitting data elsewhere than at a multiple of 16 changes the
// hash. On the fast path 150 bytes are one group of 128, one block of 16, and 6 bytes with 10
// zeros after them; empty data leaves the state as it was.
void Polyval::update_padded(std::span<const uint8_t> data) {
  size_t whole = data.size() / 16 * 16;
  size_t off = 0;
#ifdef RERID_POLYVAL_CLMUL
  if (fast_) {
    const size_t groups = data.size() / (16 * kAggregate);
    absorb_groups(s_.data(), powers_.data(), data.data(), groups, kAggregate);
    off = groups * 16 * kAggregate;
  }
#endif
  for (; off < whole; off += 16) absorb(data.data() + off);
  if (whole < data.size()) {
    Block16 last{};
    std::memcpy(last.data(), data.data() + whole, data.size() - whole);
    absorb(last.data());
  }
}

}  // namespace rerid::codec
