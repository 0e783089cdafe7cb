#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "agent/disks/boot_records.h"
#include "agent/platform/platform_info.h"
#include "agent/volume_model/volume_records.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

TEST(SupportedFileSystems, OrderAndChecks) {
  auto table = MakeSupportedFileSystemTable();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].first, "ntfs");
  EXPECT_EQ(table[1].first, "refs");
  EXPECT_EQ(table[2].first, "fat");
  EXPECT_EQ(table[3].first, "exfat");
  EXPECT_TRUE(table[0].second("NTFS"));
  EXPECT_TRUE(table[2].second("FAT32"));
  EXPECT_TRUE(table[2].second("exFAT"));
  EXPECT_TRUE(table[3].second("exFAT"));
  EXPECT_FALSE(table[3].second("FAT32"));
  EXPECT_FALSE(table[2].second("fat64"));
}

// A machine whose version query fails has no identity; its version code reads as 13.
TEST(PlatformInfoTest, NoOsIdentityGivesVersionCode13) {
  testbed::LogCapture log;
  ASSERT_EQ(winsim::profile::Replace(R"({"os": {"fails": true}})"), 0u);
  const CPlatformInfo& platform = CPlatformInfo::GetInstance();
  EXPECT_FALSE(platform.GetOsVersion().has_value());
  EXPECT_EQ(platform.GetOsVersionCode(), 13);
}

TEST(VolumeRecordHelpers, TrailingBackslashes) {
  VolumeEx v;
  volume_ex::SetUuid(v, "\\\\?\\Volume{1}\\");
  EXPECT_EQ(v.volume.uuid, "\\\\?\\Volume{1}");
  volume_ex::SetUuid(v, "\\\\?\\Volume{1}");
  EXPECT_EQ(v.volume.uuid, "\\\\?\\Volume{1}");
  EXPECT_EQ(RemoveTrailingBackslash(L"C:\\\\"), L"C:\\");
}

// A 4 MiB GPT disk image made by sfdisk; false when sfdisk fails.
bool MakeGptImage(const std::filesystem::path& gpt) {
  std::filesystem::resize_file((std::ofstream(gpt), gpt), 4 * 1024 * 1024);
  const std::string cmd = "printf 'label: gpt\\nstart=2048, size=4096, type=L\\n' | sfdisk -q " + gpt.string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The short form's GPT image: its protective MBR is patched like any OS disk's.
TEST(BootRecords, ShortFormGptImageGivesItsPatchedProtectiveMbr) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  if (!MakeGptImage(root.path() / "gpt.img")) GTEST_SKIP() << "sfdisk is not available";

  ASSERT_EQ(winsim::profile::Replace(R"({"boot_disk": {"image": "gpt.img"}})"), 0u);
  auto mbr = disk_manager::ReadOsDiskMbr(0, 0, false);
  ASSERT_TRUE(mbr);
  EXPECT_EQ(mbr->patched.size(), 512u);
  // The protective entry (type 0xEE at LBA 1) is neither the boot partition nor active: cleared.
  EXPECT_EQ(mbr->patched[446 + 4], 0);
  EXPECT_EQ(mbr->patched[510], 0x55);
  EXPECT_EQ(mbr->patched[511], 0xAA);
}

TEST(BootRecords, UnopenableAndUnreadableDisks) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  ASSERT_EQ(winsim::profile::Replace(R"({"boot_disk": {"unavailable": true}})"), 0u);
  EXPECT_FALSE(disk_manager::ReadOsDiskMbr(0, 0, false));
  EXPECT_NE(log.Text().find("Unable to open OS disk for reading MBR"), std::string::npos);
  ASSERT_EQ(winsim::profile::Replace(R"({"boot_disk": {"unreadable": true}})"), 0u);
  EXPECT_FALSE(disk_manager::ReadOsDiskMbr(0, 0, false));
  EXPECT_NE(log.Text().find("Error Reading MBR"), std::string::npos);
}

}  // namespace

// With a storage section the boot disk is the machine's disk of that number, read as a device.
TEST(BootRecords, TheStorageSectionsDiskWhenThereIsOne) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  if (!MakeGptImage(root.path() / "gpt.img")) GTEST_SKIP() << "sfdisk is not available";
  ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"disks": [{"number": 1, "image": "gpt.img"}], "volumes": []},
                                         "boot_disk": {"unavailable": true}})"), 0u);
  auto mbr = disk_manager::ReadOsDiskMbr(1, 0, false);
  ASSERT_TRUE(mbr);
  EXPECT_EQ(mbr->patched.size(), 512u);
  EXPECT_EQ(mbr->patched[510], 0x55);
  EXPECT_FALSE(disk_manager::ReadOsDiskMbr(0, 0, false));
  EXPECT_NE(log.Text().find("Unable to open OS disk for reading MBR"), std::string::npos);
}
