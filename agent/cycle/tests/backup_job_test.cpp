// The backup job's composition over scripted transmitters and the counting cache: the stop, the
// bounded wait on the steady clock with its lines, the keeper of a transmitter that outlived it, the
// control files each outcome leaves, the cache's flush; and the run's pure rules: the percentage, the
// snapshot check's reason and the start notice.
#include "agent/cycle/backup_job.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/cycle/backup_monitor.h"
#include "agent/cycle/run_setup.h"
#include "agent/local_cache/tests/counting_cache.h"
#include "agent/transfer/tests/scripted_transmitter.h"
#include "agent/transfer/workers/thread_keeper.h"
#include "common/config/config_file.h"
#include "rezeze_types.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/clock/clock.h"

namespace {

using transfer_test::ScriptedTransmitter;
using transfer_test::ScriptedTransmitterFactory;
using transfer_test::TransmitterScript;

using Calls = std::vector<std::string>;

class BackupJobTest : public ::testing::Test {
 protected:
  void SetUp() override { testbed::WriteAll(log_.folder() / "rezeze.cfg", "[Config]\n"); }
  void TearDown() override { CConfigFile::ReleaseAll(); }

  // A job with one scripted transmitter per script.
  void Start(BackupJob& job, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      TransmitterRequest request;
      request.volume.volume.uuid = "volume-" + std::to_string(i);
      job.StartTransmitter(std::move(request));
    }
  }

  testbed::LogCapture log_;
  std::vector<TransmitterScript> scripts_;
  ScriptedTransmitterFactory factory_{[this](std::size_t i, const TransmitterRequest&) {
    return i < scripts_.size() ? scripts_[i] : TransmitterScript{};
  }};
};

