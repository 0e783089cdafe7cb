#include "testbed/e2e/bench/service_cycles.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/service/tests/scmctl_command.h"
#include "testbed/e2e/cycle_log.h"
#include "testbed/e2e/machine_setup.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "winsim/paths/machine_root.h"
#include "winsim/storage/shadow_copies.h"

namespace cycle_bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must stay equal to the wide literal RunBackup uses to find the service's process id.
constexpr char kService[] = "VoduzoVuvovo";
constexpr auto kBackupWait = 1800s;  // a full backup of a large volume on a slow disk
constexpr auto kPoll = 100ms;  // each poll reads the whole log: rarely, so it weighs little on the backup
// Logged once per volume pass, after the fixed pause that follows its boot records.
constexpr char kPassEnd[] = "Completed transmitting volume";
constexpr char kSystemGuid[] = "be0c7c1e-5a3b-4000-8000-0000000bec00";

double Seconds(std::chrono::system_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The search resumes one character after a match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The newest released shadow copy's image (the highest number); empty when none is kept.
fs::path NewestReleasedCopy() {
  // The number 1 serves just to learn the folder; that copy need not exist. If the folder cannot
  // be opened, the error code makes the loop empty and so the result.
  const fs::path folder = winsim::storage::ReleasedShadowCopyImage(1).parent_path();
  fs::path newest;
  unsigned long best = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().stem().string();  // "HarddiskVolumeShadowCopyN"
    const std::size_t digits = name.find_first_of("0123456789");
    if (digits == std::string::npos) continue;
    const unsigned long number = std::strtoul(name.c_str() + digits, nullptr, 10);
    // Compares numbers, not names, so copy 10 is newer than copy 9.
    if (number >= best) best = number, newest = e.path();
  }
  return newest;
}

}  // namespace

// Takes CPU times from stat and the memory peak from status. If the VmHWM line cannot be read,
// peakBytes stays 0 and the CPU times are still returned.
std::optional<ProcessUse> ReadProcessUse(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  // Fields after the command's closing parenthesis: state is field 3, utime 14 and stime 15.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  ProcessUse use;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Clock ticks become seconds: at 100 ticks a second, utime 150 and stime 50 give 2.0 s of CPU
  // time, 0.5 s of it in the kernel.
  use.cpuSeconds = static_cast<double>(utime + stime) / tick;
  use.systemSeconds = static_cast<double>(stime) / tick;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) use.peakBytes = std::stoull(line.substr(6)) * 1024;  // "  1234 kB"
  return use;
}

ServiceCycles::ServiceCycles(fs::path machineRoot) : root_(std::move(machineRoot)) {}

ServiceCycles::~ServiceCycles() { Stop(); }

void ServiceCycles::Start(const std::string& firstJob) {
  // This changes the environment of the whole process, so two objects with different roots would
  // overwrite each other's setting.
  if (::setenv(winsim::kMachineRootVariable, root_.c_str(), 1) != 0) throw std::runtime_error("cannot set WINSIM_ROOT");
  const fs::path script = root_ / "appliance.script";
  // RunBackup reads the journal from this same path; change both together.
  testbed::WriteAll(script, "journal " + (root_ / "appliance" / "journal.jsonl").string() + "\nuuid " + kSystemGuid +
                                "\nperm-id perm-bench-0001\njob " + firstJob + "\n");
  // Its output (its ports, the TLS library's notes on closed connections) stays off the report.
  appliance_ = std::make_unique<testbed::StandInProcess>(APPLIANCE_STANDIN_PATH, root_ / "appliance", script,
                                                         root_ / "appliance-output.log");
  const testbed::StandInProcess::Ports& ports = appliance_->Start();
  const testbed::CommandResult setup =
      testbed::RunProgram({AGENT_MACHINE_SETUP_PATH, root_.string(), "--server", "127.0.0.1", "--port",
                           std::to_string(ports.manager), "--ca", ports.ca.string(), "--time-scale", "1"});
  if (setup.exitCode != 0) throw std::runtime_error("agent-machine-setup failed: " + setup.out + setup.err);
  serviceInstalled_ = true;
}

void ServiceCycles::Queue(const std::string& job) { appliance_->Send("job " + job); }

