// The backup run in whole cycles on the BIOS machine (and a four-volume one), against the appliance
// stand-in with the snapshot tool stand-in and scripted transmitters (real ones in two cases), some
// under a paced manual clock: a completed job as the appliance, status file and events see it; the
// stop points, an empty volume list, the snapshot check, the local cache, the monitor's ends and its
// refreshes, the transmitters' bounded wait and the buffers' return, the completion's outcomes, a
// cancel or a cycle without work, and an exception out of a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "agent/cycle/backup_monitor.h"
#include "agent/cycle/backup_run.h"
#include "agent/local_cache/tests/counting_cache.h"
#include "agent/status/service_status.h"
#include "agent/transfer/tests/scripted_transmitter.h"
#include "agent/transfer/volume_transmitter.h"
#include "agent/transfer/workers/base_thread.h"
#include "agent/transfer/workers/thread_keeper.h"
#include "common/logging/log_manager.h"
#include "protocol/buffers/buffer_manager.h"
#include "cycle_test_support.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"

namespace cycle_test {
namespace {

using transfer_test::ScriptedTransmitterFactory;
using transfer_test::TransmitterScript;

// Scripted transmitters that call `onPass` with the pass (1 for the first) and themselves at each of
// the monitor's looks at their progress, on the cycle's thread.
class PassHooked : public transfer_test::ScriptedTransmitter {
 public:
  PassHooked(TransmitterScript script, std::function<void(std::size_t, ScriptedTransmitter&)> onPass)
      : ScriptedTransmitter(std::move(script)), onPass_(std::move(onPass)) {}
  std::pair<std::int64_t, std::int64_t> GetProgress() override {
    const auto progress = ScriptedTransmitter::GetProgress();
    onPass_(++passes_, *this);
    return progress;
  }

 private:
  std::function<void(std::size_t, ScriptedTransmitter&)> onPass_;
  std::size_t passes_ = 0;
};
class PassHookedFactory : public ScriptedTransmitterFactory {
 public:
  using ScriptedTransmitterFactory::ScriptedTransmitterFactory;
  std::function<void(std::size_t, transfer_test::ScriptedTransmitter&)> onPass;

 protected:
  std::shared_ptr<transfer_test::ScriptedTransmitter> Make(TransmitterScript script,
                                                           const TransmitterRequest&) override {
    return std::make_shared<PassHooked>(std::move(script), onPass);
  }
};

// A transmitter that completed with its blocks all sent.
TransmitterScript AllSent() {
  TransmitterScript script;
  script.progress = {1000, 0};
  return script;
}

class BackupRunTest : public CycleTest {
 protected:
  explicit BackupRunTest(std::string machine = "bios1") : CycleTest(std::move(machine)) {}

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
  // The row's failed backup report (backupComplete2 with status 0) holding `part` of its reason.
  void ExpectFailedReport(const std::string& part) {
    const std::vector<testbed::JournalEntry> journal = RowJournal();
    const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
      return e.method == "backupComplete2";
    });
    ASSERT_NE(report, journal.end()) << ::testing::PrintToString(RowCalls());
    EXPECT_EQ(report->Arg("status"), "0");
    EXPECT_NE(report->Arg("reason").find(part), std::string::npos) << report->Arg("reason");
  }
  // A FULL_BACKUP whose snapshot set leaves out its last volume: 24, `reason` in the ERROR line and
  // event 501, the count part of it reported failed, no transmitter made.
  void ExpectOneSnapshotShortFails(const std::string& reason) {
    testbed::EnableAgentEvents();
    ASSERT_NO_FATAL_FAILURE(FullBackupRow());
    testbed::ClearRecordedAgentEvents();
    ::setenv("DREVIK_STANDIN_FAULTS", R"({"one_snapshot_short": true})", 1);
    const AgentMainResult code = Cycle();
    ::unsetenv("DREVIK_STANDIN_FAULTS");
    EXPECT_EQ(code, kCycleSnapshotsMismatch) << RowLog();
    EXPECT_EQ(RowCount(Error(reason + " \r\n")), 1u) << RowLog();
    const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
    const auto failed =
        std::find_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 501; });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(failed->title, "Failed Backup - Could not create snapshot");
    EXPECT_EQ(failed->text, reason);
    ASSERT_NO_FATAL_FAILURE(ExpectFailedReport(reason.substr(reason.find("count of volumes"))));
    EXPECT_TRUE(factory_.made().empty());
  }

  // A registered machine whose appliance has a FULL_BACKUP queued.
  void FullBackupRow(bool namesFeature = true) {
    std::vector<int> features = {static_cast<int>(rezeze::ApplianceFeature::SINGLE_BIN_FILE)};
    if (namesFeature) features.push_back(static_cast<int>(rezeze::ApplianceFeature::LAST_SNAPSHOT_NAME));
    Fresh("", features);
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    Again();
    Queue(rezeze::WorkMessageType::FULL_BACKUP);
  }

  // The end of a row whose backup the appliance did not confirm (the service running): no record
  // update; a failed report holding `reason`, or none and no snapshot released when it is null; the
  // one transmitter made since `madeBefore` with the control-file calls `files`; and the "Did not
  // release snapshots" line with the counts `kept`, or no such line when it is null.
  void ExpectUnconfirmedEnd(const char* reason, std::size_t releases, std::size_t madeBefore,
                            const std::vector<std::string>& files, const char* kept) {
    const std::vector<std::string> calls = RowCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "updateProtectedSystem"), 0) << ::testing::PrintToString(calls);
    const std::vector<testbed::JournalEntry> journal = RowJournal();
    const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
      return e.method == "backupComplete2";
    });
    if (reason == nullptr) {
      EXPECT_EQ(report, journal.end()) << ::testing::PrintToString(calls);
      EXPECT_EQ(ReleaseRuns(), releases);
    } else {
      ASSERT_NE(report, journal.end()) << ::testing::PrintToString(calls);
      EXPECT_EQ(report->Arg("status"), "0");
      EXPECT_NE(report->Arg("reason").find(reason), std::string::npos) << report->Arg("reason");
    }
    ASSERT_EQ(factory_.made().size(), madeBefore + 1);
    EXPECT_EQ(factory_.made().back()->ControlFileCalls(), files);
    EXPECT_EQ(RowCount("Did not release snapshots"), kept ? 1u : 0u) << RowLog();
    if (kept) {
      EXPECT_EQ(RowCount(std::string("Did not release snapshots. ") + kept + ", Service: Running\r\n"), 1u)
          << RowLog();
    }
  }

  // Every transmitter's script: completed, its blocks all sent, unless a row says otherwise.
  TransmitterScript script_ = AllSent();
  ScriptedTransmitterFactory factory_{[this](std::size_t, const TransmitterRequest&) { return script_; }};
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
  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  const auto event = [&events](unsigned id) {
    return std::find_if(events.begin(), events.end(), [id](const testbed::AgentEvent& e) { return e.id == id; });
  };
  ASSERT_NE(event(100), events.end());
  EXPECT_EQ(event(100)->title, "Backup is started - Mode: Full\r\n");
  EXPECT_EQ(event(100)->text.rfind("Backup started at ", 0), 0u) << event(100)->text;
  EXPECT_NE(event(100)->text.find("\n Backup Mode = Full\r\n"), std::string::npos) << event(100)->text;
  ASSERT_NE(event(104), events.end());
  EXPECT_EQ(event(104)->title, "Backup job completed successfully\r\n");

  // A paused job, resumed in the next cycle on its kept snapshots, completes without the start notice.
  Again();
  Queue(rezeze::WorkMessageType::FULL_BACKUP);
  Queue(rezeze::WorkMessageType::PAUSED_BACKUP);
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(RowCount("Backup has been paused by the Appliance"), 1u) << RowLog();
  Again();
  testbed::ClearRecordedAgentEvents();
  Queue(rezeze::WorkMessageType::RESUME_BACKUP);
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
  const std::vector<unsigned> resumed = testbed::RecordedAgentEventIds();
  EXPECT_EQ(std::count(resumed.begin(), resumed.end(), 100u), 0) << ::testing::PrintToString(resumed);
  EXPECT_EQ(std::count(resumed.begin(), resumed.end(), 104u), 1) << ::testing::PrintToString(resumed);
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
  // The machine's one volume, and a set without it: the manager has no set and says why.
  ExpectOneSnapshotShortFails(
      "Failed Backup - Could not create snapshot (There aren't any snapshots in this system), reason: count of "
      "volumes (1) and Snapshots (0) do not match");
}

