// The backup cycle's failure matrix end to end: one fault per row, injected through the appliance
// stand-in's start script, its control channel once the run has started ("mid-run"), the settings,
// the snapshot tool's switches or the shadow copies' read faults; each row checks the cycle's code,
// what the appliance heard at the completion, the event and the log line it names, and the control
// files the run leaves. The rows that leave a resumable run let the next cycle resume and verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/tests/scmctl_command.h"
#include "testbed/e2e/backup_scenario.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testbed::JournalEntry;
using namespace std::chrono_literals;

constexpr std::uint64_t kBlock = 65536;

// What the appliance hears at the run's end.
enum class Heard { Nothing, Failure, Completed };
// What the run leaves on the agent's side besides the code.
enum class Leaves {
  Any,
  StateDeleted,       // no _state.bin of any volume
  ResumeCompletes,    // state and bitmaps saved; the next cycle's RESUME_BACKUP completes and verifies
  SetsReleased,       // the snapshot tool's sets.json holds no set
  ServiceVanished,    // `scmctl query` shows the service STOPPED with 1067
  NoSnapshotToolCall  // drevik/calls.log holds nothing
};

struct MatrixRow {
  const char* name;
  std::vector<std::string> script;    // the stand-in's start script (FULL_BACKUP follows)
  std::vector<std::string> settings;  // rezeze.cfg lines
  std::string midRun;                 // control directives, one a line, sent once the monitor runs
  std::string readFault;              // a "bad_ranges" member for C:, set before the job is queued
  std::string snapshotTool;           // the profile's "snapshot_tool" member
  int code;
  Heard heard;
  std::string reason;  // the start of the failed completion's reason; the completion's method when completed
  unsigned event;      // 0: none asked for
  std::string logLine;
  Leaves leaves;
};

void PrintTo(const MatrixRow& row, std::ostream* os) { *os << row.name; }

// A full backup slowed so that it spans several of the monitor's passes.
const char kSlowFull[] = "MAX_READ_MB_PER_VOLUME_FOR_FULL=2";

class FailureMatrixTest : public BackupScenario, public ::testing::WithParamInterface<MatrixRow> {
 protected:
  void SetUp() override {
    if (!StandInTakesDirectives()) GTEST_SKIP() << "the appliance stand-in takes no directives while it serves (--send)";
    BackupScenario::SetUp();
  }

