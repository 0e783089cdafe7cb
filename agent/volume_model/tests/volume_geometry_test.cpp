// The volume geometry: the fallback rows of the Windows path, and both sources on each NTFS fixture
// against fsntfsinfo, with the retrieval-pointer base from the machine profile.
#include "agent/volume_model/volume_geometry.h"

#include <gtest/gtest.h>
#include <picojson.h>

#include <map>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/storage/volume_queries.h"

namespace {

TEST(VolumeGeometryTest, WindowsNumbersAndTheirFallback) {
  testbed::LogCapture log;
  struct Row {
    std::uint32_t spc, bps;
    std::uint64_t clusters, length;
    std::optional<std::uint64_t> offset;
    bool some;
    std::uint64_t dataOffset, totalSectors, blockCount;
  };
  // Worked rows: 1000 clusters of 8 sectors are 8000 data sectors. With a base of 2048 the total
  // is 10048 sectors, or 5144576 bytes, which is 78.5 blocks of 65536 and so counts as 79. In the
  // third row 8063 sectors and 100 bytes round up to 8064; less the 8000 of data, 64 sectors
  // remain as the offset, and 8064 sectors fill exactly 63 blocks.
  const Row rows[] = {
      {8, 512, 1000, 8000 * 512, 0, true, 0, 8000, 63},
      {8, 512, 1000, 8000 * 512 + 2048 * 512, 2048, true, 2048 * 512, 10048, 79},
      // the base could not be read: volume sectors - data sectors, the length rounded up to a sector
      {8, 512, 1000, 8063 * 512 + 100, std::nullopt, true, 64 * 512, 8064, 63},
      {8, 512, 1000, 8000 * 512, std::nullopt, true, 0, 8000, 63},
      {8, 512, 1000, 7999 * 512, std::nullopt, false, 0, 0, 0},  // shorter than its data
      {8, 512, 0, 0, 0, false, 0, 0, 0},                         // nothing to send
      {8, 0, 1000, 8000 * 512, 0, false, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const std::optional<VolumeGeometry> g =
        MakeVolumeGeometry(L"\\\\?\\v", r.spc, r.bps, 5, r.clusters, r.length, r.offset, 65536);
    ASSERT_EQ(g.has_value(), r.some) << r.length;
    // A rejected row has no geometry, so its last three columns are placeholders.
    if (!g) continue;
    EXPECT_EQ(g->dataOffset, r.dataOffset);
    EXPECT_EQ(g->totalSectors, r.totalSectors);
    EXPECT_EQ(g->blockCount, r.blockCount);
    EXPECT_EQ(g->bytesPerCluster, r.spc * r.bps);
    EXPECT_EQ(g->freeClusters, 5u);
  }
  // Three rows lack an offset, and the one rejected as too short counts too: the fallback is
  // logged before the size check turns it down. The rows with zero clusters or zero sector size
  // bring an offset and add nothing.
  EXPECT_EQ(log.Count("Fallback detect data offset"), 3u);
  EXPECT_EQ(log.Count("Volume size 7999 less than data 8000"), 1u);
  // 1048576 is 2048 * 512, which singles out the second row; the other accepted rows have
  // different offsets.
  EXPECT_EQ(log.Count("Clusters info for volume \\\\?\\v: bytes_per_sector:512, bytes_per_cluster:4096 at offset 1048576"),
            1u);
}

class GeometryFixtureTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    fixture_ = testbed::InstallNtfsFixture(GetParam(), root_.path());
    // The capture starts after the fixture is installed, so the log counts in the tests cover what
    // the tests themselves trigger.
    log_.emplace();
  }
  // Sets `member` to the parsed `json` in every volume of the profile. The old value is replaced
  // as a whole, not merged, so a second call for "faults" removes the fault set by the first.
  void SetVolume(const std::string& member, const std::string& json) {
    picojson::value profile, value;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
    ASSERT_EQ(winsim::json::Parse(json, value), "");
    for (picojson::value& v :
         profile.get<picojson::object>()["storage"].get<picojson::object>()["volumes"].get<picojson::array>())
      v.get<picojson::object>()[member] = value;
    ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  }
  // Makes a shadow copy of the fixture volume and returns the name its device is opened by. EXPECT
  // is used because a fatal ASSERT cannot stand in a function that returns a value; the same holds
  // for Open.
  std::wstring Snapshot() {
    winsim::storage::ShadowCopy copy;
    EXPECT_EQ(winsim::storage::CreateShadowCopy(fixture_.volumeName, &copy), 0u);
    return L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  }
  std::unique_ptr<winsim::OverlappedDevice> Open(const std::wstring& device) {
    std::unique_ptr<winsim::OverlappedDevice> handle;
    EXPECT_EQ(winsim::OverlappedDevice::Open(device, winsim::kFileFlagNoBuffering, &handle), 0u);
    return handle;
  }

