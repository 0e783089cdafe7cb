// backup_cycle_bench [DIR] [MiB]: a full, an incremental after 1 % of the allocated data changed and
// an unchanged incremental backup of one NTFS volume of MiB (at least 1024) half allocated with
// pseudo-random files, each through the agent service's own cycle against the appliance stand-in
// over TLS on loopback; their times, CPU and peak memory, set against plain copies of the same
// bytes on the same images, with the throughput goals printed beside each figure; then the change
// detection table: time and peak memory of its passes on volumes of 10,000 to 1,000,000 files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testbed/bench_run/bench_run.h"
#include "testbed/change_detect/change_detect_scale.h"
#include "testbed/e2e/bench/bench_machine.h"
#include "testbed/e2e/bench/plain_copies.h"
#include "testbed/e2e/bench/service_cycles.h"

namespace {

namespace fs = std::filesystem;
using namespace cycle_bench;

constexpr char kProgram[] = "backup_cycle_bench";
constexpr unsigned long long kMinMiB = 1024;
constexpr unsigned long long kChangeDetectionScratchBytes = 12ULL << 30;
constexpr std::uint64_t kClusterBytes = 4096;   // the sample machine's C:
constexpr double kPauseSeconds = 5.0;           // the fixed pause after a pass's boot records
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr double kMB = 1e6;

// The cycles whose processes the cleanup ends on a failure or an interruption; set only while the
// object lives (CleanupHold), so the cleanup at the normal exit finds none.
ServiceCycles* g_cycles = nullptr;
void EndProcesses() {
  if (g_cycles) g_cycles->Stop();
}
struct CleanupHold {
  explicit CleanupHold(ServiceCycles& cycles) {
    g_cycles = &cycles;
    bench_on_cleanup(EndProcesses);
  }
  ~CleanupHold() { g_cycles = nullptr; }
  CleanupHold(const CleanupHold&) = delete;
  CleanupHold& operator=(const CleanupHold&) = delete;
};
void Poll() { bench_check(); }
void Step(const char* what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what);
  bench_check();
}

double MBps(double bytes, double seconds) { return seconds > 0 ? bytes / kMB / seconds : 0; }
double Ratio(double over, double under) { return under > 0 ? over / under : 0; }
double Work(const CycleFigures& f) { return f.jobSeconds - f.pauses * kPauseSeconds; }
double PerGiB(double seconds, std::uint64_t bytes) { return bytes > 0 ? seconds / (static_cast<double>(bytes) / kGiB) : 0; }
const char* Met(bool met) { return met ? "met" : "not met"; }

// The puts' blocks merged into runs per appliance volume (the volume's copy, the disk regions),
// each block on the image that holds it: the volume's copy and the disk's regions both count from
// the disk's first byte, so the partition's bytes come from the snapshot, the rest from the disk.
std::vector<CopyRun> PutRuns(const CycleFigures& f, const BenchMachine& machine) {
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> blocks;  // (volume id, offset) -> length
  for (const testbed::JournalPut& put : f.puts) {
    const std::uint64_t length = put.compressed ? 65536 : static_cast<std::uint64_t>(put.dataLen);
    std::uint64_t& held = blocks[{put.volumeId, static_cast<std::uint64_t>(put.offset)}];
    held = std::max(held, length);
  }
  std::vector<CopyRun> runs;
  std::string lastId;
  for (const auto& [key, length] : blocks) {
    const auto& [id, offset] = key;
    const bool onVolume = offset >= kVolumeStart && offset < kVolumeStart + machine.volumeBytes;
    const fs::path from = onVolume ? f.snapshot : machine.diskImage;
    const std::uint64_t at = onVolume ? offset - kVolumeStart : offset;
    if (!runs.empty() && id == lastId && runs.back().from == from && runs.back().offset + runs.back().length == at)
      runs.back().length += length;
    else
      runs.push_back({from, at, length});
    lastId = id;
  }
  return runs;
}

