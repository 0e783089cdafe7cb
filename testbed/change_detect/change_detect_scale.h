// Change detection as the volume grows: for each size, a machine whose C: volume holds that many small
// files (the image editor's bulk step on a sparse image), measured by three passes of `change-detect
// --machine`, each a child process of its own so its time and peak memory are its own. Functions only;
// one call at a time per scratch folder. Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

struct ChangeDetectionPass {
  std::string name;          // "full", "unchanged", "10 changed"
  double seconds = 0;        // the pass as the child measured it (the reader's opening included)
  double cpuSeconds = 0;     // its user and system time
  long peakKib = 0;          // the child's peak resident set
  std::int64_t clusters = 0;  // clusters the pass would send
};

struct ChangeDetectionScaleRow {
  std::uint64_t files = 0;
  std::uint64_t records = 0;     // MFT records the passes walked
  std::int64_t clusters = 0;     // the volume's clusters
  std::uint32_t fileBytes = 0;
  double buildSeconds = 0;       // the bulk step alone
  std::vector<ChangeDetectionPass> passes;  // full, then the two incrementals
  std::int64_t changedFileClusters = 0;     // the clusters of the files the last pass saw rewritten
};

inline constexpr std::uint64_t kChangeDetectionSizes[] = {10'000, 100'000, 1'000'000};
inline constexpr int kChangeDetectionRewrites = 10;

// Builds each volume below `scratch` (removed again after its passes, unless `keep`), runs a first
// backup's pass, an incremental with nothing changed and one after kChangeDetectionRewrites files were
// rewritten in place through the editor (same length, new bytes; the write's time stamp changes the
// file's record). Progress goes to standard error.
std::vector<ChangeDetectionScaleRow> MeasureChangeDetectionScale(const std::filesystem::path& scratch,
                                                                 const std::vector<std::uint64_t>& sizes,
                                                                 bool keep = false);

// The table of the rows and the goals read from them: linear in the records (judged on the fastest
// pass's CPU time; the wall time of a large pass also waits for the disk), the largest volume's time
// and peak against 5 s and 512 MiB, the peak's growth per record, an unchanged incremental sending
// only the always-sent clusters.
std::string ChangeDetectionTable(const std::vector<ChangeDetectionScaleRow>& rows);

// Measures kChangeDetectionSizes below `scratch` and prints the table to standard output; a failure is
// printed in the table's place.
void PrintChangeDetectionSection(const std::filesystem::path& scratch);

}  // namespace testbed
