/*
 * Runs the disk description against small prepared machines and compares the resulting file
 * entries, extent lists and log lines with known layouts. A test sets up a temporary machine root
 * and a log capture, installs a named machine, obtains or hand-builds an InstallationInfo, and
 * only then fills the manager, since the description reads the installed machine's disks. Several
 * expected ranges are read from the partition tables with separate tools, so they do not rest on
 * the code under test. The naming and backup list checks need no machine at all.
 */
#include "agent/disk_upload/disk_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>

#include "common/config/config_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

namespace tools = testbed::disk_tools;
constexpr std::int64_t kMiB = 1 << 20;

TEST(DiskMetadataNames, VolumeFileNamesAndTheBackupListRule) {
  testbed::LogCapture log;
  disk_manager::InstallationInfo info;
  // The boot id reaches only MakeBootFileName: ab-cd becomes ab_cd between the system id and the
  // given text.
  info.boot.id = "\\\\?\\Volume{ab-cd}";
  disk_manager::DiskManager manager("SYS", info);
  EXPECT_EQ(manager.MakeVolumeFileName("\\\\?\\Volume{1a2b-3c}"), "SYS_1a2b_3c");
  // An id without braces is taken whole and gives the same name as the braced one.
  EXPECT_EQ(manager.MakeVolumeFileName("1a2b-3c"), "SYS_1a2b_3c");
  EXPECT_EQ(manager.MakeFileName("PhysicalDrive0"), "SYS_PhysicalDrive0");
  EXPECT_EQ(manager.MakeBootFileName("MBRBackup.bin"), "SYS_ab_cd_MBRBackup.bin");

  // The rule is a substring search, not a drive letter comparison: "d" becomes D and also marks
  // C:\Data\. Only the setting is upper-cased, so "c:" does not find the lower-case c:\mnt\x\. In
  // "e:;f:" the second piece matches F:\. An empty setting marks a volume that has a mount path,
  // but not an empty list.
  const struct {
    const char* setting;
    std::vector<std::string> mounts;
    bool marked;
  } cases[] = {
      {"d", {"D:\\"}, true},      {"d", {"C:\\Data\\"}, true}, {"c:", {"c:\\mnt\\x\\"}, false},
      {"", {"E:\\"}, true},       {"", {}, false},             {"e:;f:", {"F:\\"}, true},
      {"e:, g", {"H:\\"}, false},
  };
  for (const auto& c : cases) {
    // The rule reads the setting from this shared config instance, so each row must store its own
    // before the call.
    CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("BACKUP_VOLUMES", c.setting);
    EXPECT_EQ(disk_manager::IsVolumeInBackupList(c.mounts), c.marked) << c.setting;
  }
  EXPECT_EQ(disk_manager::CheckNonNegative("size for x", -5, 512), 512);
  EXPECT_EQ(log.Count("Negative value for size for x."), 1u);
}

