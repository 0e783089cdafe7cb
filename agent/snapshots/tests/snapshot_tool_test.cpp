/*
 * Runs the snapshot tool through the agent's runner functions and checks three things: the result
 * each function returns, the arguments the tool recorded and the shadow copies left on the
 * simulated machine. The fixture puts the machine in place first, then the tool, then makes the
 * agent folder the working directory, and reads the volumes last. The tests build on that order,
 * as they pass relative file names and compare by volume position. Tool failures and hangs are
 * switched on through an environment variable that lasts for the process, so it is cleared after
 * each test.
 */
#include "agent/snapshots/snapshot_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent/snapshots/snapshot_mgr.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/process/process.h"
#include "winsim/storage/machine.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/text/utf.h"

namespace {

// The ready machine "uefi" (C: and D:) with the stand-in tool in an agent folder that is the working
// directory, as the service has it.
class SnapshotToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("uefi", root_.path());
    agent_ = root_.path().wstring() + L"/agent/";
    testbed::InstallSnapshotTool(winsim::WideToUtf8(agent_));
    // Kept so that TearDown can go back to it; the working directory belongs to the whole process
    // and would otherwise carry over into the next test.
    previous_ = winsim::GetCurrentDirectory(4096);
    ASSERT_EQ(winsim::SetCurrentDirectory(agent_), 0u);
    tool_ = agent_ + L"drevik-2008-r2-x64.exe";
    winsim::storage::MachineRead read = winsim::storage::ReadMachine();
    ASSERT_TRUE(read.machine) << read.error;
    // VolumeName ends in a backslash, which is cut off here because the creation arguments take
    // the bare name. Volumes without a mount are skipped, leaving C: and D:.
    for (const auto& v : read.machine->volumes)
      if (!v.entry->mounts.empty()) volumes_.push_back(v.entry->VolumeName().substr(0, v.entry->VolumeName().size() - 1));
    ASSERT_EQ(volumes_.size(), 2u);
  }
  void TearDown() override {
    // The agent folder is left before the members, and with them the temporary root that holds it,
    // are destroyed.
    winsim::SetCurrentDirectory(previous_);
    ::unsetenv("DREVIK_STANDIN_FAULTS");
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::wstring agent_, previous_, tool_;
  std::vector<std::wstring> volumes_;  // "\\?\Volume{G}" of C: and D:
};

TEST_F(SnapshotToolTest, ACreatedSetReadsBackThroughTheListingAndItsDetailsFile) {
  SnapshotMgr mgr(agent_, tool_);
  const std::wstring arguments = SnapshotCreationArguments(1, L"-p ", L"", L"snapshotDetails.txt", L"", volumes_);
  // The 45 characters cover everything before the first volume name, including the two spaces at
  // the end. The "-p " option brings its own trailing space.
  EXPECT_EQ(arguments.substr(0, 45), L"-snaplevel=1 -p -script=snapshotDetails.txt  ");
  ASSERT_EQ(RunSnapshotCreation(mgr.runner(), SnapshotCreationToolPath(agent_, tool_), arguments, nullptr), 0)
      << mgr.runner().output;

  ASSERT_TRUE(mgr.LoadSnapshotsListing(mgr.listing()));
  ASSERT_EQ(mgr.listing().size(), 2u);
  SnapshotSetInfo set;
  // The script was named without a folder, and the file is read from the agent folder, which is
  // also the working directory.
  ASSERT_TRUE(mgr.ParseSnapshotDetailsFile(set, agent_ + L"snapshotDetails.txt")) << mgr.lastError();
  EXPECT_EQ(set.snapshotLevel, 1);
  ASSERT_EQ(set.snapshots.size(), 2u);
  const std::vector<winsim::storage::ShadowCopy> copies = winsim::storage::ListShadowCopies();
  ASSERT_EQ(copies.size(), 2u);
  const char* mounts[] = {"C:\\", "D:\\"};
  // The details file, the machine's copies and the volumes are compared by index, so all three
  // must list C: before D:.
  for (std::size_t i = 0; i < 2; ++i) {
    const SnapshotInfo& s = set.snapshots[i];
    EXPECT_EQ(s.shadowCopySetId, set.setId);
    EXPECT_EQ(s.setSize, 2);
    EXPECT_EQ(s.sourceVolumeName, winsim::WideToUtf8(volumes_[i]) + "\\");
    EXPECT_EQ(s.sourceVolumeMountPoints, mounts[i]);
    EXPECT_EQ(s.shadowCopyNumber, static_cast<std::int32_t>(copies[i].number));
    EXPECT_EQ(s.shadowCopyDeviceName, "\\\\?\\GLOBALROOT" + winsim::WideToUtf8(copies[i].DevicePath()));
    EXPECT_EQ(s.providerId, "{b5946137-7b9f-4925-af80-51abd60b20d5}");
    // An exact comparison: a further attribute bit would fail it as much as a missing one.
    EXPECT_EQ(s.attributes, 0x1u | 0x8u | 0x20000u);
    EXPECT_NE(s.creationTime, 0u);
  }
  EXPECT_EQ(set.lowestShadowCopyNumber, static_cast<std::int32_t>(copies[0].number));
  EXPECT_EQ(set.highestShadowCopyNumber, static_cast<std::int32_t>(copies[1].number));

  // One deletion by set id removes both copies, so no snapshot has to be named.
  ASSERT_EQ(RunSnapshotSetDeletion(mgr.runner(), tool_, winsim::Utf8ToWide(set.setId)), 0);
  EXPECT_TRUE(winsim::storage::ListShadowCopies().empty());
}

