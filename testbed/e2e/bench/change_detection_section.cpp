#include "testbed/e2e/bench/change_detection_section.h"

namespace cycle_bench {

// Prints nothing yet: the change detection table is wired in here when it lands.
void PrintChangeDetectionSection(const std::filesystem::path&) {}

}  // namespace cycle_bench
