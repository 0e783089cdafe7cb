// The worker's pause under a machine's time scale, in a child process of that machine: 60 steps of
// one second pass on its steady clock, while the run itself takes a hundredth of that. The time
// limit of this test is below one unscaled pause.
#include <gtest/gtest.h>

#include <sstream>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/profile/profile.h"

namespace {

TEST(WorkerScaleTest, ThePauseRunsOnTheMachinesTimeScale) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(winsim::profile::Replace(R"({"time_scale": 100})"), winsim::kErrorSuccess);
  const testbed::CommandResult run = testbed::RunCommand(WORKER_PAUSE_CHILD);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::istringstream out(run.out);
  unsigned scale = 0;
  long long passedMs = 0;
  ASSERT_TRUE(out >> scale >> passedMs) << run.out;
  EXPECT_EQ(scale, 100u);
  EXPECT_GE(passedMs, 60000);
}

}  // namespace
