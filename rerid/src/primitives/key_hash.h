// KeyBytesHash: the hash functor of the indexes' in-memory hash maps and sets. Each functor
// default-constructed draws fresh random SipHash-1-3 keys, so iteration order differs from
// run to run and crafted keys cannot force collisions. Copies share the keys; a functor is
// immutable after construction and safe to use from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "primitives/siphash.h"

namespace rerid::db {

// Fills `out` from the operating system's random source.
void fill_random(std::span<uint8_t> out);

class KeyBytesHash {
 public:
  KeyBytesHash();
  KeyBytesHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

  template <size_t N>
  size_t operator()(const std::array<uint8_t, N>& key) const {
    SipHash13 h(k0_, k1_);
    h.write(key);
    return static_cast<size_t>(h.finish());
  }

 private:
  uint64_t k0_, k1_;
};

}  // namespace rerid::db
