/*
 * Serves temporary-name randomness from db::fill_random through one process-wide source, built on
 * first use and shared by later calls.
 */
#include "util/random_source.h"

#include "primitives/key_hash.h"

namespace rerid::util {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override { db::fill_random(out); }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace rerid::util