TEST(DiskMetadataTest, GptSystemDiskFilesAgreeWithTheTable) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  discovery_test::InstallMachine("uefi", root);
  const std::filesystem::path flat = root.path() / "flat.img";
  // The flat image of disk 0 lets sgdisk read the partition table on its own, for the expected
  // values below.
  testbed::FlattenDisk(root.path(), 0, flat);
  const std::optional<disk_manager::InstallationInfo> info = disk_manager::GetInstallationInfo(true);
  ASSERT_TRUE(info.has_value()) << log.Text();
  disk_manager::DiskManager manager("SYS", *info);
  volume_loader::PrepareDiskMetadata(manager, true, {});
  ASSERT_EQ(manager.metadata().size(), 1u);
  const rezeze::DiskMetadata& disk = manager.metadata()[0];
  EXPECT_EQ(disk.name, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(disk.index, 0);
  EXPECT_EQ(disk.sectorSize, 512);
  EXPECT_EQ(static_cast<int>(disk.style), 1);
  EXPECT_TRUE(disk.isSystem);
  EXPECT_EQ(disk.version, 1);
  std::map<std::int64_t, const rezeze::VolumeFile*> byOffset;
  std::vector<std::string> names;
  for (const rezeze::VolumeFile& f : disk.files) names.push_back(f.name);
  // The order matters to the indexes below: two partition table backups, three volumes, then the
  // head and tail dumps.
  ASSERT_EQ(disk.files.size(), 7u) << ::testing::PrintToString(names);
  const std::string boot = manager.MakeVolumeFileName(info->boot.id);
  EXPECT_EQ(disk.files[0].name, boot + "_GPTEFIBackup.bin");
  // The primary GPT starts at sector 1: one header sector and 16384 bytes of entries (128 entries
  // of 128 bytes), 16896 bytes in all.
  EXPECT_EQ(std::make_pair(disk.files[0].offset, disk.files[0].size), std::make_pair(std::int64_t{512}, std::int64_t{512 + 16384}));
  // The backup GPT fills the last 33 sectors, 32 of entries and one header, and ends at 197 MiB,
  // the end of the disk.
  EXPECT_EQ(disk.files[1].name, boot + "_GPTBKPBackup.bin");
  EXPECT_EQ(std::make_pair(disk.files[1].offset, disk.files[1].size),
            std::make_pair(197 * kMiB - 33 * 512, std::int64_t{33 * 512}));
  std::vector<std::pair<std::int64_t, std::int64_t>> volumes, expected;
  for (int i = 2; i < 5; ++i) volumes.emplace_back(disk.files[i].offset, disk.files[i].size);
  // Both lists are sorted by offset, so the order in which the volumes were found does not matter.
  std::sort(volumes.begin(), volumes.end());
  for (int slot : {1, 3, 4}) {
    const tools::SgdiskEntry e = tools::SgdiskInfo(flat, slot);
    // sgdisk's last sector is inclusive, hence the + 1: sectors 2048 to 4095 give offset 1 MiB and
    // size 1 MiB.
    expected.emplace_back(e.firstSector * 512, (e.lastSector - e.firstSector + 1) * 512);
  }
  EXPECT_EQ(volumes, expected);
  const rezeze::VolumeFile& head = disk.files[5];
  EXPECT_EQ(head.name, "SYS_GPTEFIDump.rbi");
  EXPECT_EQ(std::make_pair(head.offset, head.size), std::make_pair(std::int64_t{0}, 100 * kMiB));
  EXPECT_EQ(static_cast<int>(head.type), 2);
  // The dump covers the first 100 MiB of the disk, and the system range marks the 40 MiB partition
  // at 1 MiB inside it.
  EXPECT_EQ(std::make_pair(head.systemOffset, head.systemSize), std::make_pair(kMiB, 40 * kMiB));
  const rezeze::VolumeFile& tail = disk.files[6];
  EXPECT_EQ(tail.name, "SYS_GPTBKPDump.rbi");
  // The tail runs from 196 MiB to the disk's end at 197 MiB, so it takes in the backup GPT checked
  // above.
  EXPECT_EQ(std::make_pair(tail.offset, tail.size), std::make_pair(196 * kMiB, kMiB));

  ASSERT_EQ(manager.extents().size(), 1u);
  bool image = false, orig = false;
  // The flags gather over the whole list, so the two names may come in any order and more than
  // once.
  for (const disk_manager::RemoteExtent& e : manager.extents()[0]) {
    image |= e.name == "SYS_PhysicalDrive0";
    orig |= e.name == "SYS_PhysicalDrive0.orig";
  }
  EXPECT_TRUE(image && orig);
  EXPECT_EQ(log.Count("Transmit extents: Transmit{RemoteExtent(Here(skip="), 1u);
}

