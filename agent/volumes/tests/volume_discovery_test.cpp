// Volume discovery over built machines. The lists are checked against an expectation file that names
// volumes by drive letter; sizes come from sfdisk and ntfsinfo, names from the machine's description.
#include "agent/volumes/volume_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/config_file.h"
#include "common/singleton/named_singleton.h"
#include "common/text/text_convert.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "winsim/storage/storage_profile.h"

namespace {

using namespace discovery_test;
using volume_loader::CVolumeLoader;
using volume_loader::VolumeSelectionContext;

// The system identifier given to each CVolumeLoader built in these tests.
constexpr char kMachineId[] = "d15c0a11-0000-4000-8000-000000000001";

std::vector<std::string> Texts(const picojson::value& v) {
  std::vector<std::string> out;
  for (const picojson::value& item : v.get<picojson::array>()) out.push_back(item.get<std::string>());
  return out;
}

// Goes through the enum's stream operator, so the expectation file can give reasons as text.
std::string ReasonName(rezeze::ExclusionReason::type reason) {
  std::ostringstream text;
  text << reason;
  return text.str();
}

// Builds a machine and runs discovery on it. The order is Install, Configure, Discover: Discover
// dereferences settings_, which stays null until Configure has run. Tests speak of volumes by tag,
// and names_ and devices_, filled by Install, translate tags to volume names and device numbers.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The machine's volumes by tag (drive letter, "system" for device 1) from its description.
  void Install(const std::string& machine) {
    InstallMachine(machine, root_);
    winsim::storage::StorageSectionRead read = winsim::storage::ReadStorageSection();
    ASSERT_TRUE(read.section) << read.error;
    for (const winsim::storage::VolumeEntry& v : read.section->volumes) {
      // Device 1 is tagged "system" even if it has a drive letter. Other volumes take the letter
      // of their first three-character mount such as "E:\"; a folder mount like "D:\Data\" is too
      // long to count, and a volume without a drive root becomes, for example, "device7".
      std::string tag = v.deviceNumber == 1 ? "system" : "";
      for (const std::wstring& m : v.mounts)
        if (m.size() == 3 && tag.empty()) tag = std::string(1, static_cast<char>(m[0]));
      if (tag.empty()) tag = "device" + std::to_string(v.deviceNumber);
      // Stored without the trailing backslash, the form in which object names and uuids are
      // compared below. Checks on log lines and failed volumes add the backslash again.
      names_[tag] = WideToUtf8(v.VolumeName().substr(0, v.VolumeName().size() - 1));
      devices_[tag] = v.deviceNumber;
    }
  }
  void Configure(const std::string& backupVolumes, const std::string& ignoreMount, const std::string& localCache) {
    CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
    // All four settings are written each time, so no value of an earlier case carries over.
    cfg.SetValue("BACKUP_VOLUMES", backupVolumes);
    cfg.SetValue("IGNORE_MOUNT", ignoreMount);
    cfg.SetValue("LOCAL_CACHE_PATH", localCache);
    cfg.SetValue("EXCLUDE_UNSUPPORTED_VSS_VOLUMES", "");
    // CBackupVolumes reads the settings when it is constructed. The old instance has to go after
    // the last SetValue and before GetInstance, or discovery would run with the previous choice.
    CDeletableSingleton<CBackupVolumes>::DeleteInstance();
    settings_ = CDeletableSingleton<CBackupVolumes>::GetInstance();
  }
  VolumeSelectionContext Discover(bool largeClusters, bool isUefi = false) {
    return volume_loader::LoadVolumesForInstallation(CVolumeLoader(*settings_, kMachineId), false, largeClusters, isUefi);
  }
  // Tags in the order of their object names.
  std::vector<std::string> Ordered(std::vector<std::string> tags) {
    // Compares the wide form of the names, as the lists under test hold wide object names.
    // Expected tags are written in any order and sorted here before the comparison.
    std::sort(tags.begin(), tags.end(), [&](const std::string& a, const std::string& b) {
      return AssignWideFromUtf8(names_.at(a)) < AssignWideFromUtf8(names_.at(b));
    });
    return tags;
  }
  std::string TagOf(const std::wstring& objectName) {
    for (const auto& [tag, name] : names_)
      if (AssignWideFromUtf8(name) == objectName) return tag;
    // An unknown name comes back with a question mark before it, so a failed list comparison shows
    // which volume was unexpected.
    return std::string("?").append(WideToUtf8(objectName));
  }
  std::filesystem::path VolumeImage(const std::string& tag) {
    return root_.path() / "storage" / ("vol" + std::to_string(devices_.at(tag)) + ".img");
  }
  // The file system's size, which can be smaller than its partition: 1000 clusters of 4096 bytes
  // give 4096000.
  std::int64_t NtfsTotal(const std::string& tag) {
    const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(VolumeImage(tag));
    return static_cast<std::int64_t>(info.clusters * info.clusterSize);
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  std::shared_ptr<const CBackupVolumes> settings_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::uint32_t> devices_;
};

TEST_F(DiscoveryTest, ListsOfTheTenVolumeMachineAsExpected) {
  picojson::value expected;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(DISCOVERY_EXPECTED), expected), "");
  for (const picojson::value& item : expected.get("cases").get<picojson::array>()) {
    const picojson::object& c = item.get<picojson::object>();
    SCOPED_TRACE(c.at("name").get<std::string>());
    // The cases share one log capture, and most expect a line exactly once, so counting has to
    // start anew for each.
    const LogSince log(log_);
    // Install adds and overwrites tags but removes none; stale names would otherwise still be
    // found by TagOf.
    names_.clear();
    Install("discovery");
    // "H:" has no backslash because IGNORE_MOUNT is matched against the mount path without its
    // trailing one. L: becomes the local cache's drive, which matters just in the cases where
    // BACKUP_VOLUMES is not set.
    Configure(c.at("backup_volumes").get<std::string>(), "H:", "L:\\cache");
    const bool large = c.at("large_clusters").get<bool>();
    const VolumeSelectionContext r = Discover(large);

    std::vector<std::string> tags;
    for (const VolumeEx& v : r.selectedVolumes) tags.push_back(TagOf(v.objectName));
    // Compares order as well as content, so the selected volumes must come sorted by object name.
    EXPECT_EQ(tags, Ordered(Texts(c.at("protected"))));
    const picojson::object& uuids = c.at("uuids").get<picojson::object>();
    for (const VolumeEx& v : r.selectedVolumes) {
      const std::string tag = TagOf(v.objectName);
      // "uuids" lists the volumes that report another volume's id, with the tag of that id's
      // owner. A volume not listed must carry its own.
      const std::string owner = uuids.count(tag) ? uuids.at(tag).get<std::string>() : tag;
      EXPECT_EQ(v.volume.uuid, names_.at(owner)) << tag;
      EXPECT_EQ(v.volume.mountPointNames, std::vector<std::string>{tag + ":\\"});
    }

    std::vector<std::string> excludedTags;
    std::vector<std::string> expectedExcluded;
    for (const auto& [tag, reason] : c.at("excluded").get<picojson::object>()) expectedExcluded.push_back(tag);
    // The JSON object yields its keys in alphabetical order, which is not the order of the volume
    // names.
    expectedExcluded = Ordered(expectedExcluded);
    for (const VolumeExcluded& e : r.excludedVolumes) {
      const std::string tag = TagOf(e.objectName);
      excludedTags.push_back(tag);
      EXPECT_EQ(e.volume.uuid, names_.at(tag));
      // An unexpected volume has no reason to look up. It is skipped here and shows up in the
      // comparison of the two lists after the loop.
      if (c.at("excluded").contains(tag)) {
        EXPECT_EQ(ReasonName(e.volume.reason), c.at("excluded").get(tag).get<std::string>()) << tag;
      }
    }
    EXPECT_EQ(excludedTags, expectedExcluded);
    for (const std::string& tag : Texts(c.at("dropped_excluded"))) {
      EXPECT_EQ(log.Count("Detect conflicted excluded Volume obj: " + names_.at(tag) + "\\"), 1u) << tag;
    }

    std::vector<std::string> failed;
    for (const std::string& tag : Ordered(Texts(c.at("failed")))) failed.push_back(names_.at(tag) + "\\");
    EXPECT_EQ(r.failedVolumes, failed);
    std::vector<std::string> conflicting;
    // Cuts trailing backslashes, since the ids are compared with names stored without them:
    // "\\?\Volume{x}\" becomes "\\?\Volume{x}".
    for (const std::string& id : r.conflictingVolumes) conflicting.push_back(id.substr(0, id.find_last_not_of('\\') + 1));
    std::vector<std::string> expectedConflicting;
    for (const std::string& tag : Texts(c.at("conflicting"))) expectedConflicting.push_back(names_.at(tag));
    // The expected ids keep the order of the expectation file and are not sorted, so that order is
    // part of the check.
    EXPECT_EQ(conflicting, expectedConflicting);
    EXPECT_EQ(log.Count("There are volumes with conflicting IDs that have been excluded from backup."), 1u);

    // The clone was walked, then dropped for its id; the file systems include excluded volumes.
    EXPECT_EQ(log.Count("Volume OS Object: " + names_.at("N") + "\\ "), 1u);
    EXPECT_EQ(r.fileSystemNames, (std::unordered_set<std::string>{"NTFS", "FAT32", "CSVFS"}));
    EXPECT_EQ(r.osVolumeFileSystem.value_or(""), "NTFS");

    // The mount paths returned here are the input for the search for configured volumes that are
    // missing.
    const std::vector<std::string> mounts = volume_loader::LogVolumesToBackUp(r.selectedVolumes);
    EXPECT_EQ(volume_loader::ReportMissingConfiguredVolumes(*settings_, mounts), Texts(c.at("missing")));

    // Sizes: the boot volume from the disk's first byte to its end (its offset is below 2 GiB), the
    // mirror by its file system, the rest by their extents; the removable one keeps the sizes read
    // before it was left out.
    for (const VolumeEx& v : r.selectedVolumes) {
      const std::string tag = TagOf(v.objectName);
      if (tag == "C") {
        EXPECT_TRUE(v.volume.isBootable);
        EXPECT_EQ(v.volume.volumeStartOffset, PartitionOffset(root_, 0, 2));
        // The boot volume's capacity includes everything before it on the disk. With an offset of
        // 100 MiB and a length of 900 MiB it would be 1000 MiB, while volumeStartOffset stays 100
        // MiB.
        EXPECT_EQ(v.volume.capacity, PartitionOffset(root_, 0, 2) + PartitionLength(root_, 0, 2));
        EXPECT_EQ(log.Count("Volume " + names_.at("C") + "\\ is boot and has offset less 2G"), 1u);
      } else if (tag == "J") {
        EXPECT_EQ(v.volume.capacity, NtfsTotal("J"));
        EXPECT_EQ(log.Count("Volume " + names_.at("J") + "\\ is dynamic, use new size calculation"), 1u);
      } else {
        EXPECT_FALSE(v.volume.isBootable);
        // What remains after C and J is measured by its partition on disk 0: number 6 for G,
        // number 9 for any other.
        const int slot = tag == "G" ? 6 : 9;
        EXPECT_EQ(v.volume.capacity, PartitionLength(root_, 0, slot)) << tag;
      }
      const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(VolumeImage(tag));
      EXPECT_EQ(v.volume.freeSpace, static_cast<std::int64_t>(info.freeClusters * info.clusterSize)) << tag;
    }
    for (const VolumeExcluded& e : r.excludedVolumes) {
      if (TagOf(e.objectName) != "U") continue;
      EXPECT_EQ(e.volume.capacity, NtfsTotal("U"));
      EXPECT_TRUE(e.volume.mountPointNames.empty());
    }
    // With large clusters allowed the volume with 131072-byte clusters passes this check and the
    // line must be absent; otherwise it appears once.
    EXPECT_EQ(log.Count("Ignoring volume since cluster size is not supported: 131072."), large ? 0u : 1u);

    // The record's ids after FixIDs; the system partition is left out, so its id stays.
    EXPECT_EQ(r.installation.kind, disk_manager::InstallationInfo::kSameDisk);
    EXPECT_EQ(r.installation.boot.id, names_.at("C"));
    EXPECT_EQ(r.installationLayout.bootVolumeName, names_.at("C"));
    EXPECT_EQ(r.installationLayout.systemVolumeName, names_.at("system"));
    EXPECT_EQ(log.Count("FixIDs: Cannot find system volume " + names_.at("system") + ". (Most likely hidden by OS)"), 1u);
  }
}

