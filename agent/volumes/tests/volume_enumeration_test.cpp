/*
 * Reads volumes and their disk extents from a simulated machine and checks the lists, error codes
 * and log lines that come back. The fixture first lays sparse image files under a temporary
 * machine root, then each test replaces the profile with JSON that describes the volumes and the
 * faults to raise. Names go from the enumeration to opening a volume, and the open handle goes to
 * the extent query.
 */
#include "agent/volumes/volume_enumeration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

constexpr std::uint64_t kPiece = 64 * 1024;

// A machine whose first volume lies on 300 extents of one disk, and a second volume of one extent.
std::string Profile(const std::string& faults) {
  std::string extents;
  for (int i = 0; i < 300; ++i) {
    if (i) extents += ", ";
    // Extents start two pieces apart, so no two touch and none can be merged. Extent 299 starts at
    // 299 * 131072 = 39190528 and ends before 40000000, where the second volume's extent begins.
    extents += R"({"disk": 0, "offset": )" + std::to_string(i * 2 * kPiece) + R"(, "length": )" + std::to_string(kPiece) + "}";
  }
  return R"({"storage": {"disks": [{"number": 0, "image": "disk.img"}], "volumes": [
      {"guid": "{00000000-0000-4000-8000-000000000300}", "device_number": 1, "image": "big.img", "mounts": ["E:\\"],
       "extents": [)" + extents + R"(]},
      {"guid": "{00000000-0000-4000-8000-000000000001}", "device_number": 2, "image": "one.img", "mounts": ["F:\\"],
       "extents": [{"disk": 0, "offset": 40000000, "length": 65536}]}],
      "faults": )" + faults + "}}";
}

class VolumeEnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sparse("disk.img", 48 * 1024 * 1024);
    Sparse("big.img", 300 * kPiece);
    Sparse("one.img", kPiece);
  }
  void Sparse(const char* name, std::uint64_t size) {
    // The file must exist before resize_file can extend it, and extending it writes no data.
    std::ofstream(root_.path() / name).close();
    std::filesystem::resize_file(root_.path() / name, size);
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(VolumeEnumerationTest, ExtentsBeyondTheFirstBufferAreReadAfterItGrows) {
  ASSERT_EQ(winsim::profile::Replace(Profile("{}")), 0u);
  std::optional<std::vector<std::wstring>> volumes = EnumerateVolumes();
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 2u);
  EXPECT_EQ((*volumes)[0], L"\\\\?\\Volume{00000000-0000-4000-8000-000000000300}\\");
  std::wstring device = (*volumes)[0];
  // With the trailing backslash the name would mean the root folder, not the volume device.
  device.pop_back();
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(device);
  ASSERT_TRUE(volume.IsValid());
  std::vector<DiskExtent> extents{DiskExtent{9, 9, 9}};  // appended to what the list holds
  ASSERT_TRUE(QueryVolumeDiskExtents(volume, extents));
  ASSERT_EQ(extents.size(), 301u);
  // Starts at 1 because entry 0 is the seeded one, so entry i holds the profile's extent i - 1.
  for (std::size_t i = 1; i < extents.size(); ++i) {
    EXPECT_EQ(extents[i].diskNumber, 0u);
    EXPECT_EQ(extents[i].startingOffset, static_cast<std::int64_t>((i - 1) * 2 * kPiece));
    EXPECT_EQ(extents[i].extentLength, static_cast<std::int64_t>(kPiece));
  }
  EXPECT_EQ(log_.Count("Disk no: 0 Start: "), 300u);
  const std::string text = log_.Text();
  EXPECT_LT(text.find("Disk no: 0 Start: 0  Len: 65536 \r\n"), text.find("Disk no: 0 Start: 131072  Len: 65536 \r\n"));
  EXPECT_NE(text.find("Disk no: 0 Start: 39190528  Len: 65536 \r\n"), std::string::npos);  // the 300th
}

TEST_F(VolumeEnumerationTest, AFailingFirstEnumerationGivesNoListAndExtentFailuresTheirCode) {
  ASSERT_EQ(winsim::profile::Replace(Profile(R"({"find_first_volume": 21})")), 0u);
  EXPECT_FALSE(EnumerateVolumes());
  ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"disks": [], "volumes": []}})"), 0u);
  EXPECT_FALSE(EnumerateVolumes());  // no volume at all: FindFirstVolumeW fails as well
  std::string faulty = Profile("{}");
  const std::string mount = R"("mounts": ["F:\\"],)";
  // The fault goes into the F: volume alone, as its mounts text occurs once in the profile. The
  // volume still opens and only the extent query fails.
  faulty.replace(faulty.find(mount), mount.size(), mount + R"( "faults": {"extents": 1},)");
  ASSERT_EQ(winsim::profile::Replace(faulty), 0u);
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(L"\\\\.\\F:");
  ASSERT_TRUE(volume.IsValid());
  std::vector<DiskExtent> extents;
  winsim::WinError error = 0;
  EXPECT_FALSE(QueryVolumeDiskExtents(volume, extents, &error));
  EXPECT_EQ(error, 1u);
  EXPECT_TRUE(extents.empty());
}

}  // namespace
