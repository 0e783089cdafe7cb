// Records the largest single operator new request made while a probe is alive, so tests can
// show that a corrupt declared count does not drive an allocation. One probe at a time.
#pragma once

#include <cstddef>

namespace rerid::db::test {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;
  size_t bytes() const;
};

}  // namespace rerid::db::test