  testbed::TempMachineRoot root_;
  testbed::NtfsFixture fixture_;
  std::optional<testbed::LogCapture> log_;
};

TEST_P(GeometryFixtureTest, BothSourcesAgreeWithFsntfsinfo) {
  // The expected values come from a separate tool reading the image file, not from the code under
  // test.
  std::map<std::string, std::string> info = testbed::disk_tools::Fsntfsinfo(fixture_.image);
  const std::wstring device = Snapshot();
  newNTFS reader(device);
  const std::optional<VolumeGeometry> ntfs = GetVolumeGeometryFromNtfs(reader, 65536);
  ASSERT_TRUE(ntfs);
  EXPECT_EQ(std::to_string(ntfs->bytesPerSector), info["Bytes per sector"]);
  EXPECT_EQ(std::to_string(ntfs->bytesPerCluster), info["Cluster block size"]);
  EXPECT_EQ(ntfs->dataOffset, 0u);
  // Rounds up to whole blocks: a last block that is only partly filled still counts.
  EXPECT_EQ(ntfs->blockCount, (ntfs->totalSectors * ntfs->bytesPerSector + 65535) / 65536);

  std::unique_ptr<winsim::OverlappedDevice> handle = Open(device);
  ASSERT_TRUE(handle);
  const std::optional<VolumeGeometry> windows = GetVolumeGeometryFromWindows(device, *handle, 65536);
  ASSERT_TRUE(windows);
  EXPECT_EQ(std::to_string(windows->bytesPerSector), info["Bytes per sector"]);
  EXPECT_EQ(std::to_string(windows->bytesPerCluster), info["Cluster block size"]);
  EXPECT_EQ(windows->dataOffset, 0u);
  EXPECT_EQ(windows->totalClusters, static_cast<std::uint64_t>(reader.volumeData().TotalClusters));
  // With a data offset of 0 the sector total is the clusters alone, with no base added.
  EXPECT_EQ(windows->totalSectors, windows->totalClusters * windows->sectorsPerCluster);
  std::uint64_t freeBytes = 0;
  // The free space is asked of the live volume while the geometry was taken from its snapshot, so
  // this also checks that both report the same free clusters.
  ASSERT_EQ(winsim::GetDiskFreeSpaceExW(fixture_.volumeName, nullptr, nullptr, &freeBytes), 0u);
  EXPECT_EQ(windows->freeClusters * windows->bytesPerCluster, freeBytes);
  // No fallback line means that the offset of 0 was read from the volume and not worked out from
  // its size.
  EXPECT_EQ(log_->Count("Fallback detect data offset"), 0u);
}

TEST_P(GeometryFixtureTest, RetrievalPointerBaseFromTheProfile) {
  SetVolume("overrides", R"({"retrieval_pointer_base": 8})");
  std::wstring device = Snapshot();
  std::optional<VolumeGeometry> g = GetVolumeGeometryFromWindows(device, *Open(device), 65536);
  ASSERT_TRUE(g);
  // The base is counted in sectors, not clusters: with 512-byte sectors, 8 gives an offset of 4096
  // bytes.
  EXPECT_EQ(g->dataOffset, 8u * g->bytesPerSector);
  EXPECT_EQ(g->totalSectors, 8 + g->totalClusters * g->sectorsPerCluster);

  // The base fails: the offset is what the device holds beyond its clusters.
  SetVolume("faults", R"({"retrieval_pointer_base": 1})");
  device = Snapshot();
  std::unique_ptr<winsim::OverlappedDevice> handle = Open(device);
  g = GetVolumeGeometryFromWindows(device, *handle, 65536);
  ASSERT_TRUE(g);
  EXPECT_EQ(log_->Count("Cannot get data offset (0x00000001)"), 1u);
  EXPECT_EQ(log_->Count("Fallback detect data offset"), 1u);
  // The device size is rounded up to whole sectors, as the fallback does it. What exceeds the
  // cluster area then becomes the offset.
  const std::uint64_t volumeSectors = (handle->size() + g->bytesPerSector - 1) / g->bytesPerSector;
  EXPECT_EQ(g->totalSectors, volumeSectors);
  EXPECT_EQ(g->dataOffset, (volumeSectors - g->totalClusters * g->sectorsPerCluster) * g->bytesPerSector);

  // This replaces the earlier fault object, so the base no longer fails and the free space query
  // is what stops the call.
  SetVolume("faults", R"({"free_space": 21})");
  // 48 characters keep the volume name up to its closing brace and cut the trailing backslash. The
  // handle is still the valid one of the snapshot; the failure comes from the query made by name.
  EXPECT_FALSE(GetVolumeGeometryFromWindows(fixture_.volumeName.substr(0, 48), *handle, 65536));
  EXPECT_EQ(log_->Count("Cannot get clusters info for"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GeometryFixtureTest, ::testing::ValuesIn(testbed::NtfsFixtureNames()),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "ntfs-c4k" becomes "ntfs_c4k".
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
