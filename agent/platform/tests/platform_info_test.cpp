/*
 * Checks CPlatformInfo against simulated machines whose facts come from JSON profiles. The first
 * test replaces the profile for each table row and probes a fresh record with ProbeNow. The second
 * uses the process-wide record and shows that concurrent callers get the same object and that a
 * later profile does not change it.
 */
#include "agent/platform/platform_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/logging/module_directory.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

// The platform record over the machine's raw facts: firmware, IsWow64Process2, the native system
// information and the operating-system version.
TEST(PlatformInfoTest, FactsGiveFirmwareArchitectureAndTool) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  // One simulated machine and the record expected from it. The ARM64 row expects architecture 3
  // and still an x86 tool, and the Itanium row expects 0 because neither of its machine numbers is
  // known to the probe.
  struct Case {
    const char* name;
    const char* profile;
    bool uefi;
    std::uint32_t architecture;
    // 0 means the row does not state a count, so only the minimum of 1 is checked.
    std::uint32_t processors;
    const wchar_t* tool;
  } cases[] = {
      {"32-bit XP", R"({"firmware": "bios", "os": {"major": 5, "minor": 1, "build": 2600, "product_type": 1},
          "cpu": {"count": 2, "native_machine": 332, "is_wow64_process2": false, "processor_architecture": 0}})",
       false, 1, 2, L"drevik-xp-x86.exe"},
      {"2008 R2 on x64", R"({"firmware": "bios", "os": {"major": 6, "minor": 1, "build": 7601, "sp_major": 1,
          "product_type": 3}, "cpu": {"count": 0, "native_machine": 34404, "process_machine": 332,
          "is_wow64_process2": false, "processor_architecture": 9}})",
       false, 2, 1, L"drevik-2008-r2-x64.exe"},
      {"32-bit process on ARM64", R"({"firmware": "uefi", "os": {"major": 10, "minor": 0, "build": 22631,
          "product_type": 1}, "cpu": {"count": 8, "native_machine": 43620, "process_machine": 332,
          "processor_architecture": 12}})",
       true, 3, 8, L"drevik-2008-r2-x86.exe"},
      {"Vista x64 without IsWow64Process2", R"({"os": {"major": 6, "minor": 0, "build": 6002, "product_type": 1},
          "cpu": {"native_machine": 34404, "process_machine": 332, "is_wow64_process2": false,
          "processor_architecture": 9}})",
       false, 2, 0, L"drevik-2008-x64.exe"},
      {"2003 R2 x64", R"({"firmware": "uefi", "os": {"major": 5, "minor": 2, "build": 3790, "product_type": 3,
          "server_r2": true}, "cpu": {"native_machine": 34404, "is_wow64_process2": false, "processor_architecture": 9}})",
       true, 2, 0, L"drevik-2003-x64.exe"},
      {"Itanium", R"({"os": {"major": 5, "minor": 2, "build": 3790, "product_type": 3},
          "cpu": {"native_machine": 512, "is_wow64_process2": false, "processor_architecture": 6}})",
       false, 0, 0, L"drevik-2003-x86.exe"},
      {"no identity", R"({"os": {"fails": true}, "cpu": {"native_machine": 34404, "processor_architecture": 9}})",
       false, 2, 0, L"drevik-2008-r2-x64.exe"},
  };
  for (const Case& c : cases) {
    std::string profile = c.profile;
    // Rows that leave the firmware out expect uefi false, so BIOS is inserted right after the
    // opening brace.
    if (profile.find("firmware") == std::string::npos) profile.insert(1, R"("firmware": "bios", )");
    // Stops the test on failure, since the checks below would otherwise run against the previous
    // row's machine.
    ASSERT_EQ(winsim::profile::Replace(profile), 0u) << c.name;
    // GetInstance would not do here: it would return the first row's record for every row.
    const CPlatformInfo info = CPlatformInfo::ProbeNow();
    EXPECT_EQ(info.isUefi(), c.uefi) << c.name;
    EXPECT_EQ(info.nativeArchitecture(), c.architecture) << c.name;
    if (c.processors != 0) {
      EXPECT_EQ(info.processorCount(), c.processors) << c.name;
    }
    // Covers the row whose profile reports 0 processors, which Probe raises to 1.
    EXPECT_GE(info.processorCount(), 1u) << c.name;
    EXPECT_EQ(info.GetSnapshotToolFileName(), GetModuleDirectory() + c.tool) << c.name;
  }
  // These checks reuse the profile the loop left behind, so the "no identity" row must stay at the
  // end of the table.
  EXPECT_EQ(CPlatformInfo::ProbeNow().GetOsVersionCode(), 13);  // the last case has no identity
  EXPECT_FALSE(CPlatformInfo::ProbeNow().GetOsVersion());
}

TEST(PlatformInfoTest, ConcurrentFirstCallersShareOneProbeThatIsNeverRefreshed) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  ASSERT_EQ(winsim::profile::Replace(R"({"firmware": "uefi", "cpu": {"count": 3, "native_machine": 34404,
      "processor_architecture": 9}})"), 0u);
  std::vector<const CPlatformInfo*> seen(8);
  std::vector<std::thread> threads;
  // The vector already has its full size and each thread writes only its own slot, so no lock is
  // needed; the slots are read after the joins.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &CPlatformInfo::GetInstance(); });
  for (std::thread& t : threads) t.join();
  for (const CPlatformInfo* p : seen) EXPECT_EQ(p, seen[0]);
  // Taken from the record rather than from the profile above, so the test also holds if the
  // process-wide record was built earlier in this process.
  const bool uefi = seen[0]->isUefi();
  const std::uint32_t processors = seen[0]->processorCount();
  // Changes both facts, so a record built from the first profile would show a refresh as UEFI
  // turning to BIOS and 3 processors to 5.
  ASSERT_EQ(winsim::profile::Replace(R"({"firmware": "bios", "cpu": {"count": 5}})"), 0u);
  EXPECT_EQ(CPlatformInfo::GetInstance().isUefi(), uefi);
  EXPECT_EQ(CPlatformInfo::GetInstance().processorCount(), processors);
}

}  // namespace