// No volume to back up: 22 before any snapshot is taken and before the start notice, the ERROR line
// and event 517 with the reason, and the appliance hears of the failed backup.
TEST_F(BackupRunTest, AnEmptyVolumeListEndsTheRunWith22BeforeAnySnapshot) {
  testbed::EnableAgentEvents();
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  Again("BACKUP_VOLUMES=X:\r\n");  // a volume the machine lacks: nothing is left to back up
  testbed::ClearRecordedAgentEvents();
  const std::size_t toolRuns = testbed::SnapshotToolCalls().size();
  EXPECT_EQ(Cycle(), kCycleNoVolumes) << RowLog();

  const std::string reason = "Failed Backup - No volumes selected for backup";
  EXPECT_EQ(RowCount(Error(reason + " \r\n")), 1u) << RowLog();
  EXPECT_EQ(testbed::SnapshotToolCalls().size(), toolRuns);
  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  const auto noVolumes =
      std::find_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 517; });
  ASSERT_NE(noVolumes, events.end());
  EXPECT_EQ(noVolumes->title, reason);
  EXPECT_EQ(noVolumes->text, reason);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 100; }), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectFailedReport(reason));
  EXPECT_TRUE(factory_.made().empty());
}

// How the monitor's ends reach the appliance and the control files, one pass each: the pending job
// of the pass (the pause wins over transmitters that all completed in it), a failed or interrupted
// transmitter, a failed getPendingJob.
TEST_F(BackupRunTest, MonitorEnds) {
  using Type = rezeze::WorkMessageType;
  const std::vector<std::string> kResume = {"SetTransmitVolume(true)", "SaveState(bitmap)"};
  const struct Row {
    const char* name;
    std::optional<Type::type> next;  // the pending job in the pass; none: getPendingJob throws
    std::int32_t state;              // the transmitter's in the pass
    AgentMainResult code;
    const char* report;  // the reason reported failed (a part of it); null: nothing reported
    std::vector<std::string> files;
    const char* kept;  // the "Did not release snapshots" line's counts, or null for none
    const char* status;
  } rows[] = {
      {"paused", Type::PAUSED_BACKUP, 3, kCycleDone, nullptr, kResume, "Network status: 0, Appliance status: 3",
       "Paused"},
      {"cancelled", Type::CANCEL_BACKUP, 2, kCycleCancelled, "Backup job canceled by user",
       {"MarkPreserved", "CommitScratchFiles", "DeleteStateFile", "DeleteTransferBitmap(kept)"}, nullptr, "Idle"},
      {"another job", Type::FULL_BACKUP, 2, kCycleAnotherJob,
       "Another backup operation was sent from the appliance while the previous backup was still running",
       {"DeleteStateFile"}, nullptr, "Idle"},
      {"failed", Type::NO_OP, 4, kCycleTransmitterFailed, "==> the volume could not be read", {"DeleteStateFile"},
       nullptr, "Idle"},
      // The job message id stays the job's own (1) after an interruption.
      {"interrupted", Type::NO_OP, 5, kCycleTransmitterInterrupted, nullptr, kResume,
       "Network status: 1, Appliance status: 1", "Running"},
      {"pending job unknown", std::nullopt, 3, kCycleDone, nullptr, kResume, "Network status: 1, Appliance status: 0",
       "Running"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransmitterScript script;
    script.state = row.state;
    script.progress = {1000, 250};
    script.error = "==> the volume could not be read";
    script_ = script;
    ASSERT_NO_FATAL_FAILURE(FullBackupRow());
    if (row.next) {
      Queue(*row.next);
    } else {
      Appliance().Script("getPendingJob", testbed::Reaction());
      Appliance().Script("getPendingJob", testbed::Reaction::Invalid(1, "lost"));
    }
    const std::size_t releases = ReleaseRuns();
    const std::size_t madeBefore = factory_.made().size();
    EXPECT_EQ(Cycle(), row.code) << RowLog();

    ASSERT_NO_FATAL_FAILURE(ExpectUnconfirmedEnd(row.report, releases, madeBefore, row.files, row.kept));
    EXPECT_EQ(ServiceStatus::Instance().GetString(status_key::kBackupStatus), row.status);
  }
}

// The real transmitters on the machine's NTFS volume: a full backup, then an incremental one that
// keeps the volume's control files (the name saved after the first is the appliance's).
TEST_F(BackupRunTest, RealTransmittersFullThenPartial) {
  SetTransmitterFactoryForTesting(nullptr);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(RowCount("Transmitters finished: 1 volumeBackups.size() == 1 \r\n"), 1u) << RowLog();
  const std::string first = Appliance().WithState([](testbed::ManagerState& s) { return s.lastSnapshotName; });

  Again();
  Queue(rezeze::WorkMessageType::PARTIAL_BACKUP);
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(RowCount("Agent and Appliance last snapshot mismatch"), 0u) << RowLog();
  EXPECT_EQ(testbed::MissingInOrder(RowJournal(), {"startBackup", "percentageComplete", "backupComplete2"}), "");
  EXPECT_NE(Appliance().WithState([](testbed::ManagerState& s) { return s.lastSnapshotName; }), first);
}

// The completion after transmitters that all completed, as the appliance's answers steer it.
TEST_F(BackupRunTest, CompletionOutcomes) {
  using testbed::Reaction;
  // A call that throws however often the client reconnects and asks again.
  const auto AlwaysClose = [] {
    Reaction reaction = Reaction::Close();
    reaction.always = true;
    return reaction;
  };
  const std::vector<std::string> kResume = {"SetTransmitVolume(true)", "SaveState(bitmap)"};
  const struct Row {
    const char* name;
    const char* method;  // the call scripted
    std::vector<Reaction> reactions;
    bool namesFeature;
    AgentMainResult code;
    const char* report;  // "1" completed, "0" reported failed, null none
    std::vector<std::string> files;  // empty: the clean form with the appliance's name
    const char* line;                // a line the row's log holds
    bool alerts;
    bool toldFailed = false;  // backupComplete(false) follows the refused backupComplete2
  } rows[] = {
      {"record refused", "updateProtectedSystem", {Reaction::Invalid(1, "no record")}, true,
       kCycleUpdateAfterBackupFailed, nullptr, kResume,
       "Did not release snapshots. Network status: 1, Appliance status: 0, Service: Running\r\n", false},
      {"health check false", "backupCompleteCheck", {Reaction::Value("false")}, true, kCycleCompleteCheckRefused, "0",
       {"DeleteStateFile"}, "Backup status check on appliance failed\n", false},
      {"completion not taken", "backupComplete2", {Reaction::Value("false")}, true, kCycleDone, "1",
       {"MarkPreserved", "CommitScratchFiles", "DeleteStateFile", "SaveSnapshotName(*)", "DeleteTransferBitmap(kept)"},
       "Preserving transmitted bitmaps.\r\n", false},
      // backupComplete2 declares no exception, so the appliance's refusal arrives as an application
      // exception: the appliance is told of a failure instead, and the run keeps its bitmaps (answer 2).
      {"completion refused by an appliance error", "backupComplete2", {Reaction::Invalid(1, "refused")}, true,
       kCycleDone, "1",
       {"MarkPreserved", "CommitScratchFiles", "DeleteStateFile", "SaveSnapshotName(*)", "DeleteTransferBitmap(kept)"},
       "Backup was processed with single bin file but is unable to complete backup without rolling back appliance "
       "snapshots.\r\n",
       false, true},
      {"completion throws", "backupComplete2", {AlwaysClose()}, true, kCycleCompletionReportFailed, "1",
       kResume, "Did not release snapshots. Network status: 1, Appliance status: 0, Service: Running\r\n", false},
      {"failure report throws", "backupCompleteCheck", {Reaction::Value("false")}, true, kCycleFailureReportFailed,
       "0", {"DeleteStateFile"}, "Did not release snapshots. Network status: 1, Appliance status: 0", false},
      {"name after completion throws", "getLastSnapshotName", {Reaction(), Reaction::Invalid(1, "gone")}, false,
       kCycleLastNameAfterBackupFailed, "1", kResume, "getLastSnapshotName TException: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(FullBackupRow(row.namesFeature));
    for (const Reaction& reaction : row.reactions) Appliance().Script(row.method, reaction);
    if (std::string(row.name) == "failure report throws")
      Appliance().Script("backupComplete2", AlwaysClose());
    const std::size_t madeBefore = factory_.made().size();
    const std::size_t releases = ReleaseRuns();
    const std::string succeededAt = ServiceStatus::Instance().GetString(status_key::kLastBackupSuccessTime);
    EXPECT_EQ(Cycle(), row.code) << RowLog();

    const std::vector<testbed::JournalEntry> journal = RowJournal();
    const std::vector<std::string> calls = RowCalls();
    const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
      return e.method == "backupComplete2";
    });
    if (row.report == nullptr) {
      EXPECT_EQ(report, journal.end()) << ::testing::PrintToString(calls);
    } else {
      ASSERT_NE(report, journal.end()) << ::testing::PrintToString(calls);
      EXPECT_EQ(report->Arg("status"), row.report);
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sendVolumeAlerts"), row.alerts ? 1 : 0)
        << ::testing::PrintToString(calls);
    EXPECT_GE(RowCount(row.line), 1u) << RowLog();
    const auto failed = std::find_if(report == journal.end() ? report : report + 1, journal.end(),
                                     [](const testbed::JournalEntry& e) { return e.method == "backupComplete"; });
    EXPECT_EQ(failed != journal.end(), row.toldFailed) << ::testing::PrintToString(calls);
    if (row.toldFailed && failed != journal.end()) {
      EXPECT_EQ(failed->Arg("status"), "0");
      // Not a completed backup: no success time, no completion notice, the snapshots kept.
      EXPECT_EQ(ServiceStatus::Instance().GetString(status_key::kLastBackupSuccessTime), succeededAt);
      EXPECT_EQ(RowCount("Backup job completed successfully"), 0u) << RowLog();
      EXPECT_EQ(ReleaseRuns(), releases);
    }
    ASSERT_EQ(factory_.made().size(), madeBefore + 1);
    std::vector<std::string> files = factory_.made().back()->ControlFileCalls();
    for (std::string& call : files)
      if (call.rfind("SaveSnapshotName(", 0) == 0 && call != "SaveSnapshotName()") call = "SaveSnapshotName(*)";
    EXPECT_EQ(files, row.files);
  }
}

// A cycle without work still runs its end steps: business hours written, the one-shot full backup
// emptied and saved, nothing reported, the control files untouched.
TEST_F(BackupRunTest, ACycleWithoutWorkEmptiesTheOneShotFullBackup) {
  Fresh("", {});
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  Again("FORCE_FULL_BKP=1\r\n");
  ServiceStatus::Instance().Remove(status_key::kScheduleIsBusTime);
  ASSERT_EQ(Cycle(), kCycleNoWork) << RowLog();
  EXPECT_NE(Cfg().find("FORCE_FULL_BKP=\r\n"), std::string::npos) << Cfg();
  EXPECT_NE(StatusFile().find(std::string("\"") + status_key::kScheduleIsBusTime + "\": false"), std::string::npos)
      << StatusFile();
  const std::vector<std::string> calls = RowCalls();
  for (const char* report : {"backupComplete", "backupComplete2", "startBackup"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(report)), 0) << report;
}

// A step that raises: the end steps still run (the keep-alive stopped, the workers and the data
// channel released), the exception goes on to the caller, and the next cycle backs up as usual.
TEST_F(BackupRunTest, AnExceptionRunsTheEndStepsAndGoesOn) {
  class Throwing : public ScriptedTransmitterFactory {
   protected:
    std::shared_ptr<transfer_test::ScriptedTransmitter> Make(TransmitterScript, const TransmitterRequest&) override {
      throw std::runtime_error("no memory for the transmitter");
    }
  } throwing;
  SetTransmitterFactoryForTesting(&throwing);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  EXPECT_THROW(Cycle(), std::runtime_error);
  EXPECT_EQ(RowCount(Error("The backup cycle was ended by an exception: no memory for the transmitter \r\n")), 1u)
      << RowLog();
  const std::vector<std::string> calls = RowCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "getParamsJSON") << ::testing::PrintToString(calls);
  for (const char* report : {"backupComplete", "backupComplete2", "percentageComplete"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(report)), 0) << report;

  SetTransmitterFactoryForTesting(&factory_);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  EXPECT_EQ(Cycle(), kCycleDone) << RowLog();
}

