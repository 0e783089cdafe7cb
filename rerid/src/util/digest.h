// DigestHasher: one digest object behind a common interface, and the lookup of the store's four
// hash algorithm names. A hasher is owned by its caller and used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rerid::util {

class DigestHasher {
 public:
  virtual ~DigestHasher() = default;
  virtual void update(std::span<const uint8_t> data) = 0;
  // The digest of everything absorbed; the hasher is then back in its initial state.
  virtual std::vector<uint8_t> finalize_reset() = 0;
  // The digest; consumes the hasher.
  static std::vector<uint8_t> finalize(std::unique_ptr<DigestHasher> hasher) { return hasher->finalize_reset(); }
  virtual void reset() = 0;
  virtual size_t output_size() const = 0;
  // An independent hasher with the same absorbed state.
  virtual std::unique_ptr<DigestHasher> box_clone() const = 0;
};

// "blake2b", "blake3", "sha256" or "sha512", matched exactly; nullptr for any other name.
std::unique_ptr<DigestHasher> hasher_for_algorithm(std::string_view name);

// Lower-case hexadecimal of bytes.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace rerid::util
