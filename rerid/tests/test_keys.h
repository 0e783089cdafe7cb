// Distinct, well-spread 32-byte block keys derived from a number, for the store tests and benches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rerid::testing {

inline std::array<uint8_t, 32> key_of(uint64_t n) {
  std::array<uint8_t, 32> k{};
  uint64_t x = n * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < k.size(); ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    k[i] = static_cast<uint8_t>(x >> 56);
  }
  return k;
}

}  // namespace rerid::testing
