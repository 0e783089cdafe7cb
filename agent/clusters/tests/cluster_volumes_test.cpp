/*
 * Tests how cluster shared volumes are read from a binary value list and then matched with the
 * volumes chosen for a backup. The helpers first build such lists byte by byte for the parser,
 * then make a two-disk cluster whose volumes the patching, adding and dropping functions look for.
 * The GUID in a volume name ties a discovered volume to its cluster volume, and the resulting CSV
 * id is the disk id and the offset joined by a colon. Each test creates its LogCapture before
 * calling the code, because it counts the messages logged afterwards or lends its folder for
 * files.
 */
#include "agent/clusters/cluster_volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

using namespace cluster_volumes;

// Appends the four bytes in the machine's own order and without padding, so fields follow each
// other directly.
void PutU32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// Widens ASCII text to little-endian UTF-16 by putting a zero after each character, and fills the
// rest of a field of `units` characters with zeros. Longer text is cut at `units` and then has no
// terminator.
void PutUtf16(std::string& out, const std::string& text, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    out.push_back(c);
    out.push_back('\0');
  }
}

// One list entry: syntax, length, then 640 bytes of data, made of 8 for the offset, 12 for three
// numbers, 520 for the friendly name and 100 for the volume name. The length written is
// kCsvVolumeInfoBytes, which must equal that sum or the next entry would be looked for in the
// wrong place.
std::string CsvValue(std::uint64_t offset, const std::string& friendly, const std::string& name) {
  std::string value;
  PutU32(value, kSyntaxCsvVolumeInfo);
  PutU32(value, kCsvVolumeInfoBytes);
  value.append(reinterpret_cast<const char*>(&offset), 8);
  PutU32(value, 2);  // partition number
  PutU32(value, 0);
  PutU32(value, 1);
  PutUtf16(value, friendly, 260);
  PutUtf16(value, name, 50);
  return value;
}

std::string EndMark() {
  std::string value;
  PutU32(value, 0);
  PutU32(value, 0);
  return value;
}

// The answer in a heap block of exactly its size, so that the sanitizers see a read past it.
bool Parse(const std::string& answer, std::vector<rezeze::ClusterVolume>* volumes) {
  std::unique_ptr<char[]> block(new char[answer.size()]);
  std::memcpy(block.get(), answer.data(), answer.size());
  return ParseSharedVolumeInfo(std::string_view(block.get(), answer.size()), "res-1", volumes);
}

const std::string kGuid = "{0a1b2c3d-0000-4000-8000-000000000001}";
const std::string kVolumeName = "\\\\?\\Volume" + kGuid;

TEST(ClusterValueList, CsvDescriptionsAreReadAndMalformedListsRefused) {
  testbed::LogCapture log;
  std::string other;
  // An entry of a different syntax with four bytes of data: the parser has to step over it by its
  // length and log it once, without refusing the list.
  PutU32(other, 0x10003);
  PutU32(other, 4);
  PutU32(other, 7);
  std::vector<rezeze::ClusterVolume> volumes;
  // The volume name has 48 characters, 49 with the backslash, so its field of 50 still ends in a
  // zero. The parsed name must come back without that backslash.
  ASSERT_TRUE(Parse(other + CsvValue(1048576, "Volume1", kVolumeName + "\\") + EndMark(), &volumes));
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].id, "res-1:1048576");
  EXPECT_EQ(volumes[0].offset, 1048576);
  EXPECT_EQ(volumes[0].partitionNumber, 2);
  EXPECT_EQ(volumes[0].backupState, 1);
  EXPECT_EQ(volumes[0].volumeFriendlyName, "Volume1");
  EXPECT_EQ(volumes[0].volumeName, kVolumeName);
  EXPECT_EQ(log.Count("Unexpected syntax."), 1u);
  EXPECT_EQ(log.Count("Volume Id:            res-1:1048576 \r\n"), 1u);

  const std::string whole = CsvValue(0, "Volume2", kVolumeName);
  // Keeps the syntax but replaces the length with 100 and supplies exactly 100 bytes, so the entry
  // agrees with its own header and only the size of the description is wrong.
  std::string shortDescription = whole.substr(0, 4);
  PutU32(shortDescription, 100);
  shortDescription += whole.substr(8, 100);
  for (const std::string& malformed : {whole.substr(0, whole.size() - 1),  // the length runs past the end
                                       shortDescription + EndMark(),       // too short for a description
                                       whole.substr(0, 6)}) {               // a header cut short
    std::vector<rezeze::ClusterVolume> none;
    EXPECT_FALSE(Parse(malformed, &none));
    EXPECT_TRUE(none.empty());
  }
}

