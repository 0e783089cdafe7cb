// The installation record over built machines; offsets, lengths and GUIDs come from sfdisk and
// sgdisk, the volume names from the machine's own mount-point lookup.
#include "agent/disks/installation_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agent/platform/platform_info.h"
#include "common/text/text_convert.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "winsim/storage/volume_queries.h"

namespace {

using disk_manager::InstallationInfo;
using namespace discovery_test;

// Returns the name of the volume mounted at `mount` without its last character, the backslash that
// the Windows call puts at the end, so that it compares equal to the record's ids. A failed lookup
// is reported but does not stop the test; on an empty name size() - 1 wraps to the largest value
// and substr gives an empty string instead of throwing.
std::string VolumeOf(const wchar_t* mount) {
  std::wstring name;
  EXPECT_EQ(winsim::GetVolumeNameForVolumeMountPointW(mount, &name), 0u) << WideToUtf8(mount);
  return WideToUtf8(name.substr(0, name.size() - 1));
}

// "\\?\Volume{...}" of a GUID whose 16 bytes are `offset` and `length`, little-endian.
std::string OffsetLengthId(std::uint64_t offset, std::uint64_t length) {
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(offset >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  char text[64];
  // The first three groups print their bytes reversed and the last two in memory order, as in a
  // GUID's usual text form. An offset of 1 MiB (0x100000) sets b[2] to 0x10 and starts the id with
  // 00100000-0000-0000; a length of 0x10000000 sets b[11] and ends it with 0000-001000000000.
  std::snprintf(text, sizeof text, "\\\\?\\Volume{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// What one built machine must yield. Offsets and lengths are not written here: the disk and slot
// numbers are used to ask the disk tools for them.
struct Row {
  const char* machine;
  std::int32_t kind;
  bool systemAfterBoot, systemOnGpt, systemHasNoVolume;
  int bootDisk, bootSlot;      // the tools' disk and partition numbers
  int systemDisk, systemSlot;
  const char* systemMount;     // the system partition's id through this mount's volume; null: see below
  const char* warning;         // a WARN line the record must log, or null
};

TEST(InstallationInfoTest, KindsAndLocationsOverBuiltMachines) {
  testbed::LogCapture capture;
  const Row rows[] = {
      {"bios1", InstallationInfo::kSamePartition, false, false, false, 0, 1, 0, 1, "C:\\", nullptr},
      {"bios2", InstallationInfo::kSameDisk, false, false, false, 0, 2, 0, 1, nullptr, nullptr},
      {"bios-system-after", InstallationInfo::kSameDisk, true, false, false, 0, 1, 0, 2, nullptr, nullptr},
      {"uefi", InstallationInfo::kSameDisk, false, true, false, 0, 3, 0, 1, nullptr, nullptr},
      {"uefi-esp2", InstallationInfo::kDifferentDisks, false, true, true, 0, 2, 1, 1, nullptr, nullptr},
      {"uefi-mbr-esp2", InstallationInfo::kDifferentDisks, false, false, true, 0, 1, 1, 1, nullptr,
       "Unexpected generate id for not found system volume"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.machine);
    testbed::TempMachineRoot root;
    // One capture lives through the whole table, while the counts below are per row. Without this
    // starting point the missing-volume line, expected once for uefi-esp2 and once for
    // uefi-mbr-esp2, would count 2 on the second of them.
    const LogSince log(capture);
    InstallMachine(row.machine, root);
    const bool isUefi = CPlatformInfo::ProbeNow().isUefi();
    std::optional<InstallationInfo> info = disk_manager::GetInstallationInfo(isUefi);
    // Leaves the whole test, not just this row, because the checks below dereference the record.
    ASSERT_TRUE(info) << log.Text();
    EXPECT_EQ(info->kind, row.kind);
    EXPECT_EQ(info->systemAfterBoot, row.systemAfterBoot);
    EXPECT_EQ(info->systemOnGpt, row.systemOnGpt);
    EXPECT_EQ(info->systemHasNoVolume, row.systemHasNoVolume);
    EXPECT_EQ(info->isUefi, std::string(row.machine).rfind("uefi", 0) == 0);

    EXPECT_EQ(info->boot.id, VolumeOf(L"C:\\"));
    EXPECT_EQ(WideToUtf8(info->boot.objectName), info->boot.id);
    EXPECT_EQ(info->boot.diskNumber, static_cast<std::uint32_t>(row.bootDisk));
    EXPECT_EQ(info->boot.offset, PartitionOffset(root, row.bootDisk, row.bootSlot));
    EXPECT_EQ(info->boot.length, PartitionLength(root, row.bootDisk, row.bootSlot));
    EXPECT_EQ(info->system.diskNumber, static_cast<std::uint32_t>(row.systemDisk));
    const std::int64_t systemOffset = PartitionOffset(root, row.systemDisk, row.systemSlot);
    const std::int64_t systemLength = PartitionLength(root, row.systemDisk, row.systemSlot);
    EXPECT_EQ(info->system.offset, systemOffset);
    EXPECT_EQ(info->system.length, systemLength);

    if (row.systemHasNoVolume) {
      // The partition is reached by its device alone, and named by its unique GUID (GPT) or by its
      // offset and length.
      EXPECT_EQ(WideToUtf8(info->system.objectName).rfind("\\\\?\\GlobalRoot\\Device\\HarddiskVolume", 0), 0u);
      // The GUID from sgdisk is lowered because ids are compared as text. An MBR partition has no
      // such GUID, so uefi-mbr-esp2 takes the id built from its two numbers.
      const std::string expected =
          row.systemOnGpt
              ? "\\\\?\\Volume{" + Lower(testbed::disk_tools::SgdiskInfo(DiskImage(root, row.systemDisk), row.systemSlot)
                                             .uniqueGuid) + "}"
              : OffsetLengthId(static_cast<std::uint64_t>(systemOffset), static_cast<std::uint64_t>(systemLength));
      EXPECT_EQ(info->system.id, expected);
      EXPECT_EQ(log.Count("Cannot find volume for system's device: \\Device\\HarddiskVolume"), 1u);
    } else {
      EXPECT_EQ(WideToUtf8(info->system.objectName), info->system.id);
      // Set for bios1 alone, where Windows and the system share partition 1 and so must share the
      // id.
      if (row.systemMount) {
        EXPECT_EQ(info->system.id, VolumeOf(L"C:\\"));
      }
      if (row.systemOnGpt) {
        const std::string guid =
            Lower(testbed::disk_tools::SgdiskInfo(DiskImage(root, row.systemDisk), row.systemSlot).uniqueGuid);
        EXPECT_EQ(info->system.id, "\\\\?\\Volume{" + guid + "}");
      }
    }
    // The line is due exactly when table style and firmware disagree. Of the rows only
    // uefi-mbr-esp2 has systemOnGpt false with isUefi true; the BIOS rows have both false and the
    // other UEFI rows both true.
    EXPECT_EQ(log.Count("Mostly MBR on UEFI"), info->systemOnGpt != info->isUefi ? 1u : 0u);
    if (row.warning) {
      EXPECT_EQ(log.Count(row.warning), 1u);
    }

    // The layout is derived from the record alone, with some facts under other names:
    // systemAfterBoot becomes bootBehindSystem, and the system entry is marked as kept just when
    // it lies on GPT.
    const InstallationLayout layout = disk_manager::ToInstallationLayout(*info);
    EXPECT_EQ(layout.kind, info->kind);
    EXPECT_EQ(layout.bootBehindSystem, info->systemAfterBoot);
    EXPECT_EQ(layout.keepSystemPartitionEntry, info->systemOnGpt);
    EXPECT_EQ(layout.bootStartOffset, static_cast<std::uint64_t>(info->boot.offset));
    EXPECT_EQ(layout.systemVolumeName, info->system.id);
    EXPECT_EQ(layout.systemDevice, info->system.objectName);
  }
}

// Drives the fallback used when \MACHINE\BCD00000000 is absent: the profile's registry is replaced
// by a single Setup value, whose device path must lead to partition 1 of disk 0. Then that value
// is taken away too, and detection must fail.
TEST(InstallationInfoTest, WithoutTheHiveListTheSetupValueNamesTheSystemPartition) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  InstallMachine("bios2", root);
  EditProfile([](picojson::object& profile) {
    picojson::value registry;
    // ASSERT_EQ leaves only the lambda here, so after a parse error the profile keeps its old
    // registry and the test goes on.
    ASSERT_EQ(winsim::json::Parse(R"({"both": {"SYSTEM\\Setup": {"SystemPartition": "\\Device\\HarddiskVolume1\\"}}})",
                                  registry), "");
    profile["registry"] = registry;
  });
  std::filesystem::remove_all(root.path() / "registry");
  ASSERT_EQ(winsim::SeedRegistryFromProfile(), 0u);
  std::optional<InstallationInfo> info = disk_manager::GetInstallationInfo(false);
  ASSERT_TRUE(info) << log.Text();
  EXPECT_EQ(log.Count("VERBOSE") > 0 && log.Count("Registry at \\MACHINE\\BCD00000000 doesn't exist, falling back to "
                                                  "SYSTEM\\Setup\\SystemPartition"), true);
  EXPECT_EQ(info->kind, InstallationInfo::kSameDisk);
  EXPECT_EQ(info->system.offset, PartitionOffset(root, 0, 1));
  EXPECT_FALSE(info->systemHasNoVolume);

  // Neither value: no record, with the error lines.
  EditProfile([](picojson::object& profile) { profile.erase("registry"); });
  // No seeding follows this time, so the lookup finds nothing and ends with code 2.
  std::filesystem::remove_all(root.path() / "registry");
  EXPECT_FALSE(disk_manager::GetInstallationInfo(false));
  // The log was not reset, so a count of 1 also shows that the first, successful call did not
  // write this error.
  EXPECT_EQ(log.Count("Read registry for system volume failed (0x00000002)"), 1u);
  EXPECT_EQ(log.Count("Cannot detect system volume"), 1u);
}

// Breaks boot volume detection at two successive steps, the mount-point lookup and then the
// extents query, with one machine and one log.
TEST(InstallationInfoTest, BootVolumeFailuresGiveNoRecord) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  InstallMachine("bios1", root);
  // The Windows folder on a drive the machine does not have.
  EditProfile([](picojson::object& profile) {
    profile["folders"] = picojson::value(picojson::object{{"windows", picojson::value("Q:\\Windows")}});
  });
  EXPECT_FALSE(disk_manager::GetInstallationInfo(false));
  EXPECT_EQ(log.Count("GetVolumeNameForVolumeMountPointW failed for Q:\\. (0x00000002)"), 1u);
  EXPECT_EQ(log.Count("Cannot get volume guid for mount point: Q:\\"), 1u);
  EXPECT_EQ(log.Count("Cannot detect boot volume"), 1u);
  // C: whose extents cannot be read.
  EditProfile([](picojson::object& profile) {
    // Without the override the Windows folder is on C: again, so the lookup succeeds and the
    // injected extents fault is what stops the call.
    profile.erase("folders");
    StorageVolume(profile, 1)["faults"] = picojson::value(picojson::object{{"extents", picojson::value(1117.0)}});
  });
  EXPECT_FALSE(disk_manager::GetInstallationInfo(false));
  EXPECT_EQ(log.Count("GetVolumeDiskExtents failed for: \\\\?\\Volume{"), 1u);
  EXPECT_EQ(log.Count("Cannot get extents for: \\\\?\\Volume{"), 1u);
  // Counts add up over both calls, hence 2 here, while the lines special to one step stay at 1.
  EXPECT_EQ(log.Count("Cannot detect boot volume"), 2u);
}

}  // namespace