TEST_F(DiscoveryTest, ABootVolumeBeyondTwoGibKeepsItsFileSystemSize) {
  Install("big");
  Configure("", "", "");
  const VolumeSelectionContext r = Discover(false);
  // An assertion that stops the test, because the next line takes element 0.
  ASSERT_EQ(r.selectedVolumes.size(), 1u) << log_.Text();
  const VolumeEx& c = r.selectedVolumes[0];
  EXPECT_EQ(TagOf(c.objectName), "C");
  EXPECT_EQ(c.volume.volumeStartOffset, PartitionOffset(root_, 0, 2));
  // 0x80000000 is 2 GiB. This proves that the built machine really puts the partition beyond the
  // limit; without it the capacity check could pass on the wrong kind of disk.
  EXPECT_GT(c.volume.volumeStartOffset, 0x80000000LL);
  // The offset is not added here, unlike for a boot volume that starts below 2 GiB.
  EXPECT_EQ(c.volume.capacity, NtfsTotal("C"));
  EXPECT_EQ(log_.Count("Volume " + names_.at("C") + "\\ is boot and has big offset"), 1u);
  ASSERT_EQ(r.excludedVolumes.size(), 1u);
  EXPECT_EQ(r.excludedVolumes[0].volume.reason, rezeze::ExclusionReason::System);
}

