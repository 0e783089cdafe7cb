/*
 * Runs the snapshots command as a separate process in a temporary folder and judges it by exit
 * code, printed text, files left behind and the shadow copies on the simulated machine. The first
 * test keeps one machine and one folder over several runs, because the incremental run needs the
 * set and the details file that the full run left. The second leaves the tool out and checks that
 * the command gives up before it writes anything.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/storage/shadow_copies.h"

namespace {

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The command in an agent folder of its own with the snapshot tool and rezeze.cfg beside it.
TEST(SnapshotsCommand, AFullRunThenAnIncrementalPairsThePreviousSet) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine("bios2", root.path());
  testbed::TempDir agent("snapshots-agent");
  const std::filesystem::path program = agent.path() / "snapshots";
  // The program is copied, so the files it makes beside itself land in the temporary folder.
  std::filesystem::copy_file(SNAPSHOTS_PATH, program);
  testbed::InstallSnapshotTool(agent.path());
  testbed::WriteAll((agent.path() / "rezeze.cfg").string(), "[Config]\nUSE_ZIROVAD=true\n");

  testbed::CommandResult full = testbed::RunProgram({program.string()});
  ASSERT_EQ(full.exitCode, 0) << full.out << full.err;
  EXPECT_NE(full.out.find("level: 1\n"), std::string::npos) << full.out;
  EXPECT_EQ(Occurrences(full.out, "set {"), 1u);
  // One snapshot for each of the four mounted volumes; the volume in the folder D:\Data counts on
  // its own.
  EXPECT_NE(full.out.find("backup snapshots: 4\n"), std::string::npos) << full.out;  // C:, D:, E:, D:\Data
  EXPECT_NE(full.out.find("files of C: ("), std::string::npos);
  EXPECT_NE(full.out.find("  C:\\Windows\\system32\\config\\sam\n"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("snapshots left: 4\n"), std::string::npos) << full.out;  // kept as "_last"
  EXPECT_TRUE(std::filesystem::exists(agent.path() / "snapshotDetails_last.txt"));

  testbed::CommandResult next = testbed::RunProgram({program.string(), "--incremental"});
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  // The four kept snapshots and four new ones make 8 during the backup. Deleting the older set
  // afterwards brings the count back to 4.
  EXPECT_NE(next.out.find("backup snapshots: 8\n"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("snapshots left: 4\n"), std::string::npos) << next.out;  // the first set deleted
  // Read from the machine itself, so the printed count is not taken on trust.
  EXPECT_EQ(winsim::storage::ListShadowCopies().size(), 4u);
  // An unknown option gives 2, apart from the 1 for a missing tool.
  EXPECT_EQ(testbed::RunProgram({program.string(), "--bogus"}).exitCode, 2);
}

// Without the snapshot tool the command starts nothing: one line naming the tool, at once (no level
// pauses), and no file made in its folder.
TEST(SnapshotsCommand, WithoutTheSnapshotToolNothingStarts) {
  testbed::TempMachineRoot root;
  testbed::InstallReadyMachine("bios2", root.path());
  testbed::TempDir agent("snapshots-agent");
  const std::filesystem::path program = agent.path() / "snapshots";
  std::filesystem::copy_file(SNAPSHOTS_PATH, program);
  testbed::WriteAll((agent.path() / "rezeze.cfg").string(), "[Config]\n");

  const testbed::CommandResult run = testbed::RunProgram({program.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  // A prefix test that stops after "drevik-", leaving the rest of the tool's file name open.
  EXPECT_EQ(run.err.rfind("snapshots: the snapshot tool " + agent.path().string() + "/drevik-", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" is not there; nothing was started\n"), std::string::npos) << run.err;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(agent.path())) files.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"rezeze.cfg", "snapshots"}));
}

}  // namespace
