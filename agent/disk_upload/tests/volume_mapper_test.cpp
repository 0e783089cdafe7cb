// The volume-to-disk map and the Virtual Disk Service view over built machines; the extents the map
// must hold are those the machine's description placed (its profile's storage member).
#include "agent/disk_upload/volume_mapper.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/disks/virtual_disks.h"
#include "agent/volumes/backup_volumes.h"
#include "common/config/config_file.h"
#include "common/singleton/named_singleton.h"
#include "common/text/text_convert.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "winsim/storage/volume_queries.h"

namespace {

using namespace discovery_test;
using disk_manager::VolumeLayout;
using disk_manager::VolumeMapper;

// Handed to each mapper and also part of the marker file names, which must carry the same identity
// for the conflict test to work.
constexpr char kIdentity[] = "0a9b8c7d-1111-2222-3333-444455556666";

// The system returns the name with a trailing backslash, while the layout map's keys have none, so
// the last character is cut. If the name is empty after a failure, size() - 1 wraps to the largest
// value and substr still returns an empty string.
std::wstring VolumeOf(const wchar_t* mount) {
  std::wstring name;
  EXPECT_EQ(winsim::GetVolumeNameForVolumeMountPointW(mount, &name), 0u);
  return name.substr(0, name.size() - 1);
}

// Replaces the whole service description, so nothing from an earlier call remains. Call it after
// the machine is installed and before the mapper or view that should see it is built. A parse
// error leaves only the lambda, before the profile's member is assigned.
void SetVds(const std::string& json) {
  EditProfile([&](picojson::object& profile) {
    picojson::value vds;
    ASSERT_EQ(winsim::json::Parse(json, vds), "");
    profile["storage"].get<picojson::object>()["vds"] = vds;
  });
}

class VolumeMapperTest : public ::testing::Test {
 protected:
  // The volume list is a singleton that outlives a test. Deleting it makes the next use build a
  // new one for this test's machine, with no configured volume selection left over.
  void SetUp() override {
    CConfigFile::GetInstance("default", "rezeze.cfg").SetValue("BACKUP_VOLUMES", "");
    CDeletableSingleton<CBackupVolumes>::DeleteInstance();
  }
  // Throws when the volume is missing, because a function returning a reference cannot use ASSERT
  // and has nothing to return. The result refers into the mapper's map, so the mapper must stay
  // alive while it is used.
  const VolumeLayout& LayoutOf(VolumeMapper& mapper, const wchar_t* mount) {
    const std::string key = WideToUtf8(VolumeOf(mount));
    const auto& layouts = mapper.GetLayouts();
    auto it = layouts.find(key);
    if (it == layouts.end()) throw std::runtime_error("no layout for " + key);
    return it->second;
  }
  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
};

TEST_F(VolumeMapperTest, SpannedVolumeReportedSimpleIsStoredSpannedWithOneExtentPerDisk) {
  InstallMachine("spanned", root_);
  // The service reports E: as simple although it lies on two disks; the mapper must trust the
  // extents over the report and log the change once.
  SetVds(R"({"providers": [{"type": "software", "packs": [{"volumes": [{"type": 10, "name": "E:"}]}]}]})");
  VolumeMapper mapper(kIdentity);
  const VolumeLayout& e = LayoutOf(mapper, L"E:\\");
  EXPECT_EQ(e.style, disk_manager::kVolumeStyleSpanned);
  EXPECT_EQ(e.volumeName, VolumeOf(L"E:\\"));
  ASSERT_EQ(e.extents.size(), 2u);
  EXPECT_EQ(log_.Count(WideToUtf8(VolumeOf(L"E:\\")) + ": Forced as spanned"), 1u);
  // As the description placed it: 24 MiB at 2 MiB of disk 0, then 16 MiB at 2 MiB of disk 1.
  for (std::uint32_t disk : {0u, 1u}) {
    SCOPED_TRACE(disk);
    // The per-disk view cuts a layout down to the extents on that disk but keeps what describes
    // the whole volume.
    disk_manager::VolumeLayoutMap onDisk = mapper.GetLayoutsOnDisk(disk);
    ASSERT_EQ(onDisk.size(), 1u);
    const VolumeLayout& part = onDisk.begin()->second;
    ASSERT_EQ(part.extents.size(), 1u);
    EXPECT_EQ(part.style, disk_manager::kVolumeStyleSpanned);
    EXPECT_EQ(part.extents[0].diskNumber, disk);
    // The order counts within the whole volume, not the disk: the single extent on disk 1 has
    // order 1, not 0.
    EXPECT_EQ(part.extents[0].order, static_cast<std::int32_t>(disk));
    EXPECT_EQ(part.extents[0].diskOffset, 2 << 20);
    EXPECT_EQ(part.extents[0].length, (disk == 0 ? 24 : 16) << 20);
  }
  // A disk that holds no part of any volume gives an empty map rather than an error.
  EXPECT_TRUE(mapper.GetLayoutsOnDisk(2).empty());
}

TEST_F(VolumeMapperTest, StripedVolumeKeepsItsStyleAndTheProvidersStripeFlags) {
  InstallMachine("spanned", root_);
  // Both providers describe E:, with different types and flags. The software provider's type 12
  // and 458752 must come out, and the hardware provider's 7 must not show.
  SetVds(R"({"providers": [{"type": "hardware", "stripe_flags": 7, "packs": [{"volumes": [{"type": 14, "name": "E:"}]}]},
                           {"type": "software", "stripe_flags": 458752,
                            "packs": [{"volumes": [{"type": 12, "name": "E:"}]}]}]})");
  VolumeMapper mapper(kIdentity);
  const VolumeLayout& e = LayoutOf(mapper, L"E:\\");
  EXPECT_EQ(e.style, disk_manager::kVolumeStyleStriped);
  EXPECT_EQ(e.stripeSize, 458752u);
  EXPECT_EQ(e.extents.size(), 2u);
  // This volume has two extents as well, but the service already calls it striped; forcing applies
  // to volumes reported as simple.
  EXPECT_EQ(log_.Count("Forced as spanned"), 0u);

  // The view answers for the name with a trailing backslash and in other case alike.
  disk_manager::VirtualDisks vds;
  std::wstring upper = VolumeOf(L"E:\\");
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  for (const std::wstring& name : {VolumeOf(L"E:\\"), VolumeOf(L"E:\\") + L"\\", upper, upper + L"\\"}) {
    EXPECT_EQ(vds.GetVolumeStyle(name), disk_manager::kVolumeStyleStriped) << WideToUtf8(name);
    EXPECT_EQ(vds.GetStripeSize(name), 458752u);
  }
  // A lookup that misses logs "not available", so a count of zero shows that every spelling was
  // found.
  EXPECT_EQ(log_.Count("not available"), 0u);
}