TEST_F(DiscoveryTest, AnUnenumeratedEfiSystemPartitionOnItsOwnDiskIsAddedByHandOnce) {
  Install("uefi-esp2");
  Configure("", "", "");
  VolumeSelectionContext r = Discover(false, true);
  ASSERT_EQ(r.installation.kind, disk_manager::InstallationInfo::kDifferentDisks) << log_.Text();
  ASSERT_EQ(r.selectedVolumes.size(), 3u);
  // The partition added by hand comes after the volumes that were walked, so it is the last
  // element.
  const VolumeEx& esp = r.selectedVolumes.back();
  EXPECT_EQ(esp.objectName, r.installation.system.objectName);
  // rfind with position 0 tests for a prefix. The object name is a device path, because the volume
  // was not found by enumeration.
  EXPECT_EQ(WideToUtf8(esp.objectName).rfind("\\\\?\\GlobalRoot\\Device\\HarddiskVolume3", 0), 0u);
  // The id is built from the partition's unique GUID in the GPT of the second disk, in lower case.
  EXPECT_EQ(esp.volume.uuid, "\\\\?\\Volume{" + Lower(testbed::disk_tools::SgdiskInfo(DiskImage(root_, 1), 1).uniqueGuid) + "}");
  EXPECT_EQ(esp.volume.fileSystemName, "FAT32");
  EXPECT_GT(esp.volume.capacity, 0);
  EXPECT_EQ(log_.Count("Cannot find system volume " + WideToUtf8(esp.objectName) + ". Add it manually"), 1u);
  EXPECT_TRUE(r.failedVolumes.empty());
  // The installation record must carry the same id as the list, or the system volume could not be
  // found by it.
  EXPECT_EQ(r.installation.system.id, esp.volume.uuid);

  // Enumerated, the partition is walked like any volume and passes the checks a FAT32 system volume
  // of its own disk passes; it is not added a second time.
  EditProfile([](picojson::object& profile) { StorageVolume(profile, 3)["enumerated"] = picojson::value(true); });
  // The first run already logged "Add it manually", so the second is counted from here.
  const LogSince log(log_);
  r = Discover(false, true);
  ASSERT_EQ(r.selectedVolumes.size(), 3u) << log.Text();
  EXPECT_EQ(log.Count("Add it manually"), 0u);
  std::size_t systems = 0;
  // Each comparison adds 0 or 1, which counts the entries that name the system volume.
  for (const VolumeEx& v : r.selectedVolumes) systems += v.objectName == r.installation.system.objectName;
  EXPECT_EQ(systems, 1u);
  EXPECT_EQ(log.Count("    System volume"), 1u);
}

