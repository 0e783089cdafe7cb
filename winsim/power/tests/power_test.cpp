/*
 * Checks the supply-folder scan against a folder built up step by step, then the process-wide
 * source under two successive profiles. The first test depends on its order, since each supply
 * added stays for the later expectations. The second reads the request record, which has no reset.
 */
#include "winsim/power/power.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace winsim {
namespace {

// A null `online` leaves that file out, as for a battery.
void Supply(const std::filesystem::path& folder, const char* name, const char* type, const char* online) {
  std::filesystem::create_directories(folder / name);
  std::ofstream(folder / name / "type") << type << "\n";
  if (online != nullptr) std::ofstream(folder / name / "online") << online << "\n";
}

TEST(PowerTest, AcLineStatusFollowsTheMainsSupplies) {
  testbed::TempMachineRoot root;
  std::filesystem::path sys = root.path() / "power_supply";
  EXPECT_EQ(AcLineStatusFromSupplies(sys), kAcUnknown);  // no folder
  std::filesystem::create_directories(sys);
  Supply(sys, "BAT0", "Battery", nullptr);
  EXPECT_EQ(AcLineStatusFromSupplies(sys), kAcUnknown);  // a battery alone tells nothing of the line
  Supply(sys, "AC", "Mains", "0");
  EXPECT_EQ(AcLineStatusFromSupplies(sys), kAcOffline);
  // The offline supply "AC" is still there, so this shows that one online mains supply is enough,
  // in whatever order the folder is listed.
  Supply(sys, "ADP1", "Mains", "1");
  EXPECT_EQ(AcLineStatusFromSupplies(sys), kAcOnline);
}

TEST(PowerTest, ProfileOverridesAndRequestsAreRecorded) {
  testbed::TempMachineRoot root;
  ASSERT_EQ(profile::Replace(R"({"power": {"acLineStatus": 0}})"), kErrorSuccess);
  SystemPowerStatus status;
  ASSERT_EQ(SystemPower().GetSystemPowerStatus(&status), kErrorSuccess);
  EXPECT_EQ(status.acLineStatus, kAcOffline);

  WinError error = 0;
  // The previous state is nonzero even on the first request because it starts as kEsContinuous.
  EXPECT_NE(SystemPower().SetThreadExecutionState(kEsSystemRequired, &error), 0u);
  EXPECT_EQ(RecordedExecutionStateRequests().count, 1u);
  EXPECT_EQ(RecordedExecutionStateRequests().lastFlags, kEsSystemRequired);

  ASSERT_EQ(profile::Replace(R"({"power": {"statusError": 50, "executionStateError": 87}})"), kErrorSuccess);
  EXPECT_EQ(SystemPower().GetSystemPowerStatus(&status), 50u);
  EXPECT_EQ(SystemPower().SetThreadExecutionState(kEsSystemRequired, &error), 0u);
  EXPECT_EQ(error, 87u);
  // The refused request returned before the counter, so the count stays at 1.
  EXPECT_EQ(RecordedExecutionStateRequests().count, 1u);
}

}  // namespace
}  // namespace winsim