// The CPU goals are printed beside the full's figures only (`cpuGoals`): the incrementals send too
// little for a rate per GiB.
void PrintCycle(const char* name, const CycleFigures& f, double usedBytes, bool cpuGoals) {
  std::printf("%s (result %d)\n", name, f.code);
  std::printf("  cycle wall time       %8.2f s, %.2f s without the fixed pause (%d x %.0f ms after the boot records)\n",
              f.cycleSeconds, f.cycleSeconds - f.pauses * kPauseSeconds, f.pauses, kPauseSeconds * 1000);
  std::printf("  job time              %8.2f s from startBackup to the completion, %.2f s of work without the pause\n",
              f.jobSeconds, Work(f));
  std::printf("    of which            %8.2f s before the first put, %.2f s after the last (the pause included)\n",
              f.beforePutsSeconds, f.afterPutsSeconds);
  std::printf("  puts                  %8.2f s from the first to the last: %zu blocks, %.1f MB sent",
              f.putSeconds, f.puts.size(), static_cast<double>(f.bytesSent) / kMB);
  if (usedBytes > 0) std::printf(", %.1f MB/s over the %.1f MB used", MBps(usedBytes, f.putSeconds), usedBytes / kMB);
  std::printf("\n  agent                 %8.2f s CPU (%.2f s in the kernel)", f.agent.cpuSeconds, f.agent.systemSeconds);
  const double agentPerGiB = PerGiB(f.agent.cpuSeconds, f.bytesSent);
  if (cpuGoals) std::printf(" (%.2f s per GiB sent [goal at most 1.5 s: %s])", agentPerGiB, Met(agentPerGiB <= 1.5));
  std::printf(", peak resident %.1f MiB\n", static_cast<double>(f.agent.peakBytes) / (1 << 20));
  std::printf("  appliance stand-in    %8.2f s CPU", f.standInCpuSeconds);
  const double standInPerGiB = PerGiB(f.standInCpuSeconds, f.bytesSent);
  if (cpuGoals)
    std::printf(" (%.2f s per GiB received [goal below the agent's: %s])", standInPerGiB, Met(standInPerGiB < agentPerGiB));
  std::printf(", peak resident %.1f MiB so far\n", static_cast<double>(f.standInPeakBytes) / (1 << 20));
}

// Where the first few runs lie: "1.114 MB at 281.2 MiB of the volume, ...".
void PrintRuns(const std::vector<CopyRun>& runs, const BenchMachine& machine) {
  std::printf("  runs put:");
  for (std::size_t n = 0; n < runs.size() && n < 6; ++n)
    std::printf("%s %.3f MB at %.1f MiB of the %s", n ? "," : "", static_cast<double>(runs[n].length) / kMB,
                static_cast<double>(runs[n].offset) / kMiB, runs[n].from == machine.diskImage ? "disk" : "volume");
  std::printf(runs.size() > 6 ? ", ...\n" : "\n");
}