TEST_F(DiscoveryTest, ConfiguredEntriesWithoutADriveRootAreReportedMissing) {
  // D: keeps only its folder mount D:\Data\ (the Archive volume); E: stays at E:\.
  Install("bios2");
  EditProfile([](picojson::object& profile) { StorageVolume(profile, 3)["mounts"] = picojson::value(picojson::array{}); });
  Configure("C;D", "", "");
  const VolumeSelectionContext r = Discover(false);
  std::vector<std::vector<std::string>> mounts;
  for (const VolumeEx& v : r.selectedVolumes) mounts.push_back(v.volume.mountPointNames);
  // C: and the volume at D:\Data\ are selected by "C" and "D"; E: is not in the list.
  EXPECT_EQ(mounts.size(), 2u) << log_.Text();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), std::vector<std::string>{"D:\\Data\\"}), mounts.end());
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), std::vector<std::string>{"C:\\"}), mounts.end());
  const std::vector<std::string> paths = volume_loader::LogVolumesToBackUp(r.selectedVolumes);
  EXPECT_EQ(volume_loader::ReportMissingConfiguredVolumes(*settings_, paths), std::vector<std::string>{"D"});
  EXPECT_EQ(log_.Count("Configured volume D will not be included in the backup. "), 1u);
  // Mounts given directly: C is found, E was never configured and is not mentioned, and D is still
  // missing.
  EXPECT_EQ(volume_loader::ReportMissingConfiguredVolumes(*settings_, {"C:\\", "E:\\"}), std::vector<std::string>{"D"});
}

