// The backup cycle benchmark's machine: the sample BIOS server (testbed/mkmachine/machines/
// sample-bios.json) with its boot volume C: grown to the benchmark's size and filled to about half
// with pseudo-random files, its description written into the scratch folder and built by mkmachine
// (sparse images); and the change list that rewrites whole files of it with new bytes. Functions
// only; the caller owns the files they write. One machine at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cycle_bench {

inline constexpr std::uint64_t kMiB = 1ULL << 20;
// C:'s partition starts 1 MiB into its MBR disk: the appliance's copy holds it at that offset.
inline constexpr std::uint64_t kVolumeStart = kMiB;

struct BenchMachine {
  std::filesystem::path root;         // the machine root (also WINSIM_ROOT for the agent)
  std::filesystem::path diskImage;    // disk 0: its table, boot code and the gap before C:
  std::filesystem::path volumeImage;  // C:
  std::uint64_t volumeBytes = 0;
  std::uint64_t fileBytes = 0;             // the size of each benchmark file
  std::vector<std::string> files;          // the benchmark files' paths on C: ("Bench\\f00000.bin")
};

// Writes the description into `scratch` and builds the machine at `scratch`/machine (mkmachine's
// messages in the std::runtime_error it throws).
BenchMachine BuildBenchMachine(const std::filesystem::path& scratch, std::uint64_t volumeMiB);

// Rewrites whole benchmark files with new pseudo-random bytes (a seed of their own: a "size" write
// would give a file's old bytes again) and a new modification time, as a write on a live volume
// gives, until at least `bytes` are rewritten, through mkmachine's edit (the change list and its
// content files in `folder`). Returns the bytes rewritten.
std::uint64_t RewriteFiles(const BenchMachine& machine, std::uint64_t bytes, const std::filesystem::path& folder);

}  // namespace cycle_bench
