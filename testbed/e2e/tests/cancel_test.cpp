// A backup cancelled end to end: CANCEL_BACKUP from the appliance at a monitor pass of a running full
// (the failed completion reported, the sets released, the state files deleted but the transfer
// bitmaps kept, the completion time set but not the success time), and CANCEL_BACKUP as the pending
// job over a paused run's resume state (those files deleted).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/e2e/backup_scenario.h"
#include "testbed/e2e/tests/interrupted_backup.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using CancelTest = InterruptedBackupTest;

// The appliance heard the cancel as a failed completion among `journal`'s calls.
void ExpectCancelReported(const std::vector<testbed::JournalEntry>& journal) {
  const auto done = std::find_if(journal.begin(), journal.end(), [](const testbed::JournalEntry& e) {
    return e.method == "backupComplete2" || e.method == "backupComplete";
  });
  ASSERT_NE(done, journal.end()) << "no completion call";
  EXPECT_EQ(done->Arg("status"), "0");
  EXPECT_EQ(done->Arg("reason"), "Backup job canceled by user");
}

TEST_F(CancelTest, ACancelDuringAFullReportsItReleasesTheSetsAndKeepsOnlyTheTransferBitmaps) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledFull());
  const std::string successBefore = StatusValue("last_backup_success_time");
  ASSERT_NO_FATAL_FAILURE(Send("job CANCEL_BACKUP"));
  const Backup cancelled = WaitForBackup();
  EXPECT_EQ(cancelled.code, -3) << Log();
  EXPECT_EQ(interrupted::EventCount(117), 1u);
  ExpectCancelReported(JournalOf(cancelled));
  EXPECT_EQ(KeptSets(), std::vector<double>{});
  for (const MachineVolume& v : volumes_) {
    EXPECT_FALSE(fs::exists(ControlFile(v, "state.bin"))) << v.mount;
    EXPECT_TRUE(fs::exists(ControlFile(v, "transferbitmap.bin"))) << v.mount;
  }
  EXPECT_NE(StatusValue("last_completed_backup_time"), "");
  EXPECT_EQ(StatusValue("last_backup_success_time"), successBefore);
}

TEST_F(CancelTest, ACancelAsThePendingJobDeletesAPausedRunsStateFiles) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledFull());
  ASSERT_NO_FATAL_FAILURE(Send("job PAUSED_BACKUP"));
  const Backup paused = WaitForBackup();
  ASSERT_EQ(paused.code, 0) << Log();
  ExpectResumeState(paused);
  ASSERT_FALSE(HasFailure()) << Log();

  ASSERT_NO_FATAL_FAILURE(Send("job CANCEL_BACKUP"));
  const Backup cancelled = WaitForBackup();
  EXPECT_EQ(cancelled.code, -3) << Log();
  // Without a running backup too, the appliance hears the cancel as a failed completion.
  ExpectCancelReported(JournalOf(cancelled));
  for (const MachineVolume& v : volumes_) EXPECT_FALSE(fs::exists(ControlFile(v, "state.bin"))) << v.mount;
}

}  // namespace
}  // namespace e2e