// The local cache: an open cache of the verifier is used as it is; one that cannot be opened, with
// the mode that fails the backup, ends the run with 68 and the appliance hears why.
TEST_F(BackupRunTest, TheLocalCacheOfTheVerifierOrANewOne) {
  auto held = std::make_shared<local_cache_test::CountingCache>(true);
  Verifier().SetLocalCacheForTesting(held);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  EXPECT_EQ(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(RowCount(Info("Local cache is already opened \r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount("Disabling local cache"), 0u) << RowLog();
  EXPECT_GE(held->enabledQueries(), 1u);
  EXPECT_EQ(held->interrupts(), 1u);
  EXPECT_GE(held->flushes(), 1u);
  Verifier().Stop();
  Verifier().SetLocalCacheForTesting(nullptr);

  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  Again("LOCAL_CACHE_MODE=fail_backup\r\nLOCAL_CACHE_PATH=" + (Folder() / "no-such-folder").string() + "\r\n");
  EXPECT_EQ(Cycle(), kCycleLocalCacheOpenFailed) << RowLog();
  EXPECT_EQ(RowCount(Error("Can't open local cache\r\n")), 1u) << RowLog();
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
    return e.method == "backupComplete2";
  });
  ASSERT_NE(report, journal.end()) << ::testing::PrintToString(RowCalls());
  EXPECT_EQ(report->Arg("status"), "0");
  EXPECT_EQ(report->Arg("reason"), "Failed to open local cache.");
}

// A snapshot failure whose text asks for a traced run of the snapshot tool: still 24 and reported to
// the appliance with that text, but neither the check's ERROR line nor event 501.
TEST_F(BackupRunTest, TheTracingPhraseKeepsTheSnapshotFailureOutOfTheLogAndTheEvents) {
  testbed::EnableAgentEvents();
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  testbed::ClearRecordedAgentEvents();
  const std::string level = R"({"code": 2147500037, "lines": ["ERROR: Please re-run Drevik.EXE with the /tracing option"]})";
  ::setenv("DREVIK_STANDIN_FAULTS", (R"({"fail_levels": {"1": )" + level + R"(, "2": )" + level + R"(, "3": )" + level +
                                     "}}")
                                        .c_str(),
           1);
  const AgentMainResult code = Cycle();
  ::unsetenv("DREVIK_STANDIN_FAULTS");
  EXPECT_EQ(code, kCycleSnapshotsMismatch) << RowLog();
  EXPECT_EQ(RowCount("do not match \r\n"), 0u) << RowLog();
  const std::vector<unsigned> events = testbed::RecordedAgentEventIds();
  EXPECT_EQ(std::count(events.begin(), events.end(), 501u), 0) << ::testing::PrintToString(events);
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
    return e.method == "backupComplete2";
  });
  ASSERT_NE(report, journal.end()) << ::testing::PrintToString(RowCalls());
  EXPECT_EQ(report->Arg("status"), "0");
  EXPECT_NE(report->Arg("reason").find("/tracing"), std::string::npos) << report->Arg("reason");
}

