#include "util/random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace rerid::util {
namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // the kernel generator is always there on supported systems
      }
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace rerid::util