TEST(DiskMetadataTest, BiosSystemDiskSeeksToTheBootVolumeAndADiskWithoutVolumesIsSkipped) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  discovery_test::InstallMachine("raw", root);
  // The active partition is the boot volume: its seek comes from the MBR's boot offset.
  std::optional<disk_manager::InstallationInfo> info(std::in_place);
  // Built by hand instead of discovered: the boot id goes into the MBR backup's name, and the
  // system range covers the active partition exactly, from 1 MiB for 31 MiB.
  info->boot.id = "\\\\?\\Volume{b007-0001}";
  info->system.offset = kMiB;
  info->system.length = 31 * kMiB;
  disk_manager::DiskManager manager("SYS", *info);
  volume_loader::PrepareDiskMetadata(manager, false, {});
  ASSERT_EQ(manager.metadata().size(), 1u);
  const rezeze::DiskMetadata& disk = manager.metadata()[0];
  EXPECT_EQ(static_cast<int>(disk.style), 0);
  ASSERT_EQ(disk.files.size(), 2u);
  EXPECT_EQ(disk.files[0].name, manager.MakeVolumeFileName(info->boot.id) + "_MBRBackup.bin");
  // The MBR is the first sector alone, so this backup is 512 bytes at offset 0.
  EXPECT_EQ(std::make_pair(disk.files[0].offset, disk.files[0].size), std::make_pair(std::int64_t{0}, std::int64_t{512}));
  EXPECT_EQ(static_cast<int>(disk.files[1].type), 2);  // inside the system partition
  EXPECT_EQ(disk.files[1].file_system_type, "NTFS");
  EXPECT_EQ(std::make_tuple(disk.files[1].offset, disk.files[1].size, disk.files[1].seek),
            std::make_tuple(kMiB, 31 * kMiB, kMiB));
  EXPECT_EQ(disk.files[1].mountPointNames, std::vector<std::string>{"C:\\"});
  EXPECT_EQ(log.Count("Disk \\\\.\\PhysicalDrive1 skipped, because no volumes were included into backup."), 1u)
      << log.Text();
  // A skipped disk leaves no extent list either, so metadata and extents keep the same length.
  EXPECT_EQ(manager.extents().size(), 1u);
}

TEST(DiskMetadataTest, SpannedVolumeKeepsBothDisksWithTheirOwnExtents) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  discovery_test::InstallMachine("spanned", root);
  disk_manager::InstallationInfo info;  // boot and system elsewhere: both disks face the skip rule
  // The machine has no disk 7, so neither of its disks is kept for being the boot or system disk.
  info.boot.diskNumber = info.system.diskNumber = 7;
  disk_manager::DiskManager manager("SYS", info);
  rezeze::ExcludedVolume excluded;
  // The id differs from the one in the expected file names only in letter case, and both disks are
  // still expected.
  excluded.uuid = "\\\\?\\Volume{5BA00D15-C0DE-4A11-9100-000000000001}";
  excluded.reason = rezeze::ExclusionReason::Incompatible;
  volume_loader::PrepareDiskMetadata(manager, false, {excluded});
  ASSERT_EQ(manager.metadata().size(), 2u) << log.Text();
  for (int n = 0; n < 2; ++n) {
    const rezeze::DiskMetadata& disk = manager.metadata()[n];
    ASSERT_EQ(disk.files.size(), 1u) << n;
    // Both disks name the same file, as they hold parts of one volume; order and size tell the
    // parts apart: 24 MiB on disk 0, then 16 MiB on disk 1.
    EXPECT_EQ(disk.files[0].name, "SYS_5ba00d15_c0de_4a11_9100_000000000001");
    EXPECT_EQ(disk.files[0].offset, 2 * kMiB);
    EXPECT_EQ(disk.files[0].size, (n == 0 ? 24 : 16) * kMiB);
    EXPECT_EQ(disk.files[0].order, n);
    EXPECT_EQ(static_cast<int>(disk.files[0].style), 11);
    EXPECT_FALSE(disk.isSystem);
  }
}

}  // namespace