void Run(const bench_options& options) {
  // The machine's images and copies, and the change detection volumes (about 10 GB at a million files).
  const fs::path scratch = bench_scratch(&options, kProgram, options.mib * kMiB * 6 + kChangeDetectionScratchBytes);
  Step("building the machine (mkmachine)");
  const BenchMachine machine = BuildBenchMachine(scratch, options.mib);
  const fs::path peers = scratch / "peers";
  fs::create_directories(peers);

  ServiceCycles cycles(machine.root);
  const CleanupHold hold(cycles);
  Step("starting the appliance stand-in and making the machine ready (agent-machine-setup)");
  cycles.Start("FULL_BACKUP");

  Step("full backup");
  const CycleFigures full = cycles.RunBackup(Poll);
  const double used = static_cast<double>(UsedBytes(full.snapshot, kClusterBytes));
  Step("plain copies of the full's snapshot (ntfsclone, dd, b3sum, openssl speed)");
  const double clone = NtfscloneSeconds(full.snapshot, peers / "ntfsclone.img");
  fs::remove(peers / "ntfsclone.img");
  const double dd = DdSeconds(full.snapshot, peers / "dd.img");
  fs::remove(peers / "dd.img");
  const double b3 = B3sumSeconds(full.snapshot);
  const double aes = OpensslAesGcmBytesPerSecond();

  Step("changing 1 % of the allocated data (mkmachine.py edit)");
  const std::uint64_t rewritten = RewriteFiles(machine, static_cast<std::uint64_t>(used / 100), scratch / "changes");
  cycles.Queue("PARTIAL_BACKUP");
  Step("incremental backup");
  const CycleFigures incremental = cycles.RunBackup(Poll);
  const std::vector<CopyRun> runs = PutRuns(incremental, machine);
  const double ddRuns = DdRunsSeconds(runs, peers / "runs.img");
  fs::remove(peers / "runs.img");

  cycles.Queue("PARTIAL_BACKUP");
  Step("unchanged incremental backup");
  const CycleFigures unchanged = cycles.RunBackup(Poll);
  const std::vector<CopyRun> unchangedRuns = PutRuns(unchanged, machine);
  cycles.Stop();

  const double imageBytes = static_cast<double>(machine.volumeBytes);
  std::printf("backup_cycle_bench: C: of %llu MiB (NTFS, 4 KiB clusters), %.1f MB used (%.1f %%), one volume over TLS\n"
              "on loopback, the service's own cycle on the real clock\n\n",
              options.mib, used / kMB, 100 * used / imageBytes);
  PrintCycle("Full backup", full, used, true);
  const double fullWork = Work(full);
  std::printf("  plain copy of the used bytes (ntfsclone of the snapshot, fsync) %.2f s, %.1f MB/s: ratio %.2f on the work "
              "time [goal at least 0.5: %s], %.2f on the puts\n",
              clone, MBps(used, clone), Ratio(clone, fullWork), Met(Ratio(clone, fullWork) >= 0.5),
              Ratio(clone, full.putSeconds));
  std::printf("  dd of the partition (conv=fsync)  %.2f s, %.1f MB/s: ratio %.2f on the work time, %.2f on the puts\n", dd,
              MBps(imageBytes, dd), Ratio(dd, fullWork), Ratio(dd, full.putSeconds));
  std::printf("  context: b3sum of the image %.2f s, %.1f MB/s: agent/b3sum %.3f; openssl speed AES-128-GCM %.1f MB/s "
              "(16 KiB blocks): agent/AES %.3f\n\n",
              b3, MBps(imageBytes, b3), Ratio(MBps(used, full.putSeconds), MBps(imageBytes, b3)), aes / kMB,
              Ratio(MBps(used, full.putSeconds), aes / kMB));

  std::printf("%.1f MB of files rewritten with new bytes (%.2f %% of the used bytes)\n", static_cast<double>(rewritten) / kMB,
              100 * static_cast<double>(rewritten) / used);
  PrintCycle("Incremental backup", incremental, 0, false);
  const double incrementalWork = Work(incremental);
  std::printf("  dd of the %zu runs of blocks it put (from its snapshot, fsync) %.2f s: ratio %.2f on the work time, %.2f "
              "on the puts\n",
              runs.size(), ddRuns, Ratio(ddRuns, incrementalWork), Ratio(ddRuns, incremental.putSeconds));
  PrintRuns(runs, machine);
  std::printf("  share of the full: %.3f of its work time, %.3f of its cycle wall time\n\n",
              Ratio(incrementalWork, fullWork), Ratio(incremental.cycleSeconds, full.cycleSeconds));

  PrintCycle("Unchanged incremental backup", unchanged, 0, false);
  std::printf("  work beside the fixed pause %.2f s [goal at most 1 s: %s]\n", Work(unchanged), Met(Work(unchanged) <= 1.0));
  PrintRuns(unchangedRuns, machine);
  std::printf("\n");

  const double fullCpuPerGiB = PerGiB(full.agent.cpuSeconds, full.bytesSent);
  const double standInCpuPerGiB = PerGiB(full.standInCpuSeconds, full.bytesSent);
  std::printf("Goals, as above (one machine, one run; targets, not assertions)\n");
  std::printf("  full work time at least 0.5 of the fsynced copy's speed:  %.2f   %s\n", Ratio(clone, fullWork),
              Met(Ratio(clone, fullWork) >= 0.5));
  std::printf("  agent CPU at most 1.5 s per GiB sent (full):               %.2f s  %s\n", fullCpuPerGiB,
              Met(fullCpuPerGiB <= 1.5));
  std::printf("  unchanged incremental at most 1 s of work beside the pause: %.2f s  %s\n", Work(unchanged),
              Met(Work(unchanged) <= 1.0));
  std::printf("  stand-in CPU per GiB received below the agent's (full):   %.2f s  %s\n", standInCpuPerGiB,
              Met(standInCpuPerGiB < fullCpuPerGiB));
  std::fflush(stdout);

  Step("change detection as the MFT grows (10,000 to 1,000,000 files)");
  testbed::PrintChangeDetectionSection(scratch / "change-detection");
}

}  // namespace

int main(int argc, char** argv) {
  bench_options options;
  bench_parse(argc, argv, kProgram,
              "A full, a 1 % incremental and an unchanged incremental backup through the agent service's cycle\n"
              "of one NTFS volume of MiB (at least 1024), against plain copies of the same bytes.", &options);
  if (options.mib < kMinMiB) {
    std::fprintf(stderr, "%s: MiB must be at least %llu: %llu (see %s --help)\n", kProgram, kMinMiB, options.mib,
                 kProgram);
    return 2;
  }
  try {
    Run(options);
  } catch (const std::exception& e) {
    bench_fail("%s", e.what());
  }
  return 0;
}
