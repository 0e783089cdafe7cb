// A running full backup interrupted end to end, then resumed: PAUSED_BACKUP from the appliance at a
// monitor pass, or the service manager's stop. Either keeps the shadow copies and each volume's
// resume state; the source then changes, and the cycle that gets RESUME_BACKUP takes no new snapshot,
// sends no block below the saved index again and completes a copy equal to the first snapshot, not
// to the changed source.
#include <gtest/gtest.h>
#include <picojson.h>

#include <string>
#include <vector>

#include "testbed/e2e/backup_scenario.h"
#include "testbed/e2e/tests/interrupted_backup.h"

namespace e2e {
namespace {

// The end steps' line for a run left to resume (a stop counts as a pause, seen while the service stops).
constexpr char kKeptSets[] = "Did not release snapshots. Network status: 0, Appliance status: 3, Service: Running";
constexpr char kKeptSetsStopping[] = "Did not release snapshots. Network status: 0, Appliance status: 3, Service: Stopping";

using PauseResumeTest = InterruptedBackupTest;

TEST_F(PauseResumeTest, APausedFullResumesFromItsSavedStateAndCopiesTheFirstSnapshot) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledFull());
  ASSERT_NO_FATAL_FAILURE(Send("job PAUSED_BACKUP"));
  const Backup paused = WaitForBackup();
  EXPECT_EQ(paused.code, 0) << Log();  // a pause ends the cycle with 0
  EXPECT_EQ(StatusValue("backup_status"), "Paused");
  EXPECT_EQ(interrupted::EventCount(101), 1u);
  EXPECT_NE(Log().find(kKeptSets), std::string::npos) << Log();
  ExpectResumeState(paused);
  ASSERT_FALSE(HasFailure()) << Log();

  ApplyChanges(kChangeAfterInterruption);
  ASSERT_NO_FATAL_FAILURE(Send("job RESUME_BACKUP"));
  ExpectResumedFrom(paused, WaitForBackup());
}

TEST_F(PauseResumeTest, AServiceStoppedDuringAFullResumesItAfterItsStart) {
  ASSERT_NO_FATAL_FAILURE(StartThrottledFull());
  const Backup stopped = StopServiceDuringBackup();
  EXPECT_EQ(stopped.code, 27) << Log();
  EXPECT_EQ(interrupted::EventCount(102), 1u);
  EXPECT_NE(Log().find(kKeptSetsStopping), std::string::npos) << Log();
  ExpectResumeState(stopped);
  ASSERT_FALSE(HasFailure()) << Log();

  ApplyChanges(kChangeAfterInterruption);
  ASSERT_NO_FATAL_FAILURE(Send("job RESUME_BACKUP"));
  ASSERT_NO_FATAL_FAILURE(StartService());
  ExpectResumedFrom(stopped, WaitForBackup());
}

}  // namespace
}  // namespace e2e