TEST_F(VolumeMapperTest, WithoutTheServiceEveryVolumeIsSimpleAndSpannedOnesAreForced) {
  InstallMachine("spanned", root_);
  SetVds(R"({"load": 2148007941})");  // CO_E_SERVER_EXEC_FAILURE
  VolumeMapper mapper(kIdentity);
  const VolumeLayout& e = LayoutOf(mapper, L"E:\\");
  // The unavailable service leaves the style at its default, simple, and the two extents then turn
  // it into spanned. The stripe size has no such correction and stays 0.
  EXPECT_EQ(e.style, disk_manager::kVolumeStyleSpanned);
  EXPECT_EQ(e.stripeSize, 0u);
  EXPECT_EQ(log_.Count("disk_manager::VirtualDisks::VirtualDisks: cannot load Virtual Disk Service. (hr=0x80080005)"), 1u);
  const std::string name = WideToUtf8(VolumeOf(L"E:\\"));
  // A failed load is logged once for the service; each missing value is then logged once more
  // under the volume's name.
  EXPECT_EQ(log_.Count(name + ": volume style not available."), 1u);
  EXPECT_EQ(log_.Count(name + ": volume stripe size not available."), 1u);
}

TEST_F(VolumeMapperTest, EachFailingServiceStepLogsItsLineAndSkipsItsBranch) {
  InstallMachine("spanned", root_);
  struct Case {
    const char* vds;
    const char* line;
  } cases[] = {
      {R"({"query_providers": 2147500037})", "ProcessVdsProviders: cannot query providers. (hr=0x80004005)"},
      {R"({"providers": [{"faults": {"interface": 2147500034}}]})", "ProcessVdsProviders: cannot query interface. (hr=0x80004002)"},
      {R"({"providers": [{"faults": {"properties": 2147500037}}]})",
       "ProcessVdsProvider: cannot get provider properties. (hr=0x80004005)"},
      {R"({"providers": [{"faults": {"software_interface": 2147500034}}]})",
       "ProcessVdsProvider: cannot query interface. (hr=0x80004002)"},
      {R"({"providers": [{"faults": {"query_packs": 2147500037}}]})", "ProcessVdsSwProvider: cannot query packs. (hr=0x80004005)"},
      {R"({"providers": [{"packs": [{"faults": {"interface": 2147500034}}]}]})",
       "ProcessVdsSwProvider: cannot query interface. (hr=0x80004002)"},
      {R"({"providers": [{"packs": [{"faults": {"query_volumes": 2147500037}}]}]})",
       "ProcessVdsPack: cannot query volumes. (hr=0x80004005)"},
      {R"({"providers": [{"packs": [{"volumes": [{"type": 12, "name": "E:", "faults": {"interface": 2147500034}}]}]}]})",
       "ProcessVdsPack: cannot query interface. (hr=0x80004002)"},
  };
  // The rows go inward step by step: providers, one provider, its packs, one pack, its volumes.
  // Each failure must end its own branch without an exception.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vds);
    // Taken before the view is built, so only lines from this row are counted.
    const LogSince log(log_);
    SetVds(c.vds);
    disk_manager::VirtualDisks vds;
    EXPECT_EQ(log.Count(std::string("disk_manager::VirtualDisks::") + c.line), 1u) << log.Text();
    // Only the last row describes E: at all, as type 12; its failing interface must keep that type
    // from being stored, so simple remains the answer.
    EXPECT_EQ(vds.GetVolumeStyle(VolumeOf(L"E:\\")), disk_manager::kVolumeStyleSimple);
  }
  // Incomplete properties still name the volume; failed ones skip it.
  SetVds(R"({"providers": [{"packs": [{"volumes": [{"type": 12, "name": "E:", "faults": {"properties": 272149}}]}]}]})");
  // 272149 is 0x00042715, an HRESULT without the failure bit, so the type is still used.
  // 2147500037 is 0x80004005, a failure, and the volume falls back to simple. Each check builds a
  // new view to pick up the changed description.
  EXPECT_EQ(disk_manager::VirtualDisks().GetVolumeStyle(VolumeOf(L"E:\\")), disk_manager::kVolumeStyleStriped);
  SetVds(R"({"providers": [{"packs": [{"volumes": [{"type": 12, "name": "E:", "faults": {"properties": 2147500037}}]}]}]})");
  EXPECT_EQ(disk_manager::VirtualDisks().GetVolumeStyle(VolumeOf(L"E:\\")), disk_manager::kVolumeStyleSimple);
}