TEST_F(SnapshotToolTest, RunnerResultsOfTheToolsOptions) {
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"isup": {"D:\\": 2147754764, "C:\\": 2147754796}, "exit_codes": {"q": 5}})", 1);
  RunCommand runner;
  // A folder path gets the result configured for its volume D:\. The code 2147754764 is
  // 0x8004230C, negative as an int, hence the cast for comparing; a plain 8-bit exit status would
  // have kept just 0x0C.
  const int unsupported = RunVssSupportQuery(runner, tool_, L"D:\\Reports\\");
  EXPECT_EQ(static_cast<std::uint32_t>(unsupported), 0x8004230Cu);  // the whole code
  EXPECT_FALSE(IsVssSupportedCode(unsupported));
  EXPECT_FALSE(IsVssSupportedCode(RunVssSupportQuery(runner, tool_, L"C:\\")));  // 0x8004232C
  EXPECT_TRUE(IsVssSupportedCode(0));
  EXPECT_FALSE(IsVssSupportedCode(static_cast<int>(0x8004230Eu)));
  EXPECT_FALSE(IsVssSupportedCode(static_cast<int>(0x8004232Cu)));

  SnapshotMgr mgr(agent_, tool_);
  EXPECT_FALSE(mgr.LoadSnapshotsListing(mgr.listing()));
  // The message has the fixed name drevik.exe, not the file name of the tool that ran.
  EXPECT_EQ(mgr.lastError(), "Failed to load snapshots, drevik.exe have returned code 5");
  EXPECT_EQ(RunUnlimitShadowStorage(runner, tool_, volumes_[0], nullptr), 0);
  // A program that cannot be started gives 1, the same result as the run ended at its limit below.
  EXPECT_EQ(RunSnapshotListing(runner, agent_ + L"drevik-missing.exe", agent_), 1);

  // A hanging writer status run is ended at its limit, with its children.
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"hang_seconds": 600})", 1);
  EXPECT_EQ(RunWriterStatus(runner, tool_, agent_, 1), 1);

  const auto calls = testbed::SnapshotToolCalls();
  // Two support queries, the failed listing, the storage reset and the writer status make five.
  // The missing program leaves no record, so the storage reset is at index 3.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"drevik-2008-r2-x64.exe", "-isup", "D:\\Reports\\"}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"drevik-2008-r2-x64.exe", "-unlimstor", winsim::WideToUtf8(volumes_[0]) + "\\"}));
  EXPECT_EQ(calls[4], (std::vector<std::string>{"drevik-2008-r2-x64.exe", "-wsmp"}));
}

TEST_F(SnapshotToolTest, VshadowBatTakesTheToolsPlaceForCreationOnly) {
  const std::string bat = winsim::WideToUtf8(agent_) + "vshadow.bat";
  // The script writes each argument followed by a bar, which shows how the command line was split.
  // It creates no shadow copy and exits with 0.
  testbed::WriteAll(bat, "#!/bin/sh\nprintf '%s|' \"$@\" >> vshadow.calls\nexit 0\n");
  // Without the execute permission the script could not be started.
  ASSERT_EQ(::chmod(bat.c_str(), 0755), 0);
  const std::wstring creator = SnapshotCreationToolPath(agent_, tool_);
  EXPECT_EQ(creator, agent_ + L"vshadow.bat");
  RunCommand runner;
  ASSERT_EQ(RunSnapshotCreation(runner, creator, SnapshotCreationArguments(1, L"-p ", L"", L"d.txt", L"", volumes_), nullptr), 0);
  ASSERT_EQ(RunSnapshotListing(runner, tool_, agent_), 0);
  // The two spaces before the first volume produce no empty argument, which would show as two bars
  // in a row.
  EXPECT_EQ(testbed::ReadAll(winsim::WideToUtf8(agent_) + "vshadow.calls"),
            "-snaplevel=1|-p|-script=d.txt|" + winsim::WideToUtf8(volumes_[0]) + "|" + winsim::WideToUtf8(volumes_[1]) + "|");
  const auto calls = testbed::SnapshotToolCalls();
  // The listing is the tool's single recorded call, so the creation went to the script alone.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"drevik-2008-r2-x64.exe", "-q"}));
  EXPECT_TRUE(winsim::storage::ListShadowCopies().empty());
  std::filesystem::remove(bat);
  // The path is looked up on each call, so removing the script brings the tool back at once.
  EXPECT_EQ(SnapshotCreationToolPath(agent_, tool_), tool_);
}

}  // namespace
