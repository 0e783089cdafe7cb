#include "primitives/key_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace rerid::db {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source the hash maps would be predictable; there is no safe fallback.
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

KeyBytesHash::KeyBytesHash() {
  uint8_t b[16];
  fill_random(b);
  std::memcpy(&k0_, b, 8);
  std::memcpy(&k1_, b + 8, 8);
}

}  // namespace rerid::db