// Two disks with one volume each, both at offset 1048576, so only the disk id tells their CSV ids
// apart.
rezeze::Cluster MakeCluster(rezeze::ClusterDiskStatus::type localStatus, rezeze::ClusterDiskStatus::type otherStatus) {
  rezeze::Cluster cluster;
  cluster.name = "clu";
  for (auto [id, status, guid] : {std::tuple{"disk-local", localStatus, std::string("{11111111-0000-4000-8000-000000000001}")},
                                  std::tuple{"disk-other", otherStatus, std::string("{22222222-0000-4000-8000-000000000002}")}}) {
    rezeze::ClusterDisk disk;
    disk.id = id;
    disk.status = status;
    rezeze::ClusterVolume volume;
    volume.id = std::string(id) + ":1048576";
    volume.offset = 1048576;
    // The number is chosen by comparing statuses, so the two statuses must differ for the volumes
    // to be named Volume1 and Volume2.
    volume.volumeFriendlyName = std::string("Volume") + (status == localStatus ? "1" : "2");
    volume.volumeName = "\\\\?\\Volume" + guid;
    disk.volumes.push_back(volume);
    cluster.disks.push_back(disk);
  }
  return cluster;
}

// The wide name ends in a backslash and the narrow one does not. Copying the GUID character by
// character into a wide string is enough because it is ASCII.
VolumeEx Discovered(const std::string& guid) {
  return volume_ex::MakeVolumeEx({std::wstring(L"\\\\?\\Volume") + std::wstring(guid.begin(), guid.end()) + L"\\",
                                  "\\\\?\\Volume" + guid});
}

TEST(ClusterPatching, LocalCsvsGetTheirIdAndPathAndForeignOnesAreDropped) {
  testbed::LogCapture log;
  rezeze::Cluster cluster = MakeCluster(rezeze::ClusterDiskStatus::ATTACHED, rezeze::ClusterDiskStatus::ONLINE);
  std::vector<VolumeEx> volumes{Discovered("{11111111-0000-4000-8000-000000000001}"),
                                Discovered("{22222222-0000-4000-8000-000000000002}"),
                                Discovered("{33333333-0000-4000-8000-000000000003}")};
  // The third volume belongs to no cluster disk, so it must pass through with its own mount point
  // and without a CSV id.
  volumes[2].volume.mountPointNames = {"E:\\"};
  // The ATTACHED disk counts as local and the ONLINE one as owned by another node. The local
  // volume's path is built from the system drive, "ClusterStorage" and the friendly name.
  const std::vector<VolumeEx> kept = PatchBackupVolumes(cluster, volumes, L"C:\\", false);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].volume.csvId, "disk-local:1048576");
  EXPECT_EQ(kept[0].volume.mountPointNames, std::vector<std::string>{"C:\\ClusterStorage\\Volume1"});
  EXPECT_EQ(kept[1].volume.mountPointNames, std::vector<std::string>{"E:\\"});
  EXPECT_TRUE(kept[1].volume.csvId.empty());
  EXPECT_EQ(volumes[1].volume.csvId, "disk-other:1048576");  // written into the caller's list
  EXPECT_EQ(log.Count("Volume \\\\?\\Volume{22222222-0000-4000-8000-000000000002} will NOT be backed up because this "
                      "is not owner node \r\n"),
            1u);
  EXPECT_EQ(cluster.disks[1].status, rezeze::ClusterDiskStatus::ONLINE);
  EXPECT_TRUE(cluster.disks[0].volumes[0].enabled);
  EXPECT_TRUE(cluster.disks[1].volumes[0].enabled);
}

