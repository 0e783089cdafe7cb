// The agent service in Korr mode as it runs on a machine: USE_KORR "true" in the registry, the Vuvovo
// program started through the service manager stand-in (scmctl start) on the ready machine "korr"
// whose clock runs 60 times faster, with the snapshot tool and Vuva.dir stand-ins in its folder. The
// Vuva.dir stand-in holds one run at a time, so the test looks at a volume's files while the service
// waits. Every wait is bounded and generous; no duration is asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/cycle/tests/korr_machine.h"
#include "agent/service/tests/scmctl_command.h"
#include "common/registry/registry_access.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "testbed/vuva_dir/vuva_dir.h"
#include "testbed/wait/wait_until.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;

namespace {

using service_test::Scmctl;

constexpr auto kLongWait = std::chrono::seconds(180);

class KorrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("korr", root_.path());
    ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile(
        [](picojson::object& profile) { profile["time_scale"] = picojson::value(60.0); }));
    agent_ = root_.path() / "drives" / "c" / "Program Files" / "Voduzo" / "Agent";
    fs::create_directories(agent_);
    fs::copy_file(VUVOVO_PATH, agent_ / "Vuvovo");
    testbed::InstallSnapshotTool(agent_);
    testbed::InstallVuvaDir(agent_);
    testbed::WriteAll(agent_ / "rezeze.cfg", "[Config]\r\nBACKUP_VOLUMES=C,D\r\n");
    ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(agent_.string()), false));
    ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"USE_KORR", L"true", false));
    const testbed::CommandResult installed = testbed::RunCommand("cd '" + agent_.string() + "' && ./Vuvovo -install");
    ASSERT_EQ(installed.out, "VoduzoVuvovo is installed.\n");
  }
  void TearDown() override {
    testbed::ReleaseVuvaRun(agent_);
    Scmctl({"stop", "VoduzoVuvovo"});
  }

  fs::path VolumeFile(char drive, const std::string& suffix) const {
    return agent_ / (korr_test::VolumeId(drive) + suffix);
  }
  // The volume's baseline is the hand-off it finished last: the scratch LSN file is its LSN file.
  bool BaselineIsLastRun(char drive) const {
    return korr_test::SameBytes(VolumeFile(drive, "_scratchlsn.bin"), VolumeFile(drive, "_lsn.bin"));
  }
  // Waits until the stand-in has kept run `number`, which then waits for the next HoldVuvaRun.
  testbed::VuvaRun HeldRun(int number) const {
    std::vector<testbed::VuvaRun> runs;
    const bool kept = testbed::WaitUntil(
        [&] { return (runs = testbed::VuvaRuns(agent_)).size() >= static_cast<std::size_t>(number); }, kLongWait);
    EXPECT_TRUE(kept) << "run " << number << " did not come";
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(number));
    return kept ? runs[number - 1] : testbed::VuvaRun{};
  }
  bool Covers(const testbed::VuvaRun& run, char drive, const std::string& file, bool all) const {
    const fs::path image = korr_test::VolumeImage(root_.path(), drive);
    const std::vector<korr_test::ClusterRun> runs = korr_test::FileRuns(image, file);
    const std::uint64_t cluster = korr_test::ClusterSize(image);
    return all ? korr_test::CoversAll(run.changeRanges, runs, cluster)
               : korr_test::CoversAny(run.changeRanges, runs, cluster);
  }

  testbed::TempMachineRoot root_;
  fs::path agent_;
};

// Two passes over C: and D:, a file of C: changed between them. A volume's files are looked at while
// the next volume's run is held (its hand-off is then done) or, for the last volume of a pass, while
// the first run of the next pass is held (the last volume is not yet touched again).
TEST_F(KorrServiceTest, PassesHandEveryVolumeOffAndMoveItsBaselineOn) {
  const std::string c = winsim::WideToUtf8(korr_test::VolumeGuidPath('C'));
  const std::string d = winsim::WideToUtf8(korr_test::VolumeGuidPath('D'));
  testbed::HoldVuvaRun(agent_, 2);
  ASSERT_EQ(Scmctl({"start", "VoduzoVuvovo"}).exitCode, 0);

  // The first pass: first runs of both volumes.
  const testbed::VuvaRun first = HeldRun(1);
  EXPECT_EQ(first.streamId, c);
  EXPECT_EQ(first.prevStreamId, "");
  EXPECT_FALSE(first.zeroRanges.empty());
  const testbed::VuvaRun second = HeldRun(2);
  ASSERT_EQ(second.streamId, d);
  EXPECT_EQ(second.prevStreamId, "");
  EXPECT_TRUE(BaselineIsLastRun('C'));
  // The snapshots of this pass are taken: the change reaches the next one.
  korr_test::EditVolume(root_.path(), "C:", R"([{"append": "change.bin", "text": "one more line\r\n"}])");
  testbed::HoldVuvaRun(agent_, 3);

  // The second pass: later runs; C:'s changes are those of the edited file.
  const testbed::VuvaRun third = HeldRun(3);
  EXPECT_TRUE(BaselineIsLastRun('D'));
  ASSERT_EQ(third.streamId, c);
  EXPECT_EQ(third.prevStreamId, c);
  EXPECT_TRUE(Covers(third, 'C', "/change.bin", true));
  EXPECT_FALSE(Covers(third, 'C', "/big.bin", false));
  testbed::HoldVuvaRun(agent_, 4);
  const testbed::VuvaRun fourth = HeldRun(4);
  EXPECT_TRUE(BaselineIsLastRun('C'));
  ASSERT_EQ(fourth.streamId, d);
  EXPECT_EQ(fourth.prevStreamId, d);
  EXPECT_FALSE(Covers(fourth, 'D', "/change.bin", false));
  testbed::HoldVuvaRun(agent_, 5);
  HeldRun(5);
  EXPECT_TRUE(BaselineIsLastRun('D'));
}

}  // namespace
