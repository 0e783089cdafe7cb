// The C runtime's number handling the updater relies on: unsigned decimal conversion as strtoul
// (32-bit) and strtoull (64-bit) do it, and the runtime's pseudo-random generator, whose range and
// sequence differ from glibc's. Pure functions and a plain value type; a CrtRandom is used by one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Leading white space skipped, an optional sign, then decimal digits up to the first non-digit; a
// minus sign negates modulo 2^bits. Nothing when there is no digit or the number needs more than
// `bits` (32 or 64) bits.
std::optional<std::uint64_t> ParseCrtUnsigned(std::string_view text, unsigned bits);

// x = x * 214013 + 2531011, value (x >> 16) & 0x7FFF: 0 to 32767, starting from seed 1 as an
// unseeded runtime does (41, 18467, 6334, ...).
class CrtRandom {
 public:
  int Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
  }

 private:
  std::uint32_t state_ = 1;
};
