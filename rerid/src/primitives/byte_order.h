// Little-endian integers in byte buffers, the order of every integer the store writes outside
// CBOR (record headers, payload headers, index values, saved epochs, codec headers): the low byte
// first. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rerid {

// Writes the out.size() (at most 8) low bytes of `value`.
constexpr void put_le(uint64_t value, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The value of the in.size() (at most 8) bytes.
constexpr uint64_t get_le(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace rerid
