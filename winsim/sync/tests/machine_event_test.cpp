// Machine events set by another process: eventctl as a real child on this test's machine root.
#include "winsim/sync/machine_event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"

namespace {

TEST(MachineEventTest, AnotherProcessSetsTheEventThatThisOneHolds) {
  testbed::TempMachineRoot root;
  const std::wstring name = L"Global\\MachineEventTest";
  EXPECT_NE(testbed::RunProgram({EVENTCTL, "set", "Global\\MachineEventTest"}).exitCode, 0);  // nobody holds it

  const winsim::Event event = winsim::OpenOrCreateMachineEvent(name);
  EXPECT_TRUE(winsim::OpenOrCreateMachineEvent(name).SameAs(event));
  EXPECT_TRUE(winsim::CreateNamedEvent(name, winsim::Event::ResetMode::kAuto, false).SameAs(event));
  EXPECT_EQ(event.Wait(0), winsim::kWaitTimeout);
  for (int round = 0; round < 2; ++round) {
    const testbed::CommandResult set = testbed::RunProgram({EVENTCTL, "set", "Global\\MachineEventTest"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(event.Wait(60'000), winsim::kWaitObject0);  // manual reset: stays set
    EXPECT_EQ(event.Wait(0), winsim::kWaitObject0);
    event.Reset();
  }
  EXPECT_EQ(winsim::SetMachineEvent(name), winsim::kErrorSuccess);  // from this process too
  EXPECT_EQ(event.Wait(0), winsim::kWaitObject0);

  // Only the machine's owner may reach the events folder.
  struct stat info {};
  ASSERT_EQ(::stat((root.path() / "events").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(testbed::RunProgram({EVENTCTL, "set"}).exitCode, 2);
}

}  // namespace