TEST_F(VolumeMapperTest, RemovableVolumesNeverReachTheMap) {
  InstallMachine("bios2", root_);
  EditProfile([](picojson::object& profile) { StorageVolume(profile, 4)["drive_type"] = picojson::value(2.0); });
  VolumeMapper mapper(kIdentity);
  const std::wstring e = VolumeOf(L"E:\\");
  // The result is not needed; the call makes the mapper go through the volumes so that the skip is
  // in the log.
  mapper.GetLayouts();
  EXPECT_EQ(log_.Count("[SR] Skipped not fixed " + WideToUtf8(e) + "\\"), 1u) << log_.Text();
  EXPECT_EQ(mapper.GetLayouts().count(WideToUtf8(e)), 0u);
  EXPECT_EQ(mapper.GetLayouts().size(), 4u);  // the system partition, C:, D: and D:\Data\ (no drive letter of its own)
  for (const auto& [name, key] : mapper.GetVolumeList()) EXPECT_NE(name, e);
  // Each simple volume has its one extent, where sfdisk puts its partition.
  const VolumeLayout& c = LayoutOf(mapper, L"C:\\");
  ASSERT_EQ(c.extents.size(), 1u);
  EXPECT_EQ(c.style, disk_manager::kVolumeStyleSimple);
  EXPECT_EQ(c.extents[0].diskOffset, PartitionOffset(root_, 0, 2));
  EXPECT_EQ(c.extents[0].length, PartitionLength(root_, 0, 2));
}

TEST_F(VolumeMapperTest, AVolumeOfThreeHundredExtentsKeepsThemAll) {
  InstallMachine("extents300", root_);
  VolumeMapper mapper(kIdentity);
  const VolumeLayout& f = LayoutOf(mapper, L"F:\\");
  ASSERT_EQ(f.extents.size(), 300u);
  EXPECT_EQ(f.style, disk_manager::kVolumeStyleSpanned);
  for (std::int32_t i = 0; i < 300; ++i) {
    // The order must run from 0 without gaps, so no extent is lost, repeated or moved.
    EXPECT_EQ(f.extents[i].order, i);
    // Extents of 64 KiB start every 192 KiB from 2 MiB, so extent 1 is at 2097152 + 196608 =
    // 2293760. The 128 KiB between neighbours keeps them from joining into one longer extent.
    EXPECT_EQ(f.extents[i].diskOffset, (2 << 20) + static_cast<std::int64_t>(i) * (192 << 10));
    EXPECT_EQ(f.extents[i].length, 64 << 10);
  }
  EXPECT_EQ(log_.Count("does not have extents"), 0u);
}

TEST_F(VolumeMapperTest, AConflictedVolumeIsMappedUnderItsOwnName) {
  InstallMachine("bios2", root_);
  // D: carries the id of C:, which C: does not own either: both conflict.
  const std::wstring c = VolumeOf(L"C:\\");
  const std::string marker = std::string("[Config]\r\nVOLID=\\\\?\\Volume{0a0b0c0d-0000-4000-8000-000000000001}\\\r\n");
  // The markers must be in place before the mapper looks at the volumes. Both drives get the same
  // text, so neither can claim the id as its own.
  testbed::WriteAll(root_.path() / "drives" / "c" / (std::string(".voduzoagent.") + kIdentity + ".marker"), marker);
  testbed::WriteAll(root_.path() / "drives" / "d" / (std::string(".voduzoagent.") + kIdentity + ".marker"), marker);
  VolumeMapper mapper(kIdentity);
  mapper.GetLayouts();
  EXPECT_EQ(log_.Count("[SR] Added conflicted volume " + WideToUtf8(c) + "\\"), 1u) << log_.Text();
  // The keys are the names the system gives the volumes, not the id in the markers. Keyed by that
  // shared id, the two volumes would collide and one would be lost.
  EXPECT_EQ(mapper.GetLayouts().count(WideToUtf8(c)), 1u);
  EXPECT_EQ(mapper.GetLayouts().count(WideToUtf8(VolumeOf(L"D:\\"))), 1u);
}

}  // namespace