// Waits on the log for the result, samples both processes, stops the service, and then reads the
// log and journal for the details. A job must be queued beforehand, or the cycles find no work and
// the wait runs out. If it throws midway the service may still be running, which Stop takes care
// of.
CycleFigures ServiceCycles::RunBackup(void (*poll)()) {
  const fs::path log = testbed::AgentFolder(root_) / "rezeze.log";
  const std::optional<ProcessUse> standInBefore = ReadProcessUse(appliance_->pid());
  const Clock::time_point start = Clock::now();
  const testbed::CommandResult started = service_test::Scmctl({"start", kService});
  if (started.exitCode != 0) throw std::runtime_error("scmctl start failed: " + started.out + started.err);

  CycleFigures figures;
  bool ended = false;
  for (const Clock::time_point deadline = start + kBackupWait; !ended && Clock::now() < deadline;) {
    const std::vector<std::pair<int, std::string>> results = testbed::CycleResults(testbed::ReadAll(log));
    while (!ended && resultsSeen_ < results.size()) {
      // The index carries over between runs, so an old result is not taken for this one. With two
      // results seen and -1, 0 newly logged, -1 is passed over, 0 becomes the code and the index
      // ends at 4.
      const int code = results[resultsSeen_++].first;
      if (code == -1 || code == -2) continue;  // a cycle without work
      figures.code = code;
      ended = true;
    }
    if (!ended) {
      poll();
      std::this_thread::sleep_for(kPoll);
    }
  }
  // Includes the service's launch and the delay until a poll notices the result line, so it can
  // run over by about one poll interval.
  figures.cycleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ended) throw std::runtime_error("no backup cycle ended within " + std::to_string(kBackupWait.count()) + " s");

  // The service idles after its cycle: its use is read now, before the stop ends it.
  const std::optional<ProcessUse> agent = ReadProcessUse(service_test::RunningServicePid(L"VoduzoVuvovo"));
  if (!agent) throw std::runtime_error("the service process was gone after its cycle (result " +
                                       std::to_string(figures.code) + ")");
  figures.agent = *agent;
  if (const std::optional<ProcessUse> after = ReadProcessUse(appliance_->pid())) {
    figures.standInCpuSeconds = after->cpuSeconds - (standInBefore ? standInBefore->cpuSeconds : 0);
    figures.standInPeakBytes = after->peakBytes;
  }
  // Stopping comes before the final reading, so that the counts below cover everything the service
  // logged in this run.
  const testbed::CommandResult stopped = service_test::Scmctl({"stop", kService});
  if (stopped.exitCode != 0) throw std::runtime_error("scmctl stop failed: " + stopped.out + stopped.err);

  const std::string text = testbed::ReadAll(log);
  const std::size_t passes = Occurrences(text, kPassEnd);
  // The count covers the whole log, so the earlier total is subtracted: 3 now and 2 before gives
  // 1. The minimum keeps the unsigned difference from wrapping if the log has become shorter.
  figures.pauses = static_cast<int>(passes - std::min(passes, passesSeen_));
  passesSeen_ = passes;
  // Also skips results logged between the measured cycle and the stop, which the next run would
  // otherwise take as its own.
  resultsSeen_ = testbed::CycleResults(text).size();

  const std::vector<testbed::JournalEntry> all = testbed::ReadJournalFile(root_ / "appliance" / "journal.jsonl");
  // Just the entries added since the last run; the minimum keeps the iterator within a journal
  // shorter than expected.
  const std::vector<testbed::JournalEntry> journal(all.begin() + static_cast<long>(std::min(journalSeen_, all.size())),
                                                   all.end());
  journalSeen_ = all.size();
  const std::vector<testbed::BackupRun> runs = testbed::PutsPerBackup(journal);
  if (runs.size() != 1 || !runs[0].completedAt)
    throw std::runtime_error("the cycle (result " + std::to_string(figures.code) + ") held " +
                             std::to_string(runs.size()) + " backup runs, not one completed run");
  const testbed::BackupRun& run = runs[0];
  figures.jobSeconds = Seconds(*run.completedAt - run.started);
  // Without puts these three stay 0. Otherwise they add up to jobSeconds: 2 s before, 50 s of puts
  // and 3 s after make a job of 55 s.
  if (run.firstPut && run.lastPutEnd) {
    figures.putSeconds = Seconds(*run.lastPutEnd - *run.firstPut);
    figures.beforePutsSeconds = Seconds(*run.firstPut - run.started);
    figures.afterPutsSeconds = Seconds(*run.completedAt - *run.lastPutEnd);
  }
  figures.puts = run.puts;
  for (const testbed::JournalPut& put : run.puts) figures.bytesSent += static_cast<std::uint64_t>(put.dataLen);
  figures.snapshot = NewestReleasedCopy();
  if (figures.snapshot.empty()) throw std::runtime_error("the backup kept no released shadow copy");
  return figures;
}

// The service goes first, while its appliance is still there. The result of scmctl is ignored,
// since RunBackup has normally stopped the service already. The cleared flag and pointer make a
// repeated call do nothing.
void ServiceCycles::Stop() noexcept {
  try {
    if (serviceInstalled_) service_test::Scmctl({"stop", kService});
    serviceInstalled_ = false;
    if (appliance_) appliance_->Stop();
    appliance_.reset();
  } catch (...) {
    // The cleanup of a run already failing: its first failure is the one reported.
  }
}

}  // namespace cycle_bench
