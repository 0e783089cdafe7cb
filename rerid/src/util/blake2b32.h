// Blake2b32: the store's "blake2b" digest: unkeyed BLAKE2b computed with a 64-byte digest length,
// of which the first 32 bytes are returned. This is not BLAKE2b-256, whose parameter block
// carries digest length 32. One thread at a time per object.
#pragma once

#include <blake2.h>

#include "util/digest.h"

namespace rerid::blake2b32 {

class Blake2b32 final : public util::DigestHasher {
 public:
  static constexpr size_t kInternalLength = 64;
  static constexpr size_t kOutputLength = 32;

  Blake2b32();
  void update(std::span<const uint8_t> data) override;
  std::vector<uint8_t> finalize_reset() override;
  void reset() override;
  size_t output_size() const override { return kOutputLength; }
  std::unique_ptr<util::DigestHasher> box_clone() const override;

 private:
  blake2b_state state_;
};

}  // namespace rerid::blake2b32
