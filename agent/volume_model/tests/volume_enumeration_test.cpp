/*
 * Checks volume enumeration and the disk extent query against a simulated machine set up from a
 * ready-made profile. The fixture installs that machine under a temporary root and captures the
 * log, so results can be compared with both the returned lists and the logged lines. Failures are
 * staged by rewriting the machine's JSON profile between calls, which the simulated Windows
 * functions then answer from.
 */
#include "agent/volume_model/volume_enumeration.h"

#include <gtest/gtest.h>
#include <picojson.h>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Sets storage.<object>.faults.<name> of the machine's profile, `object` being the storage member
// itself or its first volume.
void SetFault(bool onVolume, const std::string& name, double code) {
  picojson::value profile;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
  // The picojson getters return references, so the edits below change `profile` in place, and the
  // final Replace publishes the whole document.
  picojson::object& storage = profile.get<picojson::object>()["storage"].get<picojson::object>();
  picojson::object& owner =
      onVolume ? storage["volumes"].get<picojson::array>().at(0).get<picojson::object>() : storage;
  picojson::value& faults = owner["faults"];
  // A missing member comes back as null and becomes an empty object first; faults already set stay
  // beside the new one.
  if (!faults.is<picojson::object>()) faults = picojson::value(picojson::object{});
  faults.get<picojson::object>()[name] = picojson::value(code);
  ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
}

// The ready machine "extents300": volume F: lies on 300 extents of 64 KiB, every 192 KiB.
class VolumeEnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override { testbed::InstallReadyMachine("extents300", root_.path()); }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(VolumeEnumerationTest, ExtentsBeyondTheFirstBufferAreReadAfterItGrows) {
  std::optional<std::vector<std::wstring>> volumes = EnumerateVolumes();
  ASSERT_TRUE(volumes);
  ASSERT_EQ(*volumes, std::vector<std::wstring>{L"\\\\?\\Volume{e3000d15-c0de-4a11-9100-000000000001}\\"});
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(L"\\\\.\\F:");
  ASSERT_TRUE(volume.IsValid());
  std::vector<DiskExtent> extents{DiskExtent{9, 9, 9}};  // appended to what the list holds
  ASSERT_TRUE(QueryVolumeDiskExtents(volume, extents));
  // One seeded entry plus the 300 read. The first buffer of 6176 bytes has room for 257 extents
  // after its 8-byte header, so the query must be repeated with 7208 bytes.
  ASSERT_EQ(extents.size(), 301u);
  for (std::size_t i = 1; i < extents.size(); ++i) {
    EXPECT_EQ(extents[i].diskNumber, 0u);
    // Index 0 is the seeded entry, so i = 1 starts at 2097152 and i = 2 at 2097152 + 196608 =
    // 2293760.
    EXPECT_EQ(extents[i].startingOffset, 2 * kMiB + static_cast<std::int64_t>(i - 1) * 192 * 1024);
    EXPECT_EQ(extents[i].extentLength, 64 * 1024);
  }
  // The seeded entry is not logged, hence 300 and not 301.
  EXPECT_EQ(log_.Count("Disk no: 0 Start: "), 300u);
  const std::string text = log_.Text();
  EXPECT_LT(text.find("Disk no: 0 Start: 2097152  Len: 65536 \r\n"), text.find("Disk no: 0 Start: 2293760  Len: 65536 \r\n"));
  EXPECT_NE(text.find("Disk no: 0 Start: " + std::to_string(2 * kMiB + 299 * 192 * 1024) + "  Len: 65536 \r\n"),
            std::string::npos);
}

TEST_F(VolumeEnumerationTest, AFailingFirstEnumerationGivesNoList) {
  SetFault(false, "find_first_volume", 21);
  EXPECT_FALSE(EnumerateVolumes());
  // Replacing the whole profile also drops the fault set above, so this second failure comes from
  // the empty volume list alone.
  ASSERT_EQ(winsim::profile::Replace(R"({"storage": {"disks": [], "volumes": []}})"), 0u);
  EXPECT_FALSE(EnumerateVolumes());  // no volume at all: FindFirstVolumeW fails as well
}

TEST_F(VolumeEnumerationTest, AFailingExtentQueryGivesItsCode) {
  SetFault(true, "extents", 1);
  // The fault concerns the extent query alone; opening the volume still has to succeed.
  volume_loader::CUniqueHandle volume = volume_loader::OpenForReading(L"\\\\.\\F:");
  ASSERT_TRUE(volume.IsValid());
  std::vector<DiskExtent> extents;
  winsim::WinError error = 0;
  EXPECT_FALSE(QueryVolumeDiskExtents(volume, extents, &error));
  EXPECT_EQ(error, 1u);
  EXPECT_TRUE(extents.empty());
  volume.Close();
  EXPECT_FALSE(volume.IsValid());
}

}  // namespace