// The UEFI machine whose ESP lies alone on disk 1, without a volume: that GPT system disk gets its
// table backups, an all-empty entry in place of the head dump (the boot volume is on disk 0), the
// tail dump and the system partition's own file; disk 0 only its volumes' files.
TEST(DiskMetadataTest, SystemPartitionAloneOnItsDiskGetsAnEmptyHeadEntryAndAFileOfItsOwn) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  discovery_test::InstallMachine("uefi-esp2", root);
  const std::optional<disk_manager::InstallationInfo> info = disk_manager::GetInstallationInfo(true);
  ASSERT_TRUE(info.has_value()) << log.Text();
  // Checks that the prepared machine really gives the case under test; otherwise the entries
  // expected below would not apply.
  ASSERT_TRUE(info->systemOnGpt && info->systemHasNoVolume);
  disk_manager::DiskManager manager("SYS", *info);
  volume_loader::PrepareDiskMetadata(manager, false, {});
  ASSERT_EQ(manager.metadata().size(), 2u) << log.Text();

  const rezeze::DiskMetadata& data = manager.metadata()[0];
  EXPECT_FALSE(data.isSystem);
  EXPECT_EQ(static_cast<int>(data.style), 1);
  ASSERT_EQ(data.files.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The two files stand for partitions 2 and 3 of disk 0, in that order, hence i + 2.
    const auto [offset, length] = discovery_test::PartitionBytes(root, 0, i + 2);
    EXPECT_EQ(std::make_tuple(data.files[i].offset, data.files[i].size, data.files[i].seek, static_cast<int>(data.files[i].type)),
              std::make_tuple(offset, length, std::int64_t{0}, 0))
        << i;
  }
  EXPECT_EQ(data.files[0].mountPointNames, std::vector<std::string>{"C:\\"});

  const rezeze::DiskMetadata& system = manager.metadata()[1];
  EXPECT_TRUE(system.isSystem);
  ASSERT_EQ(system.files.size(), 5u);
  const std::string boot = manager.MakeVolumeFileName(info->boot.id);
  EXPECT_EQ(system.files[0].name, boot + "_GPTEFIBackup.bin");
  EXPECT_EQ(system.files[1].name, boot + "_GPTBKPBackup.bin");
  EXPECT_EQ(system.files[2], rezeze::VolumeFile());  // no boot volume on this disk: the empty head entry
  EXPECT_EQ(system.files[3].name, "SYS_GPTBKPDump.rbi");
  const auto [espOffset, espLength] = discovery_test::PartitionBytes(root, 1, 1);
  // The tail starts where the system partition ends and runs to the disk's end at 42 MiB. With a
  // partition at 1 MiB of 40 MiB, say, it would start at 41 MiB and be 1 MiB long.
  EXPECT_EQ(std::make_pair(system.files[3].offset, system.files[3].size),
            std::make_pair(espOffset + espLength, 42 * kMiB - espOffset - espLength));
  const rezeze::VolumeFile& esp = system.files[4];
  // Named after the system partition's id, while the table backups on the same disk carry the boot
  // volume's.
  EXPECT_EQ(esp.name, manager.MakeVolumeFileName(info->system.id));
  // The file is the system partition itself, so its own range and its system range are equal,
  // unlike a head dump that holds the partition within a larger range.
  EXPECT_EQ(std::make_tuple(esp.offset, esp.size, static_cast<int>(esp.type), esp.systemOffset, esp.systemSize),
            std::make_tuple(espOffset, espLength, 2, espOffset, espLength));
  EXPECT_EQ(esp.file_system_type, "FAT32");
  EXPECT_EQ(esp.label, "SYSTEM");
}

