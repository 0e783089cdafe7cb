// The agent service's backup cycles for the backup cycle benchmark, driven as the end-to-end suite
// drives them: the appliance stand-in as a child process with its journal file, the machine made
// ready by agent-machine-setup on the real clock (time scale 1: the pauses last as on a machine), the
// service Vuvovo under scmctl, started for one backup and stopped after its cycle. The object owns
// the stand-in and the service and ends both by their ids. Used from the benchmark's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/appliance/journal_checks.h"
#include "testbed/appliance/standin_process.h"

namespace cycle_bench {

struct ProcessUse {
  double cpuSeconds = 0;        // user and system time
  double systemSeconds = 0;     // of which in the kernel (on loopback also the receiving side's TCP)
  std::uint64_t peakBytes = 0;  // the peak resident set (VmHWM)
};

// From /proc/<pid>/stat and /proc/<pid>/status; none when the process is gone.
std::optional<ProcessUse> ReadProcessUse(pid_t pid);

// One backup cycle as the benchmark reads it from the log, the stand-in's journal and /proc.
struct CycleFigures {
  int code = 0;                // the cycle's result ("Main function returned with: N")
  double cycleSeconds = 0;     // from the service's start to its cycle's result line
  int pauses = 0;              // volume passes ended, each after the fixed pause after the boot records
  double jobSeconds = 0;       // from startBackup's arrival to the completion's answer
  double putSeconds = 0;       // from the first put's arrival to the last put's answer
  double beforePutsSeconds = 0;  // from startBackup's arrival to the first put's
  double afterPutsSeconds = 0;   // from the last put's answer to the completion's
  std::uint64_t bytesSent = 0; // the data lengths of its puts
  std::vector<testbed::JournalPut> puts;
  std::filesystem::path snapshot;   // the released shadow copy of C: the backup read
  ProcessUse agent;                 // the service process just before it stopped
  double standInCpuSeconds = 0;     // the stand-in's CPU time during the cycle
  std::uint64_t standInPeakBytes = 0;  // the stand-in's peak resident set so far
};

class ServiceCycles {
 public:
  explicit ServiceCycles(std::filesystem::path machineRoot);
  ~ServiceCycles();
  ServiceCycles(const ServiceCycles&) = delete;
  ServiceCycles& operator=(const ServiceCycles&) = delete;

  // Starts the stand-in with `firstJob` queued ("FULL_BACKUP") and makes the machine ready for it.
  // Throws std::runtime_error naming the step that failed.
  void Start(const std::string& firstJob);
  // Queues `job` at the running stand-in through its control channel.
  void Queue(const std::string& job);
  // Starts the service, waits for its cycle that did work (calling `poll` between looks), reads the
  // figures and stops the service. Throws std::runtime_error when no such cycle ends within the wait.
  CycleFigures RunBackup(void (*poll)());
  // Stops the service, then the stand-in; each at most once. For the end of the run and for the
  // benchmark's cleanup on failure or interruption.
  void Stop() noexcept;

 private:
  std::filesystem::path root_;
  std::unique_ptr<testbed::StandInProcess> appliance_;
  bool serviceInstalled_ = false;
  std::size_t resultsSeen_ = 0, journalSeen_ = 0, passesSeen_ = 0;
};

}  // namespace cycle_bench
