/*
 * Checks the record that ReadOsDiskMbr returns for the MBR of the Windows disk, which holds an
 * unchanged copy and a patched one. The fixture writes a 16 MiB image with four partition entries
 * and recognisable filler, and offers it through the profile as one healthy and two faulty disks.
 * Its tests compare the record with slices of that same image, or the log with the expected error.
 * The last test uses a ready machine instead, for an offset that needs more than 32 bits.
 */
#include "agent/disks/os_disk_mbr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "agent/disks/boot_records.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/profile/profile.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

void PutEntry(std::string& image, int slot, std::uint8_t status, std::uint8_t type, std::uint32_t first,
              std::uint32_t count) {
  char* entry = &image[446 + slot * 16];
  entry[0] = static_cast<char>(status);
  entry[4] = static_cast<char>(type);
  std::memcpy(entry + 8, &first, 4);
  std::memcpy(entry + 12, &count, 4);
  image[510] = '\x55';
  image[511] = '\xAA';
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class OsDiskMbrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(16 * kMiB, '\0');
    std::memset(&image_[0], 0xCC, 440);
    PutEntry(image_, 0, 0x80, 0x07, 2048, 2048);   // active system partition
    PutEntry(image_, 1, 0x00, 0x07, 4096, 8192);   // Windows
    PutEntry(image_, 2, 0x00, 0x27, 12288, 2048);  // recovery
    PutEntry(image_, 3, 0x00, 0xDE, 14336, 2048);  // vendor utility
    // A filler other than the 0xCC of sector 0 shows which sector the code was taken from.
    std::memset(&image_[6 * 512], 0xAB, 512);
    testbed::WriteAll(root_.path() / "os.img", image_);
    ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"volumes": [], "disks": [
        {"number": 0, "image": "os.img"},
        {"number": 1, "image": "os.img", "faults": {"open": 5}},
        {"number": 2, "image": "os.img", "faults": {"bad_ranges": [{"offset": 0, "length": 512, "error": 23}]}}]}})"),
              0u);
  }
  std::string Entries(const std::vector<std::uint8_t>& record) { return Text(record).substr(446, 64); }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::string image_;
};

TEST_F(OsDiskMbrTest, BootSectorSettingTakesThatSectorsCode) {
  std::ofstream(log_.folder() / "rezeze.cfg") << "BOOT_SECTOR=6\n";
  const auto mbr = disk_manager::ReadOsDiskMbr(0, 4096 * 512, true);
  ASSERT_TRUE(mbr);
  EXPECT_TRUE(mbr->takenElsewhere);
  EXPECT_EQ(Text(mbr->unchanged), image_.substr(0, 512));
  // Only the first 440 bytes come from sector 6; the remaining 72, with the partition table and
  // signature, stay the disk's own.
  EXPECT_EQ(Text(mbr->patched), image_.substr(6 * 512, 440) + image_.substr(440, 72));
}

TEST_F(OsDiskMbrTest, EntriesKeptForBootingWindowsAlone) {
  const auto mbr = disk_manager::ReadOsDiskMbr(0, 4096 * 512, false);
  ASSERT_TRUE(mbr);
  EXPECT_FALSE(mbr->takenElsewhere);  // no standard code anywhere: the disk's own stays
  EXPECT_EQ(Text(mbr->patched).substr(0, 440), image_.substr(0, 440));
  // Slot 2, the 0x27 entry at bytes 478 to 493, is blanked; the active, Windows and 0xDE entries
  // stay.
  EXPECT_EQ(Entries(mbr->patched), image_.substr(446, 32) + std::string(16, '\0') + image_.substr(494, 16));

  const auto gpt = disk_manager::ReadOsDiskMbr(0, 4096 * 512, true);
  ASSERT_TRUE(gpt);
  EXPECT_EQ(Entries(gpt->patched), image_.substr(446, 64));
}

TEST_F(OsDiskMbrTest, OpenAndReadFailures) {
  EXPECT_FALSE(disk_manager::ReadOsDiskMbr(1, 0, false));
  EXPECT_EQ(log_.Count("Unable to open OS disk for reading MBR: (0x00000005)"), 1u);
  EXPECT_FALSE(disk_manager::ReadOsDiskMbr(2, 0, false));
  // The logged code is 30, not the 23 injected through the profile.
  EXPECT_EQ(log_.Count("Error Reading MBR: (0x0000001e)"), 1u);
}

TEST(OsDiskMbrBig, WindowsPartitionBeyond4GiBKeepsItsEntry) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  testbed::InstallReadyMachine("big", root.path());
  // 5121 MiB is above 4 GiB; cut to 32 bits it would become 1025 MiB and no longer point at the
  // Windows partition.
  const auto mbr = disk_manager::ReadOsDiskMbr(0, 5121 * kMiB, false);
  ASSERT_TRUE(mbr);
  const std::string entries = Text(mbr->patched).substr(446, 64);
  EXPECT_EQ(entries, Text(mbr->unchanged).substr(446, 64));
  // Guards the comparison above, which two blank entries would pass as well.
  EXPECT_NE(entries.substr(16, 16), std::string(16, '\0'));
}

}  // namespace