TEST_F(BackupJobTest, EachOutcomeSettlesTheControlFilesOfEveryTransmitter) {
  const Calls kResume = {"SetTransmitVolume(true)", "SaveState(bitmap)"};
  const Calls kClean = {"CommitScratchFiles", "DeleteStateFile", "SaveSnapshotName(snapshot-1-2)",
                        "DeleteTransferBitmap"};
  // A JobOutcome with its name as plain text: a table of JobOutcome members draws false
  // maybe-uninitialized warnings from the optimiser on the strings' clean-up.
  struct Outcome {
    std::int32_t failureCount, networkStatus, jobMessageId;
    bool saveSnapshotName;
    const char* newSnapshotName;
    JobOutcome Made() const {
      return {failureCount, networkStatus, jobMessageId, saveSnapshotName, newSnapshotName};
    }
  };
  const struct Row {
    const char* name;
    Outcome outcome;
    bool preserve;  // the transfer bitmaps marked before (a failed flush, answers 2 and 3, a cancel)
    Calls expected;
  } rows[] = {
      {"failed", {1, 0, 0, true, "snapshot-1-2"}, false, {"DeleteStateFile"}},
      {"failed and not told", {2, 1, 0, true, "snapshot-1-2"}, false, {"DeleteStateFile"}},
      {"appliance error", {0, 1, 0, true, "snapshot-1-2"}, false, kResume},
      {"paused", {0, 0, rezeze::WorkMessageType::PAUSED_BACKUP, true, ""}, false, kResume},
      {"stopped before the monitor", {-1, 0, rezeze::WorkMessageType::PAUSED_BACKUP, true, ""}, false, kResume},
      {"cancelled, an appliance error", {0, 1, rezeze::WorkMessageType::CANCEL_BACKUP, false, ""}, true,
       {"MarkPreserved"}},
      {"cancelled", {0, 0, rezeze::WorkMessageType::CANCEL_BACKUP, false, ""}, true,
       {"MarkPreserved", "CommitScratchFiles", "DeleteStateFile", "DeleteTransferBitmap(kept)"}},
      {"completed", {0, 0, 0, true, "snapshot-1-2"}, false, kClean},
      {"completed, bitmaps preserved", {0, 0, 0, true, "snapshot-1-2"}, true,
       {"MarkPreserved", "CommitScratchFiles", "DeleteStateFile", "SaveSnapshotName(snapshot-1-2)",
        "DeleteTransferBitmap(kept)"}},
      {"completed without name verification", {0, 0, 0, false, "snapshot-1-2"}, false,
       {"CommitScratchFiles", "DeleteStateFile", "DeleteTransferBitmap"}},
      {"no result", {-1, 0, 0, true, "snapshot-1-2"}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedTransmitterFactory factory;
    BackupJob job(factory);
    Start(job, 2);
    if (row.preserve) job.PreserveTransferBitmaps();
    job.SettleControlFiles(row.outcome.Made(), L"no-guid");
    for (const auto& transmitter : factory.made()) EXPECT_EQ(transmitter->ControlFileCalls(), row.expected);
  }
}

TEST_F(BackupJobTest, TheStopReachesTheCacheAndEveryTransmitterAndTheCacheFlushDecides) {
  auto cache = std::make_shared<local_cache_test::CountingCache>();
  BackupJob job(factory_);
  job.UseLocalCache(cache, CConfigFile::GetInstance("default", "rezeze.cfg"));
  Start(job, 3);
  job.RequestStop();
  EXPECT_EQ(cache->interrupts(), 1u);
  for (const auto& transmitter : factory_.made()) {
    EXPECT_TRUE(transmitter->StopRequested());
    EXPECT_EQ(transmitter->WakeEvent().Wait(0), winsim::kWaitObject0);
  }
  EXPECT_TRUE(job.WaitForTransmitters());
  EXPECT_EQ(log_.Count("Waiting for transmitter threads to finish"), 0u);

  cache->SetFlushResult(false);
  EXPECT_TRUE(job.cacheHeld());
  EXPECT_FALSE(job.FlushAndDropCache());
  EXPECT_EQ(cache->flushes(), 1u);
  EXPECT_FALSE(job.cacheHeld());
  EXPECT_TRUE(job.FlushAndDropCache());  // nothing held: nothing to flush
  EXPECT_EQ(cache->flushes(), 1u);
}

// A transmitter that never stops: a line every 60 s of steady time, the warning at 600 s, the job goes
// on without it (its control files untouched), and the keeper holds it until its thread ended.
TEST_F(BackupJobTest, ATransmitterThatNeverStopsIsLeftToTheKeeper) {
  TransmitterScript stuck;
  stuck.running = true;  // for ever, until the test changes its script
  scripts_ = {stuck, TransmitterScript{}};
  const std::size_t heldBefore = ThreadKeeper::Instance().Held();
  {
    winsim::ManualClock clock;
    clock.EndWaitsAtOnce(std::chrono::milliseconds(1000));
    BackupJob job(factory_);
    Start(job, 2);
    job.RequestStop();
    const auto began = winsim::SteadyClock::now();
    EXPECT_FALSE(job.WaitForTransmitters());
    EXPECT_EQ(winsim::SteadyClock::now() - began, std::chrono::seconds(600));
    EXPECT_EQ(log_.Count("    INFO: Waiting for transmitter threads to finish\r\n"), 9u) << log_.Text();
    EXPECT_EQ(log_.Count("    WARN: Transmitters haven't finished yet \r\n"), 1u) << log_.Text();

    ASSERT_EQ(job.endedTransmitters().size(), 1u);
    EXPECT_EQ(job.endedTransmitters()[0], factory_.made()[1].get());
    job.PreserveTransferBitmaps();
    job.SettleControlFiles({0, 0, 0, true, "snapshot-1-2"}, L"no-guid");
    EXPECT_EQ(factory_.made()[0]->ControlFileCalls(), Calls{});
    EXPECT_EQ(factory_.made()[1]->ControlFileCalls().size(), 5u);
    job.ReleaseWorkersAndChannel();
    job.ReleaseTransmitters();
    EXPECT_EQ(ThreadKeeper::Instance().Held(), heldBefore + 1);
  }
  TransmitterScript ended = stuck;
  ended.running = false;
  factory_.made()[0]->SetScript(ended);
  EXPECT_EQ(ThreadKeeper::Instance().Reap(), heldBefore);
}

TEST(BackupRunRulesTest, Percentages) {
  const struct {
    std::int64_t total, remaining;
    std::int32_t percent;
  } rows[] = {{0, 0, 0}, {1000, 250, 75}, {3, 1, 67}, {1000, 0, 100}, {1000, 1000, 0}, {3, 2, 34}};
  for (const auto& row : rows)
    EXPECT_EQ(PercentageComplete(row.total, row.remaining), row.percent) << row.total << " " << row.remaining;
}

// Three NTFS volumes and one FAT32 volume: every snapshot count, created flag and failure text.
TEST(BackupRunRulesTest, TheSnapshotCheckAndItsReason) {
  std::vector<VolumeEx> volumes(4);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    volumes[i].volume.uuid = "v" + std::to_string(i);
    volumes[i].volume.fileSystemName = i == 2 ? "FAT32" : "NTFS";
  }
  const std::string kBase = "Failed Backup - Could not create snapshot";
  const std::string kCounts = ", reason: count of volumes (4) and Snapshots (2) do not match";
  const std::string kTracing = "ERROR: Please re-run Drevik.EXE with the /tracing option";
  for (const std::uint32_t count : {3u, 2u}) {
    for (const bool created : {true, false}) {
      for (const std::string& text : {std::string(), std::string("provider veto"), kTracing}) {
        SCOPED_TRACE(std::to_string(count) + (created ? " created " : " not created ") + text);
        const std::optional<std::string> reason = SnapshotCheckFailure(volumes, created, count, text);
        if (created && count == 3) {
          EXPECT_FALSE(reason.has_value());
          continue;
        }
        std::string expected = kBase;
        if (!created && !text.empty()) expected += " (" + text + ")";
        if (count == 2) expected += kCounts;
        EXPECT_EQ(reason.value_or("none"), expected);
      }
    }
  }
  // "NTFS" exactly: another spelling counts as another file system.
  volumes[0].volume.fileSystemName = "ntfs";
  EXPECT_TRUE(SnapshotCheckFailure(volumes, true, 3, "").has_value());
  EXPECT_FALSE(SnapshotCheckFailure(volumes, true, 2, "").has_value());
}

TEST(BackupRunRulesTest, TheStartNotice) {
  std::vector<VolumeEx> volumes(2);
  volumes[0].volume.uuid = "uuid-c";
  volumes[1].volume.uuid = "uuid-d";
  EXPECT_EQ(StartNoticeTitle(L"Full"), L"Backup is started - Mode: Full\r\n");
  EXPECT_EQ(StartNoticeText("2026-03-04 05:06:07", volumes, "appliance.example", "10.0.0.9", L"No LSN Incremental"),
            L"Backup started at 2026-03-04 05:06:07\n\nIncluded Volumes = uuid-c, uuid-d\n Target backup server = "
            L"appliance.example\n Cloudserver = 10.0.0.9\n Backup Mode = No LSN Incremental\r\n");
}

}  // namespace
