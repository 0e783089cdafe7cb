// The backup cycle benchmark's last section: change detection's time and peak memory as the MFT
// grows. Its table is built apart; this is the seam the benchmark's main calls. A function only,
// called from the benchmark's main thread.
#pragma once

#include <filesystem>

namespace cycle_bench {

// Prints the section's rows, using `scratch` (the benchmark's scratch folder) for its volumes.
void PrintChangeDetectionSection(const std::filesystem::path& scratch);

}  // namespace cycle_bench