// A stop while the transmitters run is seen at the next one-second step: 27, the run paused for the
// next start (event 102, the volumes saved for a resume, the snapshots kept), nothing reported.
TEST_F(BackupRunTest, AStopDuringAPassPausesTheRunAtTheNextStep) {
  testbed::EnableAgentEvents();
  script_.state = kTransmitterRunning;
  script_.progress = {1000, 500};
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  testbed::ClearRecordedAgentEvents();
  const std::size_t releases = ReleaseRuns();
  StopAt(kCycleStopDuringBackup, kMonitorStepsPerPass + 5);  // five steps into the second pass
  EXPECT_EQ(Cycle(), kCycleStopDuringBackup) << RowLog();
  EXPECT_EQ(StopChecks(), static_cast<std::size_t>(kMonitorStepsPerPass + 5));

  const std::vector<std::string> calls = RowCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "percentageComplete"), 1) << ::testing::PrintToString(calls);
  for (const char* report : {"backupComplete", "backupComplete2", "updateProtectedSystem"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(report)), 0) << report;
  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  const auto shutdown =
      std::find_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 102; });
  ASSERT_NE(shutdown, events.end());
  EXPECT_EQ(shutdown->title, "Backup Pause due to agent shutdown\r\n");
  ASSERT_EQ(factory_.made().size(), 1u);
  EXPECT_TRUE(factory_.made().back()->StopRequested());
  EXPECT_EQ(factory_.made().back()->ControlFileCalls(),
            (std::vector<std::string>{"SetTransmitVolume(true)", "SaveState(bitmap)"}));
  EXPECT_EQ(RowCount("Did not release snapshots. Network status: 0, Appliance status: 3, Service: Stopping\r\n"), 1u)
      << RowLog();
  EXPECT_EQ(ReleaseRuns(), releases);
}