TEST(ClusterPatching, ApplianceCsvsStayOnlyWithAValidSnapshotNameFile) {
  testbed::LogCapture log;
  const std::string system = "5f0c6a3e-1111-2222-3333-444455556666";
  const rezeze::Cluster cluster = MakeCluster(rezeze::ClusterDiskStatus::OFFLINE, rezeze::ClusterDiskStatus::ONLINE);
  // A volume as the appliance reports it, already carrying its CSV id.
  auto applianceVolume = [](const std::string& uuid, const std::string& csvId) {
    rezeze::Volume v;
    v.uuid = uuid;
    v.csvId = csvId;
    v.mountPointNames = {"C:\\ClusterStorage\\Volume1\\"};
    return v;
  };
  const std::string good = "\\\\?\\Volume{11111111-0000-4000-8000-000000000001}";
  const std::string shortLine = "\\\\?\\Volume{22222222-0000-4000-8000-000000000002}";
  // Here the braces hold path steps instead of a GUID, so no snapshot name file may be accepted
  // for it.
  const std::string forged = "\\\\?\\Volume{..\\..\\11111111_0000_4000_8000_000000000001}";
  // 24 + 1 + 19 gives 44 characters, the length accepted for the first line; the second file drops
  // one character and is refused at 43.
  const std::string line44 = std::string(24, 'a') + "@" + std::string(19, 'b');
  // The file name joins the system id and the GUID, without braces and with underscores for
  // dashes. The extra line shows that text after the first line does no harm.
  testbed::WriteAll(log.folder() / (system + "_11111111_0000_4000_8000_000000000001_snapshotname.bin"),
                    line44 + "\r\nmore\r\n");
  testbed::WriteAll(log.folder() / (system + "_22222222_0000_4000_8000_000000000002_snapshotname.bin"),
                    line44.substr(1) + "\r\n");
  EXPECT_TRUE(HasValidSnapshotNameFile(good, system));
  EXPECT_FALSE(HasValidSnapshotNameFile(shortLine, system));
  EXPECT_FALSE(HasValidSnapshotNameFile(forged, system));

  std::vector<VolumeEx> volumes;
  // The predicate accepts everything, so the other checks alone decide. Only the first candidate
  // stays: the next two lack a valid file, and the last repeats the first's uuid under a CSV id
  // the cluster does not have.
  AddOwnedClusterVolumes(cluster, volumes,
                         {applianceVolume(good, "disk-local:1048576"), applianceVolume(shortLine, "disk-other:1048576"),
                          applianceVolume(forged, "disk-local:1048576"), applianceVolume(good, "unknown:0")},
                         system, [](const std::vector<std::string>&) { return true; });
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].volume.uuid, good);
  EXPECT_TRUE(volumes[0].objectName.empty());
  AddOwnedClusterVolumes(cluster, volumes, {applianceVolume(good, "disk-local:1048576")}, system,
                         [](const std::vector<std::string>&) { return true; });
  EXPECT_EQ(volumes.size(), 1u);  // listed already

  // Volumes already in the list face the same file check: the two cluster volumes without a valid
  // file go, while the one without a CSV id stays. Four entries become two, in their old order.
  volumes.push_back(volume_ex::MakeVolumeEx({L"", shortLine}));
  volumes.back().volume.csvId = "disk-other:1048576";
  volumes.push_back(volume_ex::MakeVolumeEx({L"", forged}));
  volumes.back().volume.csvId = "disk-local:1048576";
  volumes.push_back(volume_ex::MakeVolumeEx({L"", "\\\\?\\Volume{44444444-0000-4000-8000-000000000004}"}));
  DropForeignClusterVolumes(cluster, volumes, system);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].volume.uuid, good);
  EXPECT_TRUE(volumes[1].volume.csvId.empty());
}

}  // namespace