  // Waits until the journal holds a percentageComplete: the transmitters run under the monitor (the
  // disks' regions, put before them, are behind). False after the wait's limit.
  bool WaitForMonitor() const {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<JournalEntry> journal = Journal();
      if (std::any_of(journal.begin(), journal.end(),
                      [](const JournalEntry& e) { return e.method == "percentageComplete"; }))
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits until `scmctl query` shows the service STOPPED; false after the wait's limit.
  static bool WaitForServiceStopped() {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (service_test::Scmctl({"query", "VoduzoVuvovo"}).out.find("STOPPED") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The completions of `backup`'s cycles.
  std::vector<JournalEntry> Completions(const Backup& backup) const {
    const std::vector<JournalEntry> journal = Journal();
    std::vector<JournalEntry> done;
    for (std::size_t i = backup.journalFrom; i < std::min(backup.journalTo, journal.size()); ++i)
      if (journal[i].method == "backupComplete" || journal[i].method == "backupComplete2") done.push_back(journal[i]);
    return done;
  }

  void ExpectHeard(const MatrixRow& row, const Backup& backup) const {
    const std::vector<JournalEntry> done = Completions(backup);
    if (row.heard == Heard::Nothing) {
      EXPECT_TRUE(done.empty()) << done.front().method << " status " << done.front().Arg("status");
      return;
    }
    if (row.heard == Heard::Completed) {
      // The last completion is the one answered (an unknown backupComplete2 is followed by backupComplete).
      ASSERT_FALSE(done.empty()) << Log();
      EXPECT_EQ(done.back().method, row.reason);
      EXPECT_EQ(done.back().Arg("status"), "1");
      EXPECT_EQ(done.back().Arg("reason"), "");
      return;
    }
    ASSERT_EQ(done.size(), 1u) << Log();
    EXPECT_EQ(done[0].method, "backupComplete2");
    EXPECT_EQ(done[0].Arg("status"), "0");
    EXPECT_EQ(done[0].Arg("reason").substr(0, row.reason.size()), row.reason) << done[0].Arg("reason") << Log();
  }

  void ExpectLeft(const MatrixRow& row, Backup& backup) {
    switch (row.leaves) {
      case Leaves::Any: break;
      case Leaves::StateDeleted:
        for (const MachineVolume& v : volumes_) EXPECT_FALSE(fs::exists(ControlFile(v, "state.bin"))) << v.mount;
        break;
      case Leaves::SetsReleased: {
        const std::string sets = testbed::ReadAll(Root() / "drevik" / "sets.json");
        EXPECT_NE(sets.find("\"snapshots\": []"), std::string::npos) << sets;
        break;
      }
      case Leaves::NoSnapshotToolCall:
        EXPECT_EQ(testbed::ReadAll(Root() / "drevik" / "calls.log"), "");
        break;
      case Leaves::ServiceVanished: {
        const testbed::CommandResult query = service_test::Scmctl({"query", "VoduzoVuvovo"});
        EXPECT_NE(query.out.find("STOPPED"), std::string::npos) << query.out;
        EXPECT_NE(query.out.find("1067"), std::string::npos) << query.out;
        break;
      }
      case Leaves::ResumeCompletes: {
        for (const MachineVolume& v : volumes_) {
          EXPECT_TRUE(fs::exists(ControlFile(v, "state.bin"))) << v.mount;
          EXPECT_TRUE(fs::exists(ControlFile(v, "transferbitmap.bin"))) << v.mount;
        }
        const std::string log = Log();
        ASSERT_NO_FATAL_FAILURE(Send("agent-down off"));
        ASSERT_NO_FATAL_FAILURE(Send("job RESUME_BACKUP"));
        Backup resumed = WaitForBackup();
        ASSERT_EQ(resumed.code, 0) << Log();
        const std::vector<JournalEntry> done = Completions(resumed);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].Arg("status"), "1");
        // No new set: the resumed run reads the shadow copies the first one made.
        resumed.snapshots = backup.snapshots;
        // A hash-queue flush refused at the appliance marks the hash write file failed: the digests of the
        // blocks the first run put were never written, and the resume does not put those blocks again.
        const bool hashesLag = log.find("Appliance flush call failed.\r\n") != std::string::npos;
        for (const MachineVolume& v : volumes_) {
          const fs::path copy = KeepApplianceCopy(v, "resumed");
          const std::vector<std::string> ignored = v.mount == "C:" ? ignoredFiles_ : std::vector<std::string>{};
          EXPECT_EQ(hashesLag ? VerifyWithoutHashFile(v, resumed, copy, ignored) : Verify(v, resumed, copy, ignored), "")
              << v.mount;
        }
        break;
      }
    }
  }
};

TEST_P(FailureMatrixTest, Row) {
  const MatrixRow& row = GetParam();
  std::vector<std::string> script = row.script;
  const bool jobLater = !row.readFault.empty() || !row.snapshotTool.empty();
  if (!jobLater) script.push_back("job FULL_BACKUP");
  ASSERT_NO_FATAL_FAILURE(Start(script, row.settings));
  if (jobLater) {
    // Set once a cycle has found no work (the service's start-up is over), so the job's shadow copies
    // carry the fault from the start.
    ASSERT_TRUE(WaitForCycleWithoutWork()) << Log();
    if (!row.readFault.empty())
      testbed::SetShadowCopyFaults(Root(), R"({"C:": {"bad_ranges": [)" + row.readFault +
                                               R"(], "keep_released": true}, "D:": {"keep_released": true}})");
    if (!row.snapshotTool.empty()) testbed::SetProfileMember(Root(), "snapshot_tool", row.snapshotTool);
    ASSERT_NO_FATAL_FAILURE(Send("job FULL_BACKUP"));
  }
  if (!row.midRun.empty()) {
    ASSERT_TRUE(WaitForMonitor()) << Log();
    std::istringstream directives(row.midRun);
    for (std::string directive; std::getline(directives, directive);) ASSERT_NO_FATAL_FAILURE(Send(directive));
  }
  Backup backup;
  if (row.leaves == Leaves::ServiceVanished) {
    // The process ends without a result line: its code is the exit the service manager saw.
    ASSERT_TRUE(WaitForServiceStopped()) << Log();
    backup.journalTo = Journal().size();
    std::cout << row.name << ": the service process ended (exit " << row.code << ")" << std::endl;
  } else {
    backup = WaitForBackup();
    std::cout << row.name << ": code " << backup.code << std::endl;
    ASSERT_EQ(backup.code, row.code) << Log();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectHeard(row, backup));
  if (row.event != 0) {
    const std::vector<unsigned> ids = testbed::RecordedAgentEventIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), row.event), ids.end()) << "no event " << row.event;
  }
  if (!row.logLine.empty()) {
    EXPECT_NE(Log().find(row.logLine), std::string::npos) << row.logLine;
  }
  ExpectLeft(row, backup);
}

// The read fault's range: block 1000 of C:, inside the sample machine's large contiguous
// Data\archive.bin (24 MiB from cluster 12456), so the transmitters' ordinary reads meet it (the
// volume's last block is read apart, before them, and fails otherwise).
std::string BadRange(int error) {
  return R"({"offset": )" + std::to_string(1000 * kBlock) + R"(, "length": 65536, "error": )" +
         std::to_string(error) + "}";
}

