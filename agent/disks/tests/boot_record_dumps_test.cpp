/*
 * Runs CBootRecordDumps against simulated machines and checks the dump files, flag files and
 * partition text it leaves in the module directory. A test installs a machine, reads its
 * InstallationInfo, passes that to CBootRecordDumps::Create and then compares the result with the
 * disk itself. For the UEFI cases the disk is flattened to a raw image, and head dump, kept
 * partition and tail dump are joined into a smaller disk that sgdisk must accept. The machine has
 * to be in place before the installation info is read, because Create works from that record.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/disks/boot_records.h"
#include "agent/disks/installation_info.h"
#include "common/config/config_file.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

namespace fs = std::filesystem;
namespace tools = testbed::disk_tools;
constexpr std::int64_t kMiB = 1 << 20;

// The result is the text between the braces with each dash turned into an underscore, which makes
// it fit for the file names built from it below. A string too short to hold a volume path gives an
// empty result and no error.
TEST(BootRecordQ, TakesTheGuidTextOfTheVolumeId) {
  EXPECT_EQ(CBootRecordDumps::MakeQ("\\\\?\\Volume{1a2b-3c}"), "1a2b_3c");
  EXPECT_EQ(CBootRecordDumps::MakeQ("\\\\?\\Volume{5e1f0d15-c0de-4a11-9001-000000000003}"),
            "5e1f0d15_c0de_4a11_9001_000000000003");
  EXPECT_EQ(CBootRecordDumps::MakeQ("short"), "");
}

// Holds what a test needs to run Create: the temporary machine, the captured log and the
// installation info. Members are built in the order they are declared and destroyed in reverse, so
// the machine root is there before the log capture starts and outlives it.
class BootRecordDumpsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; without that they would go on to dereference an empty info_.
  void Install(const char* machine) {
    discovery_test::InstallMachine(machine, root_);
    info_ = disk_manager::GetInstallationInfo(true);
    ASSERT_TRUE(info_.has_value()) << log_.Text();
  }
  // Dump files, flag files and the .rmt text are all looked up next to the module, not under
  // root_.
  fs::path Local(const std::string& name) { return fs::path(WideToUtf8(GetModuleDirectory())) / name; }
  static CConfigFile& Config() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::optional<disk_manager::InstallationInfo> info_;
};

// A default-built InstallationInfo takes the BIOS path. Sending is asked for both by the setting
// and by the last argument of Create, yet transfer() and IsSendDumpsNext() stay false because
// there are no dumps to send.
TEST_F(BootRecordDumpsTest, BiosMachineGetsItsFlagFileAndNoDumps) {
  disk_manager::InstallationInfo bios;
  Config().SetValue("SEND_DUMPS_NEXT", "true");
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(bios, L"Windows", true);
  ASSERT_TRUE(dumps.has_value());
  EXPECT_TRUE(dumps->dumps().empty());
  EXPECT_EQ(dumps->patcher(), nullptr);
  EXPECT_FALSE(dumps->GetGptArrayCrc().has_value());
  EXPECT_EQ(dumps->GetPartitionText(), "");
  EXPECT_EQ(dumps->tailLength(), 0);
  EXPECT_FALSE(dumps->transfer());
  EXPECT_FALSE(dumps->IsSendDumpsNext());
  EXPECT_EQ(testbed::ReadAll(Local("BIOS.flg")), "0");
  EXPECT_FALSE(fs::exists(Local("UEFI.flg")));
}

TEST_F(BootRecordDumpsTest, UefiDiskInLocalModeWritesPatchedDumpsOnceAndTheyAssembleIntoASoundImage) {
  ASSERT_NO_FATAL_FAILURE(Install("uefi"));
  // C: starts at 100 MiB. The head length, the seek and the joined image below all rest on this
  // number.
  ASSERT_EQ(info_->boot.offset, 100 * kMiB);
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*info_, L"Windows Server, 2022", false);
  ASSERT_TRUE(dumps.has_value());
  ASSERT_EQ(dumps->dumps().size(), 2u);
  const BootRecordDump& head = dumps->dumps()[0];
  const BootRecordDump& tail = dumps->dumps()[1];
  const std::string q = CBootRecordDumps::MakeQ(info_->boot.id);
  EXPECT_EQ(head.remoteName, q + "_GPTEFIDump.rbi");
  EXPECT_EQ(tail.remoteName, q + "_GPTBKPDump.rbi");
  EXPECT_EQ(head.sourceDevice, L"\\\\.\\PhysicalDrive0");
  // Size is what is copied from the disk and length is how long the file becomes: 1 MiB of data in
  // a file of 100 MiB, so that C: can follow directly at its own offset.
  EXPECT_EQ(std::make_tuple(head.sourceOffset, head.position, head.size, head.length),
            std::make_tuple(std::int64_t{0}, std::int64_t{0}, kMiB, 100 * kMiB));
  // The tail file stands for the 1 MiB that begins at 196 MiB, where the last partition ends. Just
  // the last 65536 bytes of it are copied, at position 1048576 - 65536 = 983040, which puts the
  // backup GPT at the very end of the file.
  EXPECT_EQ(std::make_tuple(tail.sourceOffset, tail.position, tail.size, tail.length),
            std::make_tuple(196 * kMiB, kMiB - 65536, std::int64_t{65536}, kMiB));
  EXPECT_EQ(dumps->tailLength(), kMiB);
  ASSERT_NE(dumps->patcher(), nullptr);
  EXPECT_EQ(testbed::ReadAll(Local("UEFI.flg")), "1");
  // The file sizes follow length, not size; a head file of 1 MiB would move C: to the wrong place
  // in the joined image.
  EXPECT_EQ(fs::file_size(Local("GPTEFIDump.rbi")), static_cast<std::uintmax_t>(100 * kMiB));
  EXPECT_EQ(fs::file_size(Local("GPTBKPDump.rbi")), static_cast<std::uintmax_t>(kMiB));
  EXPECT_EQ(log_.Count("Writing dump: "), 2u);

  // The partition text against sgdisk's view of the disk.
  const fs::path flat = root_.path() / "flat.img";
  // sgdisk needs one raw image, so disk 0 is written out flat first. The same image later supplies
  // the bytes of C:.
  testbed::FlattenDisk(root_.path(), 0, flat);
  const std::string text = testbed::ReadAll(Local(q + ".rmt"));
  EXPECT_EQ(text, dumps->GetPartitionText());
  std::istringstream lines(text);
  // Volume labels by partition slot. The second partition has no label, so its field in the line
  // is empty.
  const char* labels[] = {"SYSTEM", "", "Windows", "Data"};
  int slot = 0;
  for (std::string line; std::getline(lines, line);) {
    ++slot;
    // Must stop the test, since labels[slot - 1] would be read past its end on a fifth line.
    ASSERT_LE(slot, 4);
    const tools::SgdiskEntry e = tools::SgdiskInfo(flat, slot);
    const bool esp = slot == 1;
    std::ostringstream want;
    // The comma in the OS name becomes a blank, which leaves two blanks before 2022. Both sector
    // numbers from sgdisk are inclusive, hence the + 1 in the length.
    want << "Windows Server  2022,0," << e.firstSector * 512 << "," << (e.lastSector - e.firstSector + 1) * 512 << ","
         << (esp ? "True,True,EFI system partition" : "False,False," + e.name) << "," << labels[slot - 1] << ",512,"
         << 0x5E1F0D15u << ",GPT";
    EXPECT_EQ(line, want.str());
  }
  // The loop checks just the lines it finds, so this catches a text with too few of them.
  EXPECT_EQ(slot, 4);

  // Head dump + C: + tail dump: the disk the appliance builds.
  const fs::path image = root_.path() / "assembled.img";
  {
    // The streams live in this block so that they are flushed and closed before sgdisk and sfdisk
    // open the image. The parts add up to 100 + 64 + 1 = 165 MiB.
    std::ofstream out(image, std::ios::binary);
    std::ifstream in(flat, std::ios::binary);
    out << std::ifstream(Local("GPTEFIDump.rbi"), std::ios::binary).rdbuf();
    std::vector<char> c(64 * kMiB);
    in.seekg(100 * kMiB);
    in.read(c.data(), static_cast<std::streamsize>(c.size()));
    out.write(c.data(), static_cast<std::streamsize>(c.size()));
    out << std::ifstream(Local("GPTBKPDump.rbi"), std::ios::binary).rdbuf();
  }
  const std::string verify = tools::SgdiskVerify(image);
  EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
  const std::optional<tools::Table> table = tools::SfdiskTable(image);
  ASSERT_TRUE(table.has_value());
  // The disk has four partitions and the image three: D: lies outside the joined parts and its
  // entry was dropped from the patched table.
  EXPECT_EQ(table->entries.size(), 3u);

  // A second run finds the files of the right length and copies neither again (patching them in
  // place once more leaves their bytes as they were); the flag file is not rewritten.
  const std::string headBytes = testbed::ReadAll(Local("GPTEFIDump.rbi"));
  const std::string tailBytes = testbed::ReadAll(Local("GPTBKPDump.rbi"));
  const auto flagTime = fs::last_write_time(Local("UEFI.flg"));
  ASSERT_TRUE(CBootRecordDumps::Create(*info_, L"Windows", false).has_value());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, here 100
  // MiB each.
  EXPECT_TRUE(testbed::ReadAll(Local("GPTEFIDump.rbi")) == headBytes);
  EXPECT_TRUE(testbed::ReadAll(Local("GPTBKPDump.rbi")) == tailBytes);
  EXPECT_EQ(fs::last_write_time(Local("UEFI.flg")), flagTime);
  // The count runs from the start of the test, so 2 means that the second Create wrote nothing
  // new.
  EXPECT_EQ(log_.Count("Writing dump: "), 2u);
}

// The first Create runs in local mode to leave files behind for the direct runs to erase.
TEST_F(BootRecordDumpsTest, DirectModeErasesLocalDumpsAndSendsThemWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(Install("uefi"));
  ASSERT_TRUE(CBootRecordDumps::Create(*info_, L"Windows", false).has_value());
  ASSERT_TRUE(fs::exists(Local("GPTEFIDump.rbi")));
  // The cases run in this order on one machine and build on each other: the first erases the
  // files, the next two find none, the fourth writes them again and the fifth keeps them. The
  // value "false" keeps the dumps local even when canTransfer is true, "True" does not count as
  // "true" for SEND_DUMPS_NEXT, and without transfer nothing is sent whatever that setting says.
  const struct {
    const char* transferSetting;
    bool canTransfer;
    const char* sendNext;
    bool transfer, sendDumps;
  } cases[] = {
      {"", true, "true", true, true},         {"", true, "True", true, false},
      {"true", true, "false", true, false},   {"false", true, "true", false, false},
      {"", false, "true", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transferSetting) + "/" + c.sendNext);
    Config().SetValue("UEFI_TRANSFER_DUMPS", c.transferSetting);
    Config().SetValue("SEND_DUMPS_NEXT", c.sendNext);
    std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*info_, L"Windows", c.canTransfer);
    ASSERT_TRUE(dumps.has_value());
    EXPECT_EQ(dumps->transfer(), c.transfer);
    EXPECT_EQ(dumps->IsSendDumpsNext(), c.sendDumps);
    // Local files and direct transfer exclude each other, so both dump files exist exactly when
    // transfer is false.
    EXPECT_EQ(fs::exists(Local("GPTEFIDump.rbi")), !c.transfer);
    EXPECT_EQ(fs::exists(Local("GPTBKPDump.rbi")), !c.transfer);
    ASSERT_NE(dumps->patcher(), nullptr);
    // The patcher is there in both modes, so the CRC can be had even when no dump file was
    // written.
    EXPECT_EQ(dumps->GetGptArrayCrc(), dumps->patcher()->GetCrc());
  }
  EXPECT_EQ(log_.Count("Erasing Dumps...\r\n"), 1u);  // only the first direct run found files
}

// With the system partition on a disk of its own, the dumps describe that disk and C: has no part
// in the sizes. The kept partition is the ESP: 1 MiB of head, 40 MiB of ESP and 1 MiB of tail make
// 42 MiB.
TEST_F(BootRecordDumpsTest, SystemPartitionOnAnotherDiskIsSizedByItsLength) {
  ASSERT_NO_FATAL_FAILURE(Install("uefi-esp2"));
  ASSERT_EQ(info_->kind, disk_manager::InstallationInfo::kDifferentDisks);
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*info_, L"Windows", false);
  ASSERT_TRUE(dumps.has_value());
  ASSERT_EQ(dumps->dumps().size(), 2u);
  EXPECT_EQ(dumps->dumps()[0].length, kMiB);
  EXPECT_EQ(dumps->dumps()[0].sourceDevice, L"\\\\.\\PhysicalDrive1");
  ASSERT_NE(dumps->patcher(), nullptr);
  const std::vector<std::uint8_t> primary = dumps->patcher()->GetPrimaryImage();
  std::uint64_t alternate = 0;
  // The primary image starts with sector 0, so the GPT header is at byte 512, and the sector
  // number of the other header is at offset 32 in it. For 42 MiB that must be 86016 - 1 = 86015,
  // the last sector of the joined disk.
  std::memcpy(&alternate, primary.data() + 512 + 32, 8);
  EXPECT_EQ(alternate, static_cast<std::uint64_t>(42 * kMiB / 512 - 1));

  const fs::path flat = root_.path() / "flat1.img";
  testbed::FlattenDisk(root_.path(), 1, flat);
  const fs::path image = root_.path() / "assembled.img";
  {
    std::ofstream out(image, std::ios::binary);
    std::ifstream in(flat, std::ios::binary);
    out << std::ifstream(Local("GPTEFIDump.rbi"), std::ios::binary).rdbuf();
    std::vector<char> esp(40 * kMiB);
    // The ESP starts at 1 MiB, right where the head dump ends.
    in.seekg(kMiB);
    in.read(esp.data(), static_cast<std::streamsize>(esp.size()));
    out.write(esp.data(), static_cast<std::streamsize>(esp.size()));
    out << std::ifstream(Local("GPTBKPDump.rbi"), std::ios::binary).rdbuf();
  }
  const std::string verify = tools::SgdiskVerify(image);
  EXPECT_NE(verify.find("No problems found."), std::string::npos) << verify;
}

// ESP, an LDM metadata partition ending at 10 MiB, C: at 20 MiB, and D: (label "Da,ta") ending at the
// last usable sector, so 33 sectors of backup GPT follow it.
constexpr char kEdgeMachine[] = R"json({
  "disks": [
    { "size": "60MiB", "table": "gpt", "disk_id": "ED9E0D15-C0DE-4A11-9000-000000000001",
      "partitions": [
        { "start": "1MiB", "size": "8MiB", "type": "esp", "uuid": "ED9E0D15-C0DE-4A11-9001-000000000001",
          "name": "EFI system partition", "attrs": "0x8000000000000000",
          "volume": { "fs": "fat32", "label": "SYSTEM", "cluster_size": 512 } },
        { "start": "9MiB", "size": "1MiB", "type": "ldm-metadata", "uuid": "ED9E0D15-C0DE-4A11-9001-000000000002",
          "name": "LDM metadata partition" },
        { "start": "20MiB", "size": "20MiB", "type": "basic", "uuid": "ED9E0D15-C0DE-4A11-9001-000000000003",
          "name": "Basic data partition",
          "volume": { "label": "Windows", "mounts": ["C:\\"],
                      "files": [ { "path": "Windows\\win.ini", "text": "; for 16-bit app support\r\n" } ] } },
        { "start": "40MiB", "size": "20954624", "type": "basic", "uuid": "ED9E0D15-C0DE-4A11-9001-000000000004",
          "name": "Basic, data (D)",
          "volume": { "label": "Da,ta", "mounts": ["D:\\"] } } ] }
  ],
  "profile": {"firmware": "uefi", "registry": {"both": {"SYSTEM\\CurrentControlSet\\Control\\hivelist": {"\\REGISTRY\\MACHINE\\BCD00000000": "\\Device\\HarddiskVolume1\\Boot\\BCD"}}}}
})json";

// Covers both ends of the size rules: a head that must copy more than 1 MiB, and a gap behind the
// last partition that is smaller than the usual 65536 bytes of tail.
TEST_F(BootRecordDumpsTest, LdmMetadataWidensTheHeadAndASmallGapIsCapturedWhole) {
  const fs::path description = root_.path() / "edge.json";
  testbed::WriteAll(description, kEdgeMachine);
  testbed::BuildMachine(description, root_.path());
  // The registry comes from the profile that BuildMachine has just written, and it must be filled
  // before GetInstallationInfo reads the machine.
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  info_ = disk_manager::GetInstallationInfo(true);
  ASSERT_TRUE(info_.has_value()) << log_.Text();
  std::optional<CBootRecordDumps> dumps = CBootRecordDumps::Create(*info_, L"Windows", false);
  ASSERT_TRUE(dumps.has_value());
  ASSERT_EQ(dumps->dumps().size(), 2u);
  const BootRecordDump& head = dumps->dumps()[0];
  const BootRecordDump& tail = dumps->dumps()[1];
  // The LDM metadata ends at 9 + 1 = 10 MiB, so that much is copied, while the file still reaches
  // up to C: at 20 MiB.
  EXPECT_EQ(std::make_pair(head.size, head.length), std::make_pair(10 * kMiB, 20 * kMiB));
  EXPECT_EQ(log_.Count("LDM volume was detected"), 1u);
  // D: ends at 41943040 + 20954624 = 62897664, which leaves 16896 bytes (33 sectors) of the 60 MiB
  // disk. The whole gap is copied, so the position is 0 and size equals length.
  EXPECT_EQ(std::make_tuple(tail.sourceOffset, tail.position, tail.size, tail.length),
            std::make_tuple(60 * kMiB - 16896, std::int64_t{0}, std::int64_t{16896}, std::int64_t{16896}));
  EXPECT_EQ(fs::file_size(Local("GPTBKPDump.rbi")), 16896u);

  // The label's comma became a blank; the name keeps only letters, digits and blanks.
  std::istringstream lines(dumps->GetPartitionText());
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_EQ(all.size(), 4u);
  // The number before GPT is the first group of the disk's GUID, printed in decimal.
  EXPECT_EQ(all[3], "Windows,0," + std::to_string(40 * kMiB) + ",20954624,False,False,Basic data D,Da ta,512," +
                        std::to_string(0xED9E0D15u) + ",GPT");
}

// The OS name is the system's text: its line ends, like its commas, become blanks, so each
// partition stays one line of its fields.
TEST(BootRecordPartitionText, TheOsNameStaysOneField) {
  // A drive layout made by hand: a 48-byte head and one partition record of 144 bytes. The
  // record's start is a little-endian number at its offset 8, so 16 in its third byte gives 16 *
  // 65536 = 1048576.
  std::vector<std::uint8_t> layout(48 + 144, 0);
  layout[0] = 1;            // GPT
  layout[4] = 1;            // one entry
  layout[48 + 8 + 2] = 16;  // at 1 MiB
  // The line end after Windows is two characters and becomes two blanks; so do the comma and line
  // end after Server. The only newline left is the one that closes the partition's line.
  const std::string text = CBootRecordDumps::MakePartitionText(layout, L"Windows\r\nServer,\n2022", 0, -1, 512);
  EXPECT_EQ(text, "Windows  Server  2022,0,1048576,0,False,False,,,512,0,GPT\n");
}

}  // namespace
