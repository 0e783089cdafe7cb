// mkmachine as its callers meet it: faults in a description refused with the member named and the
// machine root untouched, the profile merged, rebuilds and copies of a machine independent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Written before a build and compared byte for byte after a refused one, so even a reformatted but
// equal profile would fail those tests.
const char kProfile[] = R"({"os": {"major": 6, "minor": 1}, "computer_name": "HOST"})";

// Runs the script and hands back exit code and both output streams unjudged, so a test can assert
// on a refusal as well as on a success.
testbed::CommandResult Mkmachine(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", testbed::MkmachineScript().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testbed::RunProgram(argv);
}

// The entries directly in `folder`, without going deeper. A set, because directory iteration has
// no fixed order; dot files are listed too, so a hidden leftover shows. A missing folder throws.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A one-disk MBR machine whose partition list is `partitions`.
std::string MbrMachine(const std::string& partitions, const std::string& size = "64MiB") {
  // Plain concatenation without escaping: `partitions` is JSON text, one object or several with
  // commas between them, and `size` lands inside quotes, so it has to be a text such as 64MiB.
  return R"({"disks": [{"size": ")" + size + R"(", "table": "mbr", "partitions": [)" + partitions + "]}]}";
}

// The size is fixed at 64 MiB, 67108864 bytes. The usable-range case counts on it: 1 MiB + 63 MiB
// ends exactly at the disk's end, where a GPT keeps its backup header and table.
std::string GptMachine(const std::string& partitions) {
  return R"({"disks": [{"size": "64MiB", "table": "gpt", "partitions": [)" + partitions + "]}]}";
}

// The description is a std::string because most cases compose it at run time; the other two
// members point at literals.
struct BadDescription {
  const char* what;
  std::string json;
  const char* message;  // part of mkmachine's message: the member at fault and what is wrong
};