// The machine of a BIOS system disk and a RAW disk, described as if its boot volume and system
// partition lay elsewhere: the MBR disk is then a data disk (volume files, seek 0) or skipped when its
// only volume is excluded for a reason other than System; the RAW disk gets its line and no file, and
// is kept only as the boot disk.
TEST(DiskMetadataTest, DataDisksRawDisksAndTheSkipRule) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  discovery_test::InstallMachine("raw", root);
  // The volume's key is taken from the mapper, so that the exclusion below names the id the
  // description will meet.
  const disk_manager::VolumeLayoutMap layouts = disk_manager::VolumeMapper("SYS").GetLayoutsOnDisk(0);
  ASSERT_EQ(layouts.size(), 1u);
  const std::string cKey = layouts.begin()->first;
  const auto [cOffset, cLength] = discovery_test::PartitionBytes(root, 0, 1);
  rezeze::ExcludedVolume excluded;
  excluded.uuid = cKey;
  // In the first row disk 0 stays for its volume and disk 1 for being the boot disk. In the others
  // no disk is the boot disk, so disk 1 drops out, and disk 0 depends on the reason for excluding
  // its only volume: Incompatible drops it, System keeps it.
  const struct {
    const char* name;
    std::uint32_t bootDisk;
    std::optional<rezeze::ExclusionReason::type> cExcluded;
    std::vector<int> disks;  // the disks described
  } rows[] = {
      {"boot volume on the RAW disk", 1, std::nullopt, {0, 1}},
      {"C: excluded", 7, rezeze::ExclusionReason::Incompatible, {}},
      {"C: excluded as the system", 7, rezeze::ExclusionReason::System, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one log capture, so the counts must start afresh with each row.
    const discovery_test::LogSince since(log);
    disk_manager::InstallationInfo info;
    info.boot.diskNumber = row.bootDisk;
    // The system disk lies outside the machine in each row, so isSystem is false even for the disk
    // that holds the boot volume.
    info.system.diskNumber = 7;
    disk_manager::DiskManager manager("SYS", info);
    std::vector<rezeze::ExcludedVolume> list;
    if (row.cExcluded) {
      excluded.reason = *row.cExcluded;
      list.push_back(excluded);
    }
    volume_loader::PrepareDiskMetadata(manager, false, list);
    std::vector<int> disks;
    for (const rezeze::DiskMetadata& d : manager.metadata()) disks.push_back(d.index);
    EXPECT_EQ(disks, row.disks);
    EXPECT_EQ(manager.extents().size(), row.disks.size());
    for (const rezeze::DiskMetadata& d : manager.metadata()) {
      EXPECT_FALSE(d.isSystem);
      if (d.index == 0) {
        EXPECT_EQ(static_cast<int>(d.style), 0);
        ASSERT_EQ(d.files.size(), 1u);
        EXPECT_EQ(d.files[0].name, manager.MakeVolumeFileName(cKey));
        EXPECT_EQ(std::make_tuple(d.files[0].offset, d.files[0].size, d.files[0].seek, static_cast<int>(d.files[0].type)),
                  std::make_tuple(cOffset, cLength, std::int64_t{0}, 0));
      } else {
        // Style 2 goes with the RAW disk here; the MBR disk has 0, and the GPT disks in the tests
        // above have 1.
        EXPECT_EQ(static_cast<int>(d.style), 2);
        EXPECT_TRUE(d.files.empty());
      }
    }
    // Disk 1 gives exactly one of two lines in each row: the RAW line when it is kept as the boot
    // disk, the skip line otherwise.
    const bool rawKept = row.bootDisk == 1;
    EXPECT_EQ(since.Count("Disk \\\\.\\PhysicalDrive1 has RAW partition style, sending only volume data."), rawKept ? 1u : 0u);
    EXPECT_EQ(since.Count("Disk \\\\.\\PhysicalDrive1 skipped"), rawKept ? 0u : 1u);
    EXPECT_EQ(since.Count("Disk \\\\.\\PhysicalDrive0 skipped"), row.disks.empty() ? 1u : 0u);
  }
}
