// The backup run in whole cycles on the BIOS machine, against the appliance stand-in with the
// snapshot tool stand-in and scripted transmitters: a completed job and what the appliance, the
// status file and the event trace see of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "agent/cycle/backup_run.h"
#include "agent/status/service_status.h"
#include "agent/transfer/tests/scripted_transmitter.h"
#include "cycle_test_support.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/snapshot_tool/snapshot_tool.h"

namespace cycle_test {
namespace {

using transfer_test::ScriptedTransmitterFactory;
using transfer_test::TransmitterScript;

class BackupRunTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    testbed::InstallSnapshotTool(Folder());
    SetTransmitterFactoryForTesting(&factory_);
  }
  void TearDown() override {
    SetTransmitterFactoryForTesting(nullptr);
    CycleTest::TearDown();
  }
  void Queue(rezeze::WorkMessageType::type msgId) {
    Appliance().WithState([&](testbed::ManagerState& s) {
      rezeze::WorkMessage job;
      job.msgId = msgId;
      s.jobs.push_back(job);
    });
  }

  // The snapshot tool's release runs ("-dx=") on this machine so far.
  static std::size_t ReleaseRuns() {
    std::size_t runs = 0;
    for (const auto& call : testbed::SnapshotToolCalls())
      if (call.size() > 1 && call[1].rfind("-dx=", 0) == 0) ++runs;
    return runs;
  }
  // A registered machine whose appliance has a FULL_BACKUP queued.
  void FullBackupRow() {
    Fresh("", {static_cast<int>(rezeze::ApplianceFeature::SINGLE_BIN_FILE),
               static_cast<int>(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME)});
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    Again();
    Queue(rezeze::WorkMessageType::FULL_BACKUP);
  }

  std::vector<TransmitterScript> scripts_;
  ScriptedTransmitterFactory factory_{[this](std::size_t i, const TransmitterRequest&) {
    TransmitterScript script;
    script.progress = {1000, 0};
    return i < scripts_.size() ? scripts_[i] : script;
  }};
};

TEST_F(BackupRunTest, AFullBackupCompletes) {
  testbed::EnableAgentEvents();
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  testbed::ClearRecordedAgentEvents();
  Appliance().WithState([](testbed::ManagerState& s) { s.lastSnapshotName = "snapshot-1-2"; });
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();

  const std::vector<std::string> calls = RowCalls();
  EXPECT_EQ(testbed::MissingInOrder(RowJournal(), {"startBackup", "percentageComplete", "updateProtectedSystem",
                                            "backupCompleteCheck", "setLastSnapshotNames", "backupComplete2",
                                            "sendVolumeAlerts"}),
            "")
      << ::testing::PrintToString(calls);
  // The name the appliance gave the completed backup is saved with every volume.
  const std::string name = Appliance().WithState([](testbed::ManagerState& s) { return s.lastSnapshotName; });
  EXPECT_NE(name, "snapshot-1-2");
  ASSERT_FALSE(factory_.made().empty());
  for (const auto& transmitter : factory_.made()) {
    EXPECT_EQ(transmitter->ControlFileCalls(), (std::vector<std::string>{"CommitScratchFiles", "DeleteStateFile",
                                                                          "SaveSnapshotName(" + name + ")",
                                                                          "DeleteTransferBitmap"}));
    EXPECT_TRUE(transmitter->StopRequested());
  }
  EXPECT_EQ(ReleaseRuns(), 1u);
  EXPECT_EQ(RowCount("Did not release snapshots"), 0u) << RowLog();
  ServiceStatus& status = ServiceStatus::Instance();
  EXPECT_EQ(status.GetString(status_key::kBackupStatus), "Idle");
  EXPECT_FALSE(status.GetString(status_key::kLastBackupSuccessTime).empty());
  EXPECT_EQ(status.GetString(status_key::kLastBackupSuccessTime),
            status.GetString(status_key::kLastCompletedBackupTime));
  const std::vector<unsigned> events = testbed::RecordedAgentEventIds();
  EXPECT_NE(std::find(events.begin(), events.end(), 100u), events.end()) << ::testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), 104u), events.end()) << ::testing::PrintToString(events);
}

// Each stop test ends the run with its code before the next step's appliance call; the failure count
// stays -1, so the appliance hears of no result, and the snapshots a later stop finds are kept.
TEST_F(BackupRunTest, StopPoints) {
  const struct Row {
    AgentMainResult at;
    const char* made;     // the last appliance call of the run before the stop
    const char* notMade;  // the call the next step would make
  } rows[] = {
      {kCycleStopAfterWorkers, "getPendingJob", "getLastSnapshotName"},
      {kCycleStopAfterHousekeeping, "getLastSnapshotNames", "startBackup"},
      {kCycleStopAfterSnapshots, "startBackup", "getPendingJob"},
      {kCycleStopAfterOpenFiles, "startBackup", "getPendingJob"},
      {kCycleStopAfterExtentSenders, "startBackup", "getPendingJob"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at);
    ASSERT_NO_FATAL_FAILURE(FullBackupRow());
    const std::size_t releases = ReleaseRuns();
    StopAt(row.at);
    EXPECT_EQ(Cycle(), row.at) << RowLog();
    std::vector<std::string> calls = RowCalls();
    // After the run only the end steps' business-hours fetch.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "getParamsJSON");
    calls.pop_back();
    const auto made = std::find(calls.begin(), calls.end(), std::string(row.made));
    ASSERT_NE(made, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(made, calls.end(), std::string(row.notMade)), 0) << ::testing::PrintToString(calls);
    for (const char* report : {"backupComplete", "backupComplete2", "percentageComplete"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(report)), 0) << report;
    EXPECT_TRUE(factory_.made().empty());
    EXPECT_EQ(ReleaseRuns(), releases);
  }
}

// A set that leaves out its last volume fails the check: 24, the reason with the counts, event 501,
// and a failed backup reported to the appliance, its current snapshots released.
TEST_F(BackupRunTest, ASnapshotShortFailsTheCheckAndIsReported) {
  testbed::EnableAgentEvents();
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  testbed::ClearRecordedAgentEvents();
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"one_snapshot_short": true})", 1);
  const AgentMainResult code = Cycle();
  ::unsetenv("DREVIK_STANDIN_FAULTS");
  EXPECT_EQ(code, kCycleSnapshotsMismatch) << RowLog();
  // The machine's one volume, and a set without it: the manager has no set and says why.
  const std::string reason =
      "Failed Backup - Could not create snapshot (There aren't any snapshots in this system), reason: count of "
      "volumes (1) and Snapshots (0) do not match";
  EXPECT_EQ(RowCount(Error(reason + " \r\n")), 1u) << RowLog();
  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  const auto failed =
      std::find_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 501; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->title, "Failed Backup - Could not create snapshot");
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
    return e.method == "backupComplete2";
  });
  ASSERT_NE(report, journal.end()) << ::testing::PrintToString(RowCalls());
  EXPECT_EQ(report->Arg("status"), "0");
  EXPECT_NE(report->Arg("reason").find("count of volumes (1) and Snapshots (0)"), std::string::npos);
  EXPECT_TRUE(factory_.made().empty());
}

}  // namespace
}  // namespace cycle_test