TEST_F(DiscoveryTest, WithoutAnInstallationRecordTheResultIsEmpty) {
  Install("bios1");
  EditProfile([](picojson::object& profile) { profile.erase("registry"); });
  // The registry is removed both from the profile and from the machine's folder, so that neither
  // can supply an installation record.
  std::filesystem::remove_all(root_.path() / "registry");
  Configure("", "", "");
  const VolumeSelectionContext r = Discover(false);
  EXPECT_TRUE(r.selectedVolumes.empty());
  EXPECT_TRUE(r.excludedVolumes.empty());
  EXPECT_TRUE(r.fileSystemNames.empty());
  EXPECT_EQ(log_.Count("Cannot identify installation."), 1u);
  // Discovery stops before it walks any volume.
  EXPECT_EQ(log_.Count("Volume OS Object"), 0u);
}

TEST_F(DiscoveryTest, MountPathsFallBackToTheDriveLettersAndTheirFailureFailsTheVolume) {
  Install("bios2");
  EditProfile([](picojson::object& profile) {
    // Each volume fails in its own way: C answers with an empty list, D with error 5 (access
    // denied), and E once with 234, the Windows code for more data. C and E must recover; D must
    // not.
    StorageVolume(profile, 2)["faults"] = picojson::value(picojson::object{{"mount_paths", picojson::value("empty list")}});
    StorageVolume(profile, 3)["faults"] = picojson::value(picojson::object{{"mount_paths", picojson::value(5.0)}});
    StorageVolume(profile, 4)["faults"] = picojson::value(picojson::object{{"mount_paths", picojson::value("234 once")}});
  });
  std::vector<std::string> paths;
  winsim::WinError error = 0;
  ASSERT_TRUE(volume_loader::GetMountPaths(AssignWideFromUtf8(names_.at("C") + "\\"), &paths, &error));
  EXPECT_EQ(paths, std::vector<std::string>{"C:\\"});
  // Cleared between calls, so that a path found afterwards can come from the next call alone.
  paths.clear();
  ASSERT_TRUE(volume_loader::GetMountPaths(AssignWideFromUtf8(names_.at("E") + "\\"), &paths, &error));
  EXPECT_EQ(paths, std::vector<std::string>{"E:\\"});
  paths.clear();
  EXPECT_FALSE(volume_loader::GetMountPaths(AssignWideFromUtf8(names_.at("D") + "\\"), &paths, &error));
  // The caller receives the error of the mount path query itself, the same number that the log
  // line below shows as 0x00000005.
  EXPECT_EQ(error, 5u);

  Configure("", "", "");
  const VolumeSelectionContext r = Discover(false);
  EXPECT_EQ(r.failedVolumes, std::vector<std::string>{names_.at("D") + "\\"});
  EXPECT_EQ(log_.Count("ERROR: " + names_.at("D") + "\\ (Data): unable to get mount point names. (0x00000005)"), 1u)
      << log_.Text();
  std::vector<std::string> tags;
  for (const VolumeEx& v : r.selectedVolumes) tags.push_back(TagOf(v.objectName));
  // The failure of D must not cost the other volumes their place in the list.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "C"), tags.end());
}