const MatrixRow kRows[] = {
    {"StartBackupInvalidOperation", {"on startBackup invalid 1 refused"}, {}, "", "", "", 21, Heard::Nothing, "", 0,
     "", Leaves::NoSnapshotToolCall},
    {"StartBackupPortMinusOne",
     {R"(on startBackup value {"1":{"str":"127.0.0.1"},"2":{"i32":-1},"3":{"str":"key"}})"}, {}, "", "", "", 21,
     Heard::Nothing, "", 0, "", Leaves::NoSnapshotToolCall},
    {"SnapshotToolCreatesNothing", {}, {}, "", "", R"({"veto_runs": 100})", 24, Heard::Failure,
     "Failed Backup - Could not create snapshot (", 501, "", Leaves::Any},
    {"PutNoSpaceLeft",
     {"on put always invalid 1 No space left on device", "on putCompressed always invalid 1 No space left on device"},
     {}, "", "", "", 28, Heard::Failure, "Failed Backup - Could not send data, server storage pool is full", 507, "",
     Leaves::StateDeleted},
    {"ReadError21", {}, {}, "", BadRange(21), "", 28, Heard::Failure,
     "Failed Backup - Error reading data from disk, one or more snapshots have been deleted during backup (Error "
     "code 21, Error message The device is not ready)",
     502, "", Leaves::Any},
    {"ReadError23", {}, {}, "", BadRange(23), "", 28, Heard::Failure,
     "Failed Backup - Error reading data from disk during backup (Error code 23, ", 503, "", Leaves::Any},
    // The monitor's 29 (transmitters interrupted) is not the cycle's last word: the end steps' hash-queue
    // flush goes to the data server, which is gone, and a flush failed at the appliance gives 61 (the
    // last failure decides); the volumes are kept for a resume either way.
    {"DataServerClosesMidRun", {}, {kSlowFull}, "agent-down on", "", "", 61, Heard::Nothing, "", 0, "",
     Leaves::ResumeCompletes},
    {"PendingFullBackupMidRun", {}, {kSlowFull}, "job FULL_BACKUP", "", "", 31, Heard::Failure,
     "Another backup operation was sent from the appliance while the previous backup was still running\n", 0, "",
     Leaves::Any},
    {"BackupCompleteCheckFalse", {"on backupCompleteCheck value false"}, {}, "", "", "", 33, Heard::Failure,
     "Failed Backup - Backup Integrity Check on Server has Failed (data will be resent on next backup)", 508, "",
     Leaves::SetsReleased},
    {"UpdateProtectedSystemThrowsAtTheEnd", {}, {}, "on updateProtectedSystem app-exception 0 refused", "", "", 58,
     Heard::Nothing, "", 0, "Did not release snapshots. Network status: 1, Appliance status: 0, Service: Running",
     Leaves::Any},
    {"BackupComplete2Unknown", {"on backupComplete2 unknown-method"}, {}, "", "", "", 0, Heard::Completed,
     "backupComplete", 0, "BackupComplete2 unavailable. Using regular BackupComplete.\r\n", Leaves::Any},
    {"PercentageCompleteThrowsOnce", {"on percentageComplete app-exception 0 refused"}, {kSlowFull}, "", "", "", 0,
     Heard::Nothing, "", 0, "", Leaves::ResumeCompletes},
    {"LocalCacheCannotOpen", {}, {"LOCAL_CACHE_PATH=L:\\VoduzoCache", "LOCAL_CACHE_MODE=fail_backup"}, "", "", "", 68,
     Heard::Failure, "Failed to open local cache.", 0, "", Leaves::Any},
    // Every put from the monitor's first pass on held for a minute, past the waits of the end steps for
    // the transmitters (600 s) and for the pool's buffers (360 s), 10 s and 6 s under the machine's
    // time scale; the data channel has no time-out of its own, so a pause ends the run. The buffers
    // never all come back and the process ends with 1.
    {"PutThatNeverReturns", {}, {kSlowFull},
     "on put always delay 60000\non putCompressed always delay 60000\njob PAUSED_BACKUP", "", "", 1, Heard::Nothing,
     "", 0, "An unrecoverable error has ocurred. Retrying later \r\n", Leaves::ServiceVanished},
    {"NoVolumeSelected", {}, {"BACKUP_VOLUMES=Q:"}, "", "", "", 22, Heard::Failure,
     "Failed Backup - No volumes selected for backup", 517, "", Leaves::Any},
};

INSTANTIATE_TEST_SUITE_P(Matrix, FailureMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<MatrixRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