// CANCEL_BACKUP as the first job of a cycle: the appliance hears the cancel as a failed completion,
// and every state file of the system goes (there is no transmitter); other control files stay.
TEST_F(BackupRunTest, ACancelWithoutARunningBackupIsReportedAndDropsTheStateFiles) {
  Fresh("", {static_cast<int>(rezeze::ApplianceFeature::SINGLE_BIN_FILE)});
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  Again();
  const std::string volume = Guid() + "_11111111_2222_3333_4444_555555555555_";
  testbed::WriteAll(Folder() / (volume + "state.bin"), "x");
  testbed::WriteAll(Folder() / (volume + "hash.bin"), "x");
  Queue(rezeze::WorkMessageType::CANCEL_BACKUP);
  EXPECT_EQ(Cycle(), kCycleCancelled) << RowLog();
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto report = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
    return e.method == "backupComplete2";
  });
  ASSERT_NE(report, journal.end()) << ::testing::PrintToString(RowCalls());
  EXPECT_EQ(report->Arg("status"), "0");
  EXPECT_EQ(report->Arg("reason"), "Backup job canceled by user");
  EXPECT_FALSE(std::filesystem::exists(Folder() / (volume + "state.bin")));
  EXPECT_TRUE(std::filesystem::exists(Folder() / (volume + "hash.bin")));
}