TEST_F(DiscoveryTest, TheSystemPartitionAddedByHandIsFailedAndProtectedWhenItsInformationFails) {
  Install("uefi-esp2");
  EditProfile([](picojson::object& profile) {
    // Error 21 is the 0x00000015 expected in the log line.
    StorageVolume(profile, 3)["faults"] = picojson::value(picojson::object{{"information", picojson::value(21.0)}});
  });
  Configure("", "", "");
  const VolumeSelectionContext r = Discover(false, true);
  ASSERT_FALSE(r.selectedVolumes.empty()) << log_.Text();
  const VolumeEx& esp = r.selectedVolumes.back();
  EXPECT_EQ(esp.objectName, r.installation.system.objectName);
  // The volume is in both lists: it stays the last selected one, and its failure is recorded under
  // its object name with a backslash added.
  EXPECT_EQ(r.failedVolumes, std::vector<std::string>{WideToUtf8(esp.objectName) + "\\"});
  EXPECT_EQ(log_.Count("Unable to get volume information: " + WideToUtf8(esp.objectName) + ", (0x00000015)"), 1u);
}

TEST_F(DiscoveryTest, WithClusterVolumesOnACsvfsVolumeIsKeptWhenItAnswersTheNtfsQuery) {
  Install("discovery");
  Configure("", "H:", "L:\\cache");
  VolumeSelectionContext r =
      volume_loader::LoadVolumesForInstallation(CVolumeLoader(*settings_, kMachineId), true, false, false);
  // Captures r by reference, so after the second discovery the same lambda reads the new result.
  auto protectedTags = [&] {
    std::vector<std::string> tags;
    for (const VolumeEx& v : r.selectedVolumes) tags.push_back(TagOf(v.objectName));
    return tags;
  };
  EXPECT_EQ(protectedTags(), Ordered({"C", "J", "V"}));
  EXPECT_EQ(log_.Count("CSV support is currently disabled"), 0u);

  // A CSVFS volume that does not answer the NTFS query is left out with its own line.
  EditProfile([](picojson::object& profile) {
    picojson::object& v = StorageVolume(profile, 11);
    // The fault's error 1 returns as 0x00000001 in the line expected below. V is the volume that
    // loses its place, while C and J stay.
    v["faults"] = picojson::value(picojson::object{{"ntfs_data", picojson::value(1.0)}});
  });
  const LogSince log(log_);
  r = volume_loader::LoadVolumesForInstallation(CVolumeLoader(*settings_, kMachineId), true, false, false);
  EXPECT_EQ(protectedTags(), Ordered({"C", "J"}));
  EXPECT_EQ(log.Count("    Ignoring volume as it doesn't seem to be a compatible CSVFS: " + names_.at("V") +
                      "\\. (0x00000001) "), 1u) << log.Text();
}

}  // namespace
