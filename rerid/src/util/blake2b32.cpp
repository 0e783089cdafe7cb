/*
 * Keeps one BLAKE2b C state that is ready for input from construction on and again after each
 * digest.
 */
#include "util/blake2b32.h"

namespace rerid::blake2b32 {

Blake2b32::Blake2b32() { reset(); }

void Blake2b32::reset() { blake2b_init(&state_, kInternalLength); }

void Blake2b32::update(std::span<const uint8_t> data) { blake2b_update(&state_, data.data(), data.size()); }

std::vector<uint8_t> Blake2b32::finalize_reset() {
  uint8_t full[kInternalLength];
  // The state was set up for 64 bytes, so the full digest is produced first and then cut.
  blake2b_final(&state_, full, kInternalLength);
  reset();
  return std::vector<uint8_t>(full, full + kOutputLength);
}

std::unique_ptr<util::DigestHasher> Blake2b32::box_clone() const { return std::make_unique<Blake2b32>(*this); }

}  // namespace rerid::blake2b32
