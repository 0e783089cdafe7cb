// FaultPlan: the faults a fault-injecting file seam plays back: the nth later call of a kind, on paths
// containing a text, fails with an error or moves fewer bytes (a short write or read), for a number of
// calls or for good. Shared by the services' faulty file system and the chunk store's faulty file
// operations. Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace winsim {

template <typename Call, typename Error>
class FaultPlan {
 public:
  struct Decision {
    std::optional<Error> error;
    std::optional<std::size_t> maxBytes;  // the most bytes the write or read may move
  };

  // From the nth (1-based) later call of `call` whose path contains `pathPart`, `times` calls
  // (0: every one from there) fail with `error`.
  void Fail(Call call, std::uint32_t nth, Error error, std::string pathPart, std::uint32_t times) {
    faults_.push_back({call, Skip(nth), times, std::move(error), std::nullopt, std::move(pathPart)});
  }
  // The nth later matching call writes or reads at most `maxBytes` bytes.
  void Short(Call call, std::uint32_t nth, std::size_t maxBytes, std::string pathPart) {
    faults_.push_back({call, Skip(nth), 1, std::nullopt, maxBytes, std::move(pathPart)});
  }
  void Clear() { faults_.clear(); }

  // What happens to this call. Every matching fault counts it, so "the nth call" of one fault does
  // not depend on the others; the first fault due wins.
  Decision Decide(Call call, const std::string& path) {
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      Fault& f = faults_[i];
      if (f.call != call) continue;
      if (!f.pathPart.empty() && path.find(f.pathPart) == std::string::npos) continue;
      if (f.skip > 0) {
        --f.skip;
      } else if (!winner) {
        winner = i;
      }
    }
    if (!winner) return {};
    Fault& f = faults_[*winner];
    Decision d{f.error, f.maxBytes};
    if (f.remaining > 0 && --f.remaining == 0) faults_.erase(faults_.begin() + static_cast<std::ptrdiff_t>(*winner));
    return d;
  }

 private:
  struct Fault {
    Call call;
    std::uint32_t skip;       // matching calls still to let through
    std::uint32_t remaining;  // calls left to hit; 0 = unlimited
    std::optional<Error> error;
    std::optional<std::size_t> maxBytes;
    std::string pathPart;
  };

  static std::uint32_t Skip(std::uint32_t nth) { return nth > 0 ? nth - 1 : 0; }

  std::vector<Fault> faults_;
};

}  // namespace winsim
