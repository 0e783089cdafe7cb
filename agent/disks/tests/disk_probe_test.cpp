// disk-probe against independent readers of the same machines' disks.
#include <gtest/gtest.h>

#include <sstream>

#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"

namespace {

namespace tools = testbed::disk_tools;

// Calling rfind with position 0 tests the start of the line alone, so a prefix found further along
// does not match.
std::vector<std::string> LinesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// One GPT and one MBR machine go through the same checks, with the flat image read by sfdisk as
// the reference for what the program prints.
TEST(DiskProbe, PrintsStylePartitionsAndBothExtentListsOfEachDisk) {
  struct Case {
    const char* machine;
    const char* style;
  };
  for (const Case& c : {Case{"uefi", "gpt"}, Case{"bios2", "mbr"}}) {
    SCOPED_TRACE(c.machine);
    testbed::TempMachineRoot root;
    testbed::InstallReadyMachine(c.machine, root.path());
    const std::filesystem::path image = root.path() / "flat.img";
    testbed::FlattenDisk(root.path(), 0, image);
    const testbed::CommandResult run = testbed::RunProgram({DISK_PROBE_PATH});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    const std::vector<std::string> disks = LinesStarting(run.out, "disk ");
    ASSERT_EQ(disks.size(), 1u) << run.out;
    // Matches just the beginning of the line, so fields that come after the size are free to
    // differ.
    EXPECT_EQ(disks[0].rfind(std::string("disk 0 style ") + c.style + " sector_size 512 size " +
                                 std::to_string(std::filesystem::file_size(image)), 0),
              0u)
        << disks[0];

    std::vector<std::string> want;
    const tools::Table table = tools::SfdiskTable(image).value();
    for (const tools::TableEntry& e : table.entries) {
      // Types 05 and 0f are extended partitions, mere containers for logical ones. The probe is
      // expected not to print them, while the logical partitions inside are compared like the
      // rest.
      if (e.type == "05" || e.type == "0f") continue;
      want.push_back("partition " + std::to_string(e.start) + " " + std::to_string(e.sectors));
    }
    std::vector<std::string> got;
    // Drops the last field of the line, leaving start and sector count in the form built above.
    // Comparing the vectors also checks order and number.
    for (const std::string& line : LinesStarting(run.out, "partition "))
      got.push_back(line.substr(0, line.rfind(' ')));
    EXPECT_EQ(got, want);

    EXPECT_FALSE(LinesStarting(run.out, "extent disk0 ").empty());
    EXPECT_FALSE(LinesStarting(run.out, "extent disk0.orig ").empty());
    EXPECT_EQ(LinesStarting(run.out, "extent disk0 0 1048576 -").size(), 0u);  // the head is cut by sector 0
  }
}

}  // namespace
