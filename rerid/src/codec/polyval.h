// POLYVAL, the universal hash of AES-GCM-SIV: a running value over 16-byte blocks in GF(2^128)
// with the little-endian convention. Uses carry-less multiply instructions when the processor has
// them (eight blocks per reduction, with the key's first eight powers), else a portable bitwise
// multiply with the same results. One object per hash; not shared.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rerid::codec {

using Block16 = std::array<uint8_t, 16>;

// a * b * x^-128 in POLYVAL's field; the portable form, also the oracle for the fast one.
Block16 polyval_dot_portable(const Block16& a, const Block16& b);

class Polyval {
 public:
  explicit Polyval(const Block16& key);
  ~Polyval();
  Polyval(const Polyval&) = delete;
  Polyval& operator=(const Polyval&) = delete;

  // Absorbs whole blocks, the final partial one padded with zeros.
  void update_padded(std::span<const uint8_t> data);
  Block16 digest() const { return s_; }

  // Forces the portable multiply (tests compare both paths).
  void use_portable() { fast_ = false; }

 private:
  static constexpr size_t kAggregate = 8;
  void absorb(const uint8_t* block);
  Block16 h_{};
  std::array<uint8_t, 16 * kAggregate> powers_{};
  Block16 s_{};
  bool fast_;
};

}  // namespace rerid::codec