// The once-a-minute throttling refresh while the appliance's policy is in use: an unchanged policy
// changes nothing, a changed one reaches every transmitter and the network limit, and once the policy
// is gone the last values stay and only the business hours are fetched again.
TEST_F(BackupRunTest, ThrottlingFollowsThePolicyUntilItIsGone) {
  const std::string initial = R"({"disk": 10, "disk_full": 20, "network": 0})";
  const std::string changed = R"({"disk": 30, "disk_full": 40, "network": 5})";
  struct Seen {
    std::size_t limitCalls, policyFetches;
  };
  std::vector<Seen> seen;  // at each refresh (every fourth pass), after it
  PassHookedFactory factory([](std::size_t, const TransmitterRequest&) {
    TransmitterScript script;
    script.passes.assign(15, {kTransmitterRunning, {1000, 500}, ""});
    script.passes.push_back({kTransmitterCompleted, {1000, 0}, ""});
    return script;
  });
  factory.onPass = [&](std::size_t pass, transfer_test::ScriptedTransmitter& transmitter) {
    if (pass % 4 != 0) return;
    seen.push_back({transmitter.CallCount("SetReadSpeedLimit"), Appliance().Calls("getParamsJSON")});
    Appliance().WithState([&](testbed::ManagerState& s) { s.paramsJson = pass == 8 ? "{}" : changed; });
  };
  SetTransmitterFactoryForTesting(&factory);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  Appliance().WithState([&](testbed::ManagerState& s) { s.paramsJson = initial; });
  ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
  SetTransmitterFactoryForTesting(&factory_);

  ASSERT_EQ(seen.size(), 4u);
  // 60 s: unchanged; 120 s: changed; 180 s: gone; 240 s: no refresh of the throttling.
  EXPECT_EQ(seen[0].limitCalls, 0u);
  EXPECT_EQ(seen[1].limitCalls, 1u);
  EXPECT_EQ(seen[2].limitCalls, 1u);
  EXPECT_EQ(seen[3].limitCalls, 1u);
  EXPECT_EQ(seen[1].policyFetches - seen[0].policyFetches, 2u);
  EXPECT_EQ(seen[2].policyFetches - seen[1].policyFetches, 2u);
  EXPECT_EQ(seen[3].policyFetches - seen[2].policyFetches, 1u);
  const transfer_test::ScriptedTransmitter::ReadLimit limit = factory.made().back()->lastReadLimit();
  EXPECT_EQ(limit.fullMBps, 40u);
  EXPECT_EQ(limit.incrementalMBps, 30u);
  EXPECT_TRUE(limit.isFull);
  EXPECT_EQ(RowCount(Info("New throttling settings are set: \r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount(Info("Volume reading speed limit: 40 MBps.\r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount(Verbose("Network speed limit: 5.0 Mbps.\r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount(Info("Backup policies are disabled, using the latest valid settings.\r\n")), 1u) << RowLog();
}

// Configured volumes the machine lacks, after a completed backup: the ERROR line joins their names
// with commas and "and", and the alerts carry the list (the names are the configured drive letters).
TEST_F(BackupRunTest, MissingVolumesAreJoinedInTheAlertLine) {
  const struct Row {
    const char* configured;  // besides the machine's own volume
    const char* joined;
    const char* sent;
  } rows[] = {
      {"X:;Y:", "X and Y", "[X, Y]"},
      {"W:;X:;Y:", "W, X and Y", "[W, X, Y]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.joined);
    ASSERT_NO_FATAL_FAILURE(FullBackupRow());
    const std::string own = Appliance().WithState([this](testbed::ManagerState& s) {
      const rezeze::ProtectedSystem& record = ApplianceRecord(s);
      return record.volumes.empty() || record.volumes[0].mountPointNames.empty()
                 ? std::string()
                 : record.volumes[0].mountPointNames[0].substr(0, 2);
    });
    ASSERT_FALSE(own.empty());
    Again("BACKUP_VOLUMES=" + own + ";" + row.configured + "\r\n");
    ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
    EXPECT_EQ(RowCount(Error(std::string("The following volumes were reported as missing during the backup: ") +
                             row.joined + " \r\n")),
              1u)
        << RowLog();
    const std::vector<testbed::JournalEntry> journal = RowJournal();
    const auto alerts = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
      return e.method == "sendVolumeAlerts";
    });
    ASSERT_NE(alerts, journal.end()) << ::testing::PrintToString(RowCalls());
    EXPECT_EQ(alerts->Arg("missing"), row.sent);
    EXPECT_EQ(RowCount("Sending missing and failed volumes. \r\n"), 1u) << RowLog();
  }
}

// A hash queue that cannot be flushed after a clean transfer: locally (60) the backup is reported
// failed with the reason and the volume starts afresh, its bitmap kept under the mark; at the
// appliance (61) nothing is reported and the volume is saved for a resume, its snapshots kept.
TEST_F(BackupRunTest, AFailedHashQueueFlush) {
  const struct Row {
    const char* name;
    std::int32_t flushResult;
    AgentMainResult code;
    const char* report;  // the reason reported failed (a part of it); null: nothing reported
    std::vector<std::string> files;
    const char* kept;  // the "Did not release snapshots" line's counts, or null for none
  } rows[] = {
      {"local", 1, kCycleHashFlushFailed, "Failed to flush hash queue (internal error)",
       {"MarkPreserved", "DeleteStateFile"}, nullptr},
      {"at the appliance", 2, kCycleHashFlushApplianceError, nullptr,
       {"MarkPreserved", "SetTransmitVolume(true)", "SaveState(bitmap)"}, "Network status: 1, Appliance status: 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_.flushResult = row.flushResult;
    ASSERT_NO_FATAL_FAILURE(FullBackupRow());
    const std::size_t releases = ReleaseRuns();
    const std::size_t madeBefore = factory_.made().size();
    EXPECT_EQ(Cycle(), row.code) << RowLog();

    ASSERT_NO_FATAL_FAILURE(ExpectUnconfirmedEnd(row.report, releases, madeBefore, row.files, row.kept));
    EXPECT_TRUE(factory_.made().back()->preserved());
  }
}

// A completion-port worker whose thread never runs: after 30 s the run ends with 17 and the start's
// ERROR line, before the appliance hears of a backup; the late thread is destroyed once it has run.
TEST_F(BackupRunTest, AWorkerThatNeverStartsEndsTheRunWith17) {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> started{0};
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  BaseThread::SetStartHookForTesting([&] {
    if (started++ != 0) return;
    std::unique_lock<std::mutex> hold(lock);
    released.wait(hold, [&] { return release; });
  });
  const AgentMainResult code = Cycle();
  BaseThread::SetStartHookForTesting({});
  EXPECT_EQ(code, kCycleCompletionPortFailed) << RowLog();
  EXPECT_EQ(RowCount(Error("Completion port worker 1 did not start within 30 seconds.\r\n")), 1u) << RowLog();
  const std::vector<std::string> calls = RowCalls();
  for (const char* later : {"getLastSnapshotName", "startBackup", "backupComplete", "backupComplete2"})
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string(later)), 0) << later;
  EXPECT_TRUE(factory_.made().empty());
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  released.notify_all();
  while (ThreadKeeper::Instance().Reap() != 0) std::this_thread::yield();
}

// The clock of a whole cycle, paced: real until the monitor runs, its steps fast, and real again for
// the end steps once the transmitter completed in pass `lastPass` (the transmitters of the row are
// made by `factory`, whose pass hook this sets). `atStopCheck` sees every stop check first.
class PacedCycle {
 public:
  PacedCycle(std::chrono::system_clock::time_point calendarStart, PassHookedFactory& factory, std::size_t lastPass,
             std::function<void(AgentMainResult, CyclePacer&)> atStopCheck = {},
             std::function<void(std::size_t)> atPass = {})
      : factory_(factory), pacer_(calendarStart) {
    SetStopCheckHookForTesting([this, atStopCheck](AgentMainResult at) {
      if (atStopCheck) atStopCheck(at, pacer_);
      if (at == kCycleStopDuringBackup) pacer_.Set(CyclePacer::Pace::kFast);
    });
    factory.onPass = [this, lastPass, atPass](std::size_t pass, transfer_test::ScriptedTransmitter&) {
      if (atPass) atPass(pass);
      if (pass == lastPass) pacer_.Set(CyclePacer::Pace::kReal);
    };
  }
  ~PacedCycle() {
    SetStopCheckHookForTesting({});
    factory_.onPass = {};
  }

 private:
  PassHookedFactory& factory_;
  CyclePacer pacer_;
};

// A local time point and its form in the start notice ("%F %T").
std::chrono::system_clock::time_point LocalTimePoint(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}
std::string NoticeTime(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%F %T", &local);
  return text;
}

// Event 100 of a cycle under a manual clock that starts on 4 March 2026, 05:06:07 local time: the
// start time is the local time at the notice, the clock standing still from the stop check before the
// transfer set-up until the snapshots; then the volumes, the target and cloud servers and the mode.
TEST_F(BackupRunTest, TheStartNoticeTellsTheLocalTimeOfTheStart) {
  testbed::EnableAgentEvents();
  PassHookedFactory factory([](std::size_t, const TransmitterRequest&) { return AllSent(); });
  SetTransmitterFactoryForTesting(&factory);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  testbed::ClearRecordedAgentEvents();
  const std::string uuid =
      Appliance().WithState([this](testbed::ManagerState& s) { return ApplianceRecord(s).volumes.at(0).uuid; });
  std::string started;
  {
    PacedCycle paced(LocalTimePoint(2026, 3, 4, 5, 6, 7), factory, 1, [&](AgentMainResult at, CyclePacer& pacer) {
      if (at == kCycleStopAfterHousekeeping) {
        pacer.Set(CyclePacer::Pace::kFrozen);
        started = NoticeTime(winsim::CalendarNow());
      } else if (at == kCycleStopAfterSnapshots) {
        pacer.Set(CyclePacer::Pace::kReal);
      }
    });
    ASSERT_EQ(Cycle(), kCycleDone) << RowLog();
    Verifier().Stop();
  }
  SetTransmitterFactoryForTesting(&factory_);
  ASSERT_EQ(started.rfind("2026-03-04 05:", 0), 0u) << started;  // the manual clock's, not the real time

  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  const auto notice =
      std::find_if(events.begin(), events.end(), [](const testbed::AgentEvent& e) { return e.id == 100; });
  ASSERT_NE(notice, events.end());
  EXPECT_EQ(notice->title, "Backup is started - Mode: Full\r\n");
  const std::string head = "Backup started at " + started + "\n\nIncluded Volumes = " + uuid +
                           "\n Target backup server = localhost\n Cloudserver = ";
  EXPECT_EQ(notice->text.rfind(head, 0), 0u) << notice->text;
  const std::string tail = "\n Backup Mode = Full\r\n";
  ASSERT_GT(notice->text.size(), head.size() + tail.size()) << notice->text;  // a cloud server is named
  EXPECT_EQ(notice->text.substr(notice->text.size() - tail.size()), tail) << notice->text;
}

// The once-a-minute refresh still fires after the 65,535th second of a run: a policy changed at
// 70,005 s reaches the transmitter and the log at the refresh of 70,020 s, the 4,668th pass of the
// monitor (its steps under the fast pace of a manual clock).
TEST_F(BackupRunTest, TheRefreshStillFiresAfter70000Seconds) {
  constexpr std::size_t kLastPass = 4668;  // 70,020 s, a multiple of 60
  PassHookedFactory factory([](std::size_t, const TransmitterRequest&) {
    TransmitterScript script;
    script.passes.assign(kLastPass - 1, {kTransmitterRunning, {1000, 500}, ""});
    script.passes.push_back({kTransmitterCompleted, {1000, 0}, ""});
    return script;
  });
  SetTransmitterFactoryForTesting(&factory);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  Again("NUM_WORKERS=1\r\n");  // fewer threads that wait on the clock
  Appliance().WithState(
      [](testbed::ManagerState& s) { s.paramsJson = R"({"disk": 10, "disk_full": 20, "network": 0})"; });
  std::size_t limitCallsBefore = 0;
  {
    PacedCycle paced(std::chrono::system_clock::now(), factory, kLastPass, {}, [&](std::size_t pass) {
      if (pass != kLastPass - 1) return;
      limitCallsBefore = factory.made().back()->CallCount("SetReadSpeedLimit");
      Appliance().WithState(
          [](testbed::ManagerState& s) { s.paramsJson = R"({"disk": 30, "disk_full": 40, "network": 5})"; });
    });
    ASSERT_EQ(Cycle(), kCycleDone);
    Verifier().Stop();
  }
  SetTransmitterFactoryForTesting(&factory_);
  EXPECT_EQ(RowCount("Transmitters finished: 1 volumeBackups.size() == 1 \r\n"), 1u);
  EXPECT_EQ(limitCallsBefore, 0u);
  const transfer_test::ScriptedTransmitter& transmitter = *factory.made().back();
  EXPECT_EQ(transmitter.CallCount("SetReadSpeedLimit"), 1u);
  EXPECT_EQ(transmitter.lastReadLimit().fullMBps, 40u);
  EXPECT_EQ(transmitter.lastReadLimit().incrementalMBps, 30u);
  EXPECT_EQ(RowCount(Info("Volume reading speed limit: 40 MBps.\r\n")), 1u);
}

// Transfer buffers that do not all come back after a run end the whole process: the raw line, then
// exit code 1, no later end step. In a child process (the test's own case run again), whose log goes
// to its standard error; CleanTransport's 360 s of pauses pass under the fast pace.
TEST_F(BackupRunTest, ABufferThatNeverComesBackEndsTheProcessWithCode1) {
  PassHookedFactory factory([](std::size_t, const TransmitterRequest&) { return AllSent(); });
  SetTransmitterFactoryForTesting(&factory);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  // The process ends on purpose while its threads run: the thread checker is not to call them leaked.
  const char* const checker = std::getenv("TSAN_OPTIONS");
  const std::string kept = checker != nullptr ? checker : "";
  ::setenv("TSAN_OPTIONS", ((kept.empty() ? "" : kept + ":") + "report_thread_leaks=0").c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        CLogManager::GetInstance().SetConsole(true);
        // Never back to real pace: the process ends in the end steps.
        PacedCycle paced(std::chrono::system_clock::now(), factory, 0, {}, [](std::size_t pass) {
          if (pass == 1) (void)BufferManager::GetInstance()->GetBuffer();  // a transmitter's, never put back
        });
        const AgentMainResult code = Cycle();
        std::fprintf(stderr, "The cycle returned %d\n", code);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Not all the buffers in the pool were available.*An unrecoverable error has ocurred\\. Retrying later");
  if (checker != nullptr) ::setenv("TSAN_OPTIONS", kept.c_str(), 1);
  else ::unsetenv("TSAN_OPTIONS");
}

// A real transmitter held where it does not watch its stop flag (the snapshot's volume bitmap) while
// the service stops: the run waits for it (600 s under the fast pace), warns, goes on without it and
// leaves its control files alone; the transmitter goes to the keeper with what it uses, and once let
// go it ends there with nothing freed under it (which the sanitizers would report).
TEST_F(BackupRunTest, ARealTransmitterThatNeverStopsIsLeftToTheKeeper) {
  SetTransmitterFactoryForTesting(nullptr);
  ASSERT_NO_FATAL_FAILURE(FullBackupRow());
  Again("NUM_WORKERS=1\r\n");  // fewer threads that wait on the clock
  const std::filesystem::path hold = Folder() / "volume-bitmap-hold";
  const std::filesystem::path waiting = hold.string() + ".waiting";
  testbed::WriteAll(hold, "");
  testbed::SetShadowCopyFaults(Folder(), R"({"C:": {"volume_bitmap_hold": ")" + hold.string() + R"("}})");
  const std::size_t heldBefore = ThreadKeeper::Instance().Held();
  {
    CyclePacer pacer(std::chrono::system_clock::now());
    SetStopCheckHookForTesting([&](AgentMainResult at) {
      if (at != kCycleStopDuringBackup || !std::filesystem::exists(waiting)) return;
      // The transmitter is held: it waits on the clock no more.
      pacer.Set(CyclePacer::Pace::kFast);
      SetStopEvent();
    });
    EXPECT_EQ(Cycle(), kCycleStopDuringBackup) << RowLog();
    SetStopCheckHookForTesting({});
    pacer.Set(CyclePacer::Pace::kReal);
    EXPECT_EQ(RowCount(Warn("Transmitters haven't finished yet \r\n")), 1u) << RowLog();
    EXPECT_GE(RowCount(Info("Waiting for transmitter threads to finish\r\n")), 1u) << RowLog();
    EXPECT_EQ(RowCount("Did not release snapshots. Network status: 0, Appliance status: 3, Service: Stopping\r\n"), 1u)
        << RowLog();
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(Folder()))
      EXPECT_FALSE(entry.path().filename().string().ends_with("_state.bin")) << entry.path();
    EXPECT_EQ(ThreadKeeper::Instance().Held(), heldBefore + 1);

    std::filesystem::remove(hold);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ThreadKeeper::Instance().Reap() > heldBefore && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ThreadKeeper::Instance().Held(), heldBefore);
    Verifier().Stop();
  }
  testbed::SetShadowCopyFaults(Folder(), "{}");
}

// Three NTFS volumes and a FAT32 one, and a snapshot set that leaves out the last NTFS volume: the
// FAT32 volume never reaches the volume list (discovery leaves it out), so the check's reason counts
// the three NTFS volumes against two snapshots; event 501 and the failed report carry it.
class FourVolumeRunTest : public BackupRunTest {
 protected:
  FourVolumeRunTest() : BackupRunTest("four-volumes") {}
};

TEST_F(FourVolumeRunTest, AVolumeWithoutItsSnapshotFailsTheCheck) {
  ExpectOneSnapshotShortFails(
      "Failed Backup - Could not create snapshot, reason: count of volumes (3) and Snapshots (2) do not match");
  EXPECT_EQ(RowCount(Info("    Ignoring volume as it doesn't seem to be NTFS: ")), 1u) << RowLog();
  EXPECT_EQ(RowCount("Cannot create marker file"), 0u) << RowLog();  // also on the empty E:
}

}  // namespace
}  // namespace cycle_test