// Each case builds into a root of its own that holds only a profile and the description. The
// refusal has to come with exit code 2, name the member, and leave both files as the only content.
TEST(MkmachineTest, RefusesFaultyDescriptionsNamingTheMemberAndLeavesTheRootAlone) {
  // Members without the enclosing braces, so the overlap case can put a start and a size in front
  // of them.
  const std::string ntfs = R"("type": "ntfs", "volume": {"fs": "ntfs"})";
  const BadDescription cases[] = {
      {"not JSON", "{\"disks\": [", "not a JSON document"},
      {"no disks", R"({"disks": []})", "disks: a list of at least one disk"},
      {"unknown member", R"({"disks": [{"size": "8MiB", "tabel": "mbr"}]})", "disks[0]: unknown member 'tabel'"},
      {"bad size", MbrMachine(R"({"start": "1MiB", "size": "12 parsecs", "type": "ntfs"})"),
       "disks[0].partitions[0].size: a size is expected"},
      {"unaligned start", MbrMachine(R"({"start": 1000, "size": "1MiB", "type": "ntfs"})"),
       "disks[0].partitions[0].start: not a multiple of the sector size 512"},
      {"overlap", MbrMachine(R"({"start": "1MiB", "size": "8MiB", )" + ntfs + R"(}, {"start": "8MiB", "size": "8MiB", )" + ntfs + "}"),
       "disks[0].partitions[1]: overlaps disks[0].partitions[0]"},
      {"past the disk", MbrMachine(R"({"start": "60MiB", "size": "8MiB", "type": "ntfs"})"),
       "disks[0].partitions[0]: [62914560, 71303168) lies outside the disk"},
      {"past the usable GPT range", GptMachine(R"({"start": "1MiB", "size": "63MiB", "type": "basic"})"),
       "disks[0].partitions[0]: [1048576, 67108864) lies outside the usable range"},
      {"five primaries", MbrMachine(R"({"start": "1MiB", "size": "1MiB", "type": 7}, {"start": "2MiB", "size": "1MiB", "type": 7},
          {"start": "3MiB", "size": "1MiB", "type": 7}, {"start": "4MiB", "size": "1MiB", "type": 7},
          {"start": "5MiB", "size": "1MiB", "type": 7})"),
       "disks[0].partitions: an MBR holds at most 4 primary partitions"},
      {"logical outside its extended", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": "extended",
          "logical": [{"start": "8MiB", "size": "2MiB", "type": 7}]})"),
       "disks[0].partitions[0].logical[0]: [8388608, 10485760) lies outside its extended partition"},
      {"GPT member on MBR", MbrMachine(R"({"start": "1MiB", "size": "1MiB", "type": 7, "name": "x"})"),
       "disks[0].partitions[0].name: GPT partitions only"},
      {"attribute bit tools cannot set", GptMachine(R"({"start": "1MiB", "size": "1MiB", "type": "basic", "attrs": [5]})"),
       "disks[0].partitions[0].attrs: attribute bit 5 cannot be set"},
      {"GPT volume with a GUID of its own",
       GptMachine(R"({"start": "1MiB", "size": "8MiB", "type": "basic", "uuid": "11111111-2222-3333-4444-555555555555",
          "volume": {"guid": "{11111111-2222-3333-4444-000000000000}"}})"),
       "disks[0].partitions[0].volume.guid: a GPT volume takes its partition's unique GUID"},
      {"files on FAT32", MbrMachine(R"({"start": "1MiB", "size": "40MiB", "type": "fat32",
          "volume": {"fs": "fat32", "files": [{"path": "a.txt", "text": "x"}]}})"),
       "disks[0].partitions[0].volume.files: files are copied into NTFS volumes only"},
      {"steps on FAT32", MbrMachine(R"({"start": "1MiB", "size": "40MiB", "type": "fat32",
          "volume": {"fs": "fat32", "steps": [{"mkdir": "a"}]}})"),
       "disks[0].partitions[0].volume.steps: edit steps run on NTFS volumes only"},
      {"step of two kinds", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7,
          "volume": {"steps": [{"mkdir": "a", "delete": "b"}]}})"),
       "disks[0].partitions[0].volume.steps[0]: exactly one of mkdir, write, append"},
      {"rename without a target", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7,
          "volume": {"steps": [{"rename": "a"}]}})"),
       "disks[0].partitions[0].volume.steps[0].to: a text is expected"},
      {"path climbing out", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7,
          "volume": {"files": [{"path": "..\\x", "text": "x"}]}})"),
       "disks[0].partitions[0].volume.files[0].path: '..\\\\x' is not a relative Windows path"},
      {"files root outside the machine root", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7,
          "volume": {"files_root": "drives/../../elsewhere", "files": [{"path": "x", "text": "x"}]}})"),
       "disks[0].partitions[0].volume.files_root: 'drives/../../elsewhere' is not a folder path below the machine root"},
      {"mount twice", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7, "volume": {"mounts": ["C:\\"]}},
          {"start": "9MiB", "size": "8MiB", "type": 7, "volume": {"mounts": ["c:\\"]}})"),
       "disks[0].partitions[1].volume.mounts: 'c:\\\\' is also a mount of disks[0].partitions[0].volume"},
      {"folder mount without its drive", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7,
          "volume": {"mounts": ["D:\\Data\\"]}})"),
       "lies on drive D: that no volume has"},
      {"bad mount", MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7, "volume": {"mounts": ["C:"]}})"),
       "disks[0].partitions[0].volume.mounts[0]: 'C:' is neither a drive"},
      {"extent past the disk",
       R"({"disks": [{"size": "8MiB"}], "volumes": [{"extents": [{"disk": 0, "offset": "7MiB", "length": "2MiB"}]}]})",
       "volumes[0].extents[0]: extent [7340032, 9437184) lies outside disk 0's usable range"},
      {"extent on no disk",
       R"({"disks": [{"size": "8MiB"}], "volumes": [{"extents": [{"disk": 3, "offset": 0, "length": "2MiB"}]}]})",
       "volumes[0].extents[0].disk: no disk 3"},
      {"extent over a partition's volume",
       R"({"disks": [{"size": "64MiB", "table": "mbr", "partitions": [{"start": "1MiB", "size": "8MiB", "type": 7, "volume": {}}]}],
          "volumes": [{"extents": [{"disk": 0, "offset": "8MiB", "length": "2MiB"}]}]})",
       "volumes[0]: overlaps disks[0].partitions[0].volume on disk 0"},
      {"repeated extents overlapping",
       R"({"disks": [{"size": "64MiB"}], "volumes": [{"extents": [{"disk": 0, "offset": 0, "length": "2MiB", "repeat": 3, "stride": "1MiB"}]}]})",
       "volumes[0].extents[0].stride: shorter than the length"},
      {"size beyond what a file holds", R"({"disks": [{"size": 51200000000000000000000}]})",
       "disks[0].size: 51200000000000000000000 bytes is more than an image can hold"},
      {"device number twice",
       MbrMachine(R"({"start": "1MiB", "size": "8MiB", "type": 7, "volume": {"device_number": 4}},
          {"start": "9MiB", "size": "8MiB", "type": 7, "volume": {"device_number": 4}})"),
       "disks[0].partitions[1].volume.device_number: 4 is taken by disks[0].partitions[0].volume"},
  };
  // The checks below are EXPECTs, so one wrong case does not hide the others, and the trace tells
  // which case a failure belongs to.
  for (const BadDescription& c : cases) {
    SCOPED_TRACE(c.what);
    testbed::TempDir root("mkmachine-bad");
    testbed::WriteAll(root.path() / "machine_profile.json", kProfile);
    testbed::WriteAll(root.path() / "machine.json", c.json);
    testbed::CommandResult r = Mkmachine({"build", (root.path() / "machine.json").string(), root.path().string()});
    // 2 stands for a fault in the description or the command line; the tests below expect 1 when
    // the input is well formed but the build itself fails.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // A substring only: the program name in front and any advice behind can change without
    // touching the table.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(testbed::ReadAll(root.path() / "machine_profile.json"), kProfile);
    // The description lies in the root itself and so belongs to the expected names. A storage or
    // drives folder made before the fault was found would show up here.
    EXPECT_EQ(Names(root.path()), (std::set<std::string>{"machine.json", "machine_profile.json"}));
  }
}

