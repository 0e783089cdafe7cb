// RandomSource: where temporary names get their randomness. The system source reads the
// kernel's generator; tests inject fixed sequences. The system source is thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace rerid::util {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

RandomSource& system_random();

}  // namespace rerid::util