// --help prints the usage on standard output; a bad command line gives one line and exit 2.
TEST(MkmachineTest, HelpAndBadCommandLines) {
  // Help is a success: exit 0, the usage on standard output, nothing on standard error.
  for (const char* help : {"-h", "--help"}) {
    const testbed::CommandResult r = Mkmachine({help});
    EXPECT_EQ(r.exitCode, 0) << help;
    EXPECT_NE(r.out.find("mkmachine.py build DESCRIPTION MACHINE_ROOT"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // No arguments, an unknown option, and a build without its root. The outer vector type is
  // spelled out because nested braces alone give the loop no type to deduce.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"--bogus"}, {"build", "x"}}) {
    const testbed::CommandResult r = Mkmachine(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // Compared whole, newline included, so neither a usage text nor a Python traceback may come
    // with the line.
    EXPECT_EQ(r.err, "mkmachine: build, copy, edit or flatten with their arguments is wanted (see mkmachine.py --help)\n");
  }
}

// This description passes the checks, so the failure comes from mkntfs while the build is under
// way. Images made up to that point must not be left in the root.
TEST(MkmachineTest, AFailingToolNamesTheVolumeAndLeavesTheRootAlone) {
  testbed::TempDir root("mkmachine-tool");
  testbed::WriteAll(root.path() / "machine_profile.json", kProfile);
  // mkntfs makes no volume below 1 MiB.
  testbed::WriteAll(root.path() / "machine.json",
                    MbrMachine(R"({"start": "1MiB", "size": "512KiB", "type": "ntfs", "volume": {"label": "Tiny"}})"));
  testbed::CommandResult r = Mkmachine({"build", (root.path() / "machine.json").string(), root.path().string()});
  EXPECT_EQ(r.exitCode, 1);
  // The message has to join the place in the description with the tool that failed, as the tool by
  // itself knows nothing of disks[0].
  EXPECT_NE(r.err.find("disks[0].partitions[0].volume: mkntfs"), std::string::npos) << r.err;
  EXPECT_EQ(testbed::ReadAll(root.path() / "machine_profile.json"), kProfile);
  EXPECT_EQ(Names(root.path()), (std::set<std::string>{"machine.json", "machine_profile.json"}));
}

// The description is a ready one, so the cut-off profile is the only thing wrong. Replacing it
// would lose whatever its owner had in it, so the build has to stop and keep the bytes.
TEST(MkmachineTest, AProfileThatIsNotJsonIsLeftAlone) {
  testbed::TempDir root("mkmachine-profile");
  testbed::WriteAll(root.path() / "machine_profile.json", "{\"os\": ");
  testbed::CommandResult r =
      Mkmachine({"build", testbed::ReadyMachineDescription("bios1").string(), root.path().string()});
  // 1 and not 2, since the fault lies in the machine root and not in the description.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("the present profile is not JSON"), std::string::npos) << r.err;
  EXPECT_EQ(testbed::ReadAll(root.path() / "machine_profile.json"), "{\"os\": ");
  // No machine.json here: a ready machine's description lies outside the root.
  EXPECT_EQ(Names(root.path()), std::set<std::string>{"machine_profile.json"});
}

// Two different machines go into one root, one after the other. Members of the profile other than
// storage have to survive both builds, while the storage member and the image files must be those
// of the second alone.
TEST(MkmachineTest, BuildMergesTheStorageMemberAndARebuildReplacesTheStorage) {
  testbed::TempDir root("mkmachine-merge");
  // The "stale" key tells replacing from merging: were the storage member merged key by key, it
  // would still be there after the builds.
  testbed::WriteAll(root.path() / "machine_profile.json",
                    R"({"os": {"major": 6, "minor": 1}, "storage": {"disks": [], "stale": true}})");
  testbed::BuildMachine(testbed::ReadyMachineDescription("uefi"), root.path());
  testbed::BuildMachine(testbed::ReadyMachineDescription("raw"), root.path());

  std::string profile = testbed::ReadAll(root.path() / "machine_profile.json");
  // These searches expect one space after each colon, so they depend on how the profile is laid
  // out as well as on its values.
  EXPECT_NE(profile.find(R"("os": {)"), std::string::npos) << profile;
  EXPECT_NE(profile.find(R"("major": 6)"), std::string::npos) << profile;
  EXPECT_EQ(profile.find("stale"), std::string::npos) << profile;
  // Only what the raw machine's profile names is left of the storage; no temporary files anywhere.
  EXPECT_EQ(Names(root.path() / "storage"), (std::set<std::string>{"disk0.img", "disk1.img", "vol1.img"}));
  EXPECT_EQ(Names(root.path()), (std::set<std::string>{"drives", "machine_profile.json", "storage"}));
  // 32u << 20 is 33554432 bytes, 32 MiB.
  EXPECT_EQ(fs::file_size(root.path() / "storage" / "disk1.img"), 32u << 20);
}

// Checks two things of an installed copy: it takes up little space although its disk is large, and
// writing to it does not show in another root's copy.
TEST(MkmachineTest, EachRootGetsItsOwnSparseCopyOfAReadyMachine) {
  testbed::TempDir first("mkmachine-copy"), second("mkmachine-copy");
  testbed::InstallReadyMachine("big", first.path());
  testbed::InstallReadyMachine("big", second.path());

  const fs::path disk = first.path() / "storage" / "disk0.img";
  // The length the file reports, holes included. The ull suffix matters: 6 << 30 does not fit a
  // 32-bit int.
  EXPECT_EQ(fs::file_size(disk), 6ull << 30);
  // The struct keyword is needed because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so the limit of 16
  // MiB is 32768 blocks actually allocated.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16ull << 20) << "the 6 GiB disk is sparse";

  // A change to one root's volume (as a later test makes between backups) stays in that root.
  const fs::path volume = first.path() / "storage" / "vol2.img";
  testbed::WriteAll(first.path() / "new.txt", "changed");
  // ntfscp writes into the image file without a mount, so an image shared between the two roots
  // would show the new file in both.
  testbed::CommandResult r = testbed::RunProgram({"ntfscp", "-q", volume.string(), (first.path() / "new.txt").string(), "new.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Shows that the write did happen; without it, the missing file in the second root would prove
  // nothing.
  EXPECT_EQ(testbed::disk_tools::NtfsCat(volume, "new.txt"), "changed");
  EXPECT_EQ(testbed::disk_tools::NtfsCat(second.path() / "storage" / "vol2.img", "new.txt"), std::nullopt);
  // The folder tree under drives has to be in the copy too, not only the images.
  EXPECT_EQ(testbed::ReadAll(second.path() / "drives" / "c" / "Windows" / "win.ini"),
            "; for 16-bit app support\r\n");
}

// The second piece begins at 2047 * 512 + 510 = 1048574, two bytes before the partition's start at
// 1048576. It therefore has to be split: "ac" goes to the base image and "rossthe" to the first
// bytes of the volume's image. With "fs": "none" no file system is made that would fill those
// bytes.
TEST(MkmachineTest, PlacedBytesLandInTheImageThatHoldsThem) {
  testbed::TempDir root("mkmachine-bytes");
  // The second piece lies inside the volume: it must reach the volume's image, not the base image,
  // where the volume would hide it.
  testbed::WriteAll(root.path() / "machine.json", R"({"disks": [{"size": "16MiB", "table": "mbr",
      "partitions": [{"start": "1MiB", "size": "8MiB", "type": 7, "volume": {"fs": "none"}}],
      "bytes": [{"sector": 5, "text": "gap"}, {"sector": 2047, "byte": 510, "text": "acrossthe"}]}]})");
  testbed::BuildMachine(root.path() / "machine.json", root.path());
  const std::string base = testbed::ReadAll(root.path() / "storage" / "disk0.img");
  const std::string vol = testbed::ReadAll(root.path() / "storage" / "vol1.img");
  // Sector 5, byte 2560, lies between the partition table and the first partition, so the base
  // image holds it.
  EXPECT_EQ(base.substr(5 * 512, 3), "gap");
  EXPECT_EQ(base.substr(2047 * 512 + 510, 2), "ac");
  EXPECT_EQ(vol.substr(0, 7), "rossthe");
  // The base image stays zero where the volume lies. The string is built by count, as a literal of
  // zero bytes would end at its first one and compare as empty.
  EXPECT_EQ(base.substr(1 << 20, 7), std::string(7, '\0'));

  testbed::FlattenDisk(root.path(), 0, root.path() / "flat.img");
  // In the flattened disk the two parts meet again at 1 MiB, so the nine bytes read as one piece.
  EXPECT_EQ(testbed::ReadAll(root.path() / "flat.img").substr(2047 * 512 + 510, 9), "acrossthe");
}

}  // namespace
