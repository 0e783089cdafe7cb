// The cluster maps of snapshot devices against independent readings of their images: the allocation
// bitmap against ntfscat's $Bitmap, file clusters against ntfsinfo's runlists, the volume data against
// ntfsinfo -m; on the Zirovad fixture's copies, and on a sparse volume of more clusters than one
// bitmap answer holds.
#include "Zirovad/cluster_maps.h"

#include <gtest/gtest.h>

#include <picojson.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Zirovad/run_log.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/disk_tools.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/vss_image/zirovad_fixture.h"
#include "winsim/json/json_parse.h"
#include "winsim/privileges/privileges.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
using testbed::vss::FixtureSnapshot;
using testbed::vss::ZirovadFixture;

// The run log in a file of its own for one test.
class TestLog {
 public:
  explicit TestLog(const fs::path& path, int level = zirovad::kDefaultLogLevel) : path_(path) {
    fs::remove(path_);
    zirovad::SetLogLevel(level);
    zirovad::OpenLog(path_.string());
  }
  ~TestLog() {
    zirovad::CloseLog();
    zirovad::SetLogLevel(zirovad::kDefaultLogLevel);
  }
  std::string Text() const { return testbed::ReadAll(path_); }

 private:
  fs::path path_;
};

std::set<std::int64_t> Set(const CChunkBitmap& bitmap) {
  std::set<std::int64_t> out;
  bitmap.ForEachSet([&](std::int64_t i) { out.insert(i); });
  return out;
}

class ClusterMapsTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kBitmapBytes = 2048;  // 64 MiB at 4 KiB clusters
  ZirovadFixture fixture_;
};

TEST_F(ClusterMapsTest, AllocationBitmapIsTheBitmapNtfscatReads) {
  for (const FixtureSnapshot* snapshot : {&fixture_.last, &fixture_.current}) {
    CChunkBitmap bitmap(kBitmapBytes, false);
    winsim::WinError error = 1;
    ASSERT_TRUE(zirovad::GetAllocationBitmap(snapshot->Device(), &bitmap, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(Set(bitmap), testbed::disk_tools::NtfsAllocatedClusters(snapshot->image)) << snapshot->device;
  }
  // Pieces of 100 bytes: each request starts 800 clusters after the one before, to the same bits.
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"volume_bitmap_bytes": 100}})");
  CChunkBitmap pieces(kBitmapBytes, false);
  ASSERT_TRUE(zirovad::GetAllocationBitmap(fixture_.current.Device(), &pieces));
  EXPECT_EQ(Set(pieces), testbed::disk_tools::NtfsAllocatedClusters(fixture_.current.image));

  // A failing answer and a device that cannot be opened; the open failure is logged here.
  TestLog log(fixture_.folder / "run.log");
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"volume_bitmap": 1117}})");
  CChunkBitmap failed(kBitmapBytes, false);
  winsim::WinError error = 0;
  EXPECT_FALSE(zirovad::GetAllocationBitmap(fixture_.current.Device(), &failed, &error));
  EXPECT_EQ(error, 1117u);
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"open": 21}})");
  EXPECT_FALSE(zirovad::GetAllocationBitmap(fixture_.current.Device(), &failed, &error));
  EXPECT_EQ(error, 21u);
  EXPECT_NE(log.Text().find("Failed to open " + fixture_.current.device + " (0x00000015) \n"), std::string::npos)
      << log.Text();
}

TEST_F(ClusterMapsTest, FileClustersAreTheRunsNtfsinfoReads) {
  TestLog log(fixture_.folder / "run.log");
  for (const std::string& path : {fixture_.fragmentedFile, fixture_.storeFiles[0], fixture_.catalogFile}) {
    CChunkBitmap bitmap(kBitmapBytes, false);
    ASSERT_TRUE(zirovad::MarkFileClusters(ZirovadFixture::Below(fixture_.current, path), &bitmap)) << path;
    EXPECT_EQ(Set(bitmap), testbed::disk_tools::NtfsFileClusters(fixture_.current.image, path)) << path;
  }
  EXPECT_NE(log.Text().find(": frag.bin extent count 3 \n"), std::string::npos) << log.Text();
  // A resident file has no clusters and no extents.
  CChunkBitmap none(kBitmapBytes, false);
  EXPECT_TRUE(zirovad::MarkFileClusters(ZirovadFixture::Below(fixture_.current, "Docs\\note.txt"), &none));
  EXPECT_EQ(none.Count(), 0);
  EXPECT_NE(log.Text().find(": note.txt extent count 0 \n"), std::string::npos);

  // The stream cannot be opened: its path and the error, and still the count.
  const std::wstring missing = ZirovadFixture::Below(fixture_.current, "Data\\none.bin");
  EXPECT_FALSE(zirovad::MarkFileClusters(missing, &none));
  EXPECT_NE(log.Text().find("Error while calling CreateFile on " + winsim::WideToUtf8(missing) + "::$DATA (0x00000002) \r\n"),
            std::string::npos);
  EXPECT_NE(log.Text().find(": none.bin extent count 0 \n"), std::string::npos);
  // The count is a diagnostic: level 4 drops it.
  zirovad::SetLogLevel(4);
  EXPECT_TRUE(zirovad::MarkFileClusters(ZirovadFixture::Below(fixture_.current, "Data\\keep.bin"), &none));
  EXPECT_EQ(log.Text().find("keep.bin extent count"), std::string::npos);
}

TEST_F(ClusterMapsTest, ExtentsWithoutClustersArePassedOverAndTheBitmapsEndCutsTheRest) {
  // A layout neither mkmachine nor the editor makes: a sparse run, one straddling the end of a bitmap
  // of 2048 clusters (one cluster short of it), one wholly past it.
  testbed::SetProfileMember(fixture_.machineRoot, "stream_overrides",
                   R"({"DATA\\FRAG.BIN::$DATA": {"size": 61440, "runs": ["0 10 2", "2 -1 3", "5 2040 9", "14 5000 1"]}})");
  TestLog log(fixture_.folder / "run.log");
  CChunkBitmap bitmap(256, false);
  ASSERT_TRUE(zirovad::MarkFileClusters(ZirovadFixture::Below(fixture_.current, fixture_.fragmentedFile), &bitmap));
  std::set<std::int64_t> expected = {10, 11};
  for (std::int64_t c = 2040; c < 2048; ++c) expected.insert(c);
  EXPECT_EQ(Set(bitmap), expected);
  EXPECT_NE(log.Text().find(": frag.bin extent count 4 \n"), std::string::npos) << log.Text();
}

TEST_F(ClusterMapsTest, StoreFilesAreTheTwoBraceGroupNamesOnly) {
  TestLog log(fixture_.folder / "run.log");
  std::vector<std::wstring> names;
  ASSERT_TRUE(zirovad::GetStoreFiles(fixture_.current.Device(), &names));
  std::vector<std::string> expected;
  for (const std::string& path : fixture_.storeFiles) expected.push_back(path.substr(path.find('\\') + 1));
  std::vector<std::string> got;
  for (const std::wstring& n : names) got.push_back(winsim::WideToUtf8(n));
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // A folder without store files: none, and success; a device without the folder: the message.
  std::string steps;
  for (std::string path : fixture_.storeFiles) {
    path.insert(path.find('\\'), 1, '\\');
    steps += steps.empty() ? '[' : ',';
    steps += std::string(R"({"op": "delete", "path": ")") + path + "\"}";
  }
  testbed::EditNtfsImage(fixture_.current.image, steps + "]");
  names.clear();
  EXPECT_TRUE(zirovad::GetStoreFiles(fixture_.current.Device(), &names));
  EXPECT_TRUE(names.empty());
  testbed::EditNtfsImage(fixture_.last.image, R"([{"op": "delete", "path": "System Volume Information"}])");
  EXPECT_FALSE(zirovad::GetStoreFiles(fixture_.last.Device(), &names));
  EXPECT_NE(log.Text().find("Failed to enumerate store files in " + fixture_.last.device + " (0x00000003) \r\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(ClusterMapsTest, SystemFilesAreMarkedWhereTheyExist) {
  TestLog log(fixture_.folder / "run.log");
  // The fixture's copies hold pagefile.sys and the catalog file.
  CChunkBitmap bitmap(kBitmapBytes, false);
  ASSERT_TRUE(zirovad::MarkSystemFiles(fixture_.current.Device(), &bitmap));
  std::set<std::int64_t> expected = testbed::disk_tools::NtfsFileClusters(fixture_.current.image, "pagefile.sys");
  for (std::int64_t c : testbed::disk_tools::NtfsFileClusters(fixture_.current.image, fixture_.catalogFile)) expected.insert(c);
  EXPECT_EQ(Set(bitmap), expected);

  // With only pagefile.sys left, only it is marked.
  testbed::EditNtfsImage(fixture_.last.image, R"([{"op": "delete", "path": "System Volume Information"}])");
  CChunkBitmap only(kBitmapBytes, false);
  ASSERT_TRUE(zirovad::MarkSystemFiles(fixture_.last.Device(), &only));
  EXPECT_EQ(Set(only), testbed::disk_tools::NtfsFileClusters(fixture_.last.image, "pagefile.sys"));

  // A marking that fails names the file.
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"denied_files": ["\\pagefile.sys"]}})");
  EXPECT_FALSE(zirovad::MarkSystemFiles(fixture_.current.Device(), &only));
  EXPECT_NE(log.Text().find("Failed to get used clusters for \\pagefile.sys \r\n"), std::string::npos) << log.Text();
}

TEST_F(ClusterMapsTest, VolumeDataAgreesWithNtfsinfo) {
  const testbed::disk_tools::NtfsInfo info = testbed::disk_tools::Ntfsinfo(fixture_.current.image);
  zirovad::NtfsVolumeData data;
  ASSERT_TRUE(zirovad::GetNtfsVolumeData(fixture_.current.Device(), &data));
  EXPECT_EQ(data.BytesPerCluster, info.clusterSize);
  EXPECT_EQ(data.TotalClusters, static_cast<std::int64_t>(info.clusters));
  EXPECT_EQ(data.MftStartLcn, static_cast<std::int64_t>(info.mftLcn));
  EXPECT_EQ(data.Mft2StartLcn, static_cast<std::int64_t>(info.mftMirrLcn));
  EXPECT_EQ(data.BytesPerSector, info.sectorSize);

  TestLog log(fixture_.folder / "run.log");
  testbed::SetShadowCopyFaults(fixture_.machineRoot, R"({"C:": {"open": 21}})");
  EXPECT_FALSE(zirovad::GetNtfsVolumeData(fixture_.current.Device(), &data));
  EXPECT_NE(log.Text().find("Failed to get handle for NTFS volume data in " + fixture_.current.device +
                            " (0x00000015) \r\n"),
            std::string::npos)
      << log.Text();
  // The live volume answers from its own switches: the control fails there.
  std::wstring live = fixture_.volume;
  live.pop_back();
  picojson::value profile;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), profile), "");
  picojson::object& volume = profile.get<picojson::object>()["storage"].get<picojson::object>()["volumes"]
                                 .get<picojson::array>()[0].get<picojson::object>();
  volume["faults"] = picojson::value(picojson::object{{"ntfs_data", picojson::value(1117.0)}});
  ASSERT_EQ(winsim::profile::Replace(profile.serialize()), 0u);
  EXPECT_FALSE(zirovad::GetNtfsVolumeData(live, &data));
  EXPECT_NE(log.Text().find("Failed to get NTFS volume data in " + winsim::WideToUtf8(live) + " (0x0000045d) \r\n"),
            std::string::npos)
      << log.Text();
}

TEST(BackupPrivilegeTest, EachFailingStepReturns1627WithItsLine) {
  namespace privileges = winsim::privileges;
  testbed::TempMachineRoot root;
  TestLog log(root.path() / "run.log");
  EXPECT_EQ(zirovad::EnableBackupPrivilege(), 0u);
  EXPECT_TRUE(privileges::IsEnabled(L"SeBackupPrivilege"));
  privileges::ResetScript();
  // Not held: the system accepts the adjustment, which counts as success.
  privileges::ScriptNotHeld(L"SeBackupPrivilege");
  EXPECT_EQ(zirovad::EnableBackupPrivilege(), 0u);
  const struct {
    privileges::Step step;
    const char* line;
  } steps[] = {{privileges::Step::kOpenToken, "Failed OpenProcessToken \r\n"},
               {privileges::Step::kLookup, "Failed LookupPrivilegeValue \r\n"},
               {privileges::Step::kAdjust, "Failed AdjustTokenPrivileges \r\n"}};
  for (const auto& s : steps) {
    privileges::ResetScript();
    privileges::ScriptFailure(s.step, 5);
    EXPECT_EQ(zirovad::EnableBackupPrivilege(), zirovad::kBackupPrivilegeFailed) << s.line;
    EXPECT_NE(log.Text().find(s.line), std::string::npos) << s.line;
  }
  privileges::ResetScript();
}

// 70 GiB at 512-byte clusters is 146800639 clusters: more than one answer of 16 MiB of bitmap holds,
// so the walk makes a second call, which alone sees a cluster near the end.
TEST(LargeVolumeBitmapTest, TwoAnswersMakeTheWholeBitmap) {
  testbed::TempMachineRoot root;
  const fs::path description = root.path() / "large.json";
  testbed::WriteAll(description, R"({"name": "large", "disks": [{"size": "71GiB", "table": "mbr", "partitions": [
      {"start": "1MiB", "size": "70GiB", "type": "ntfs",
       "volume": {"guid": "{1a000000-0000-4000-8000-000000000070}", "cluster_size": 512, "mounts": ["L:\\"]}}]}]})");
  testbed::BuildMachine(description, root.path());
  const fs::path image = root.path() / "storage" / "vol1.img";
  const std::int64_t clusters = static_cast<std::int64_t>(testbed::disk_tools::Ntfsinfo(image).clusters);
  ASSERT_GT(clusters, std::int64_t{8} * zirovad::kVolumeBitmapPieceBytes);
  // One cluster near the end marked in $Bitmap's data (its first run), which the reader and ntfscat read.
  const std::vector<testbed::disk_tools::NtfsRun> runs = testbed::disk_tools::NtfsinfoRunlist(image, "/$Bitmap");
  ASSERT_FALSE(runs.empty());
  const std::int64_t marked = clusters - 1000;
  const std::int64_t byteAt = runs[0].lcn * 512 + marked / 8;
  ASSERT_LT(marked / 8, runs[0].clusters * 512);
  {
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(byteAt);
    file.put(static_cast<char>(1 << (marked % 8)));
  }
  const std::set<std::int64_t> expected = testbed::disk_tools::NtfsAllocatedClusters(image);
  ASSERT_TRUE(expected.count(marked));
  CChunkBitmap bitmap((clusters + 7) / 8, false);
  ASSERT_TRUE(zirovad::GetAllocationBitmap(L"\\\\?\\Volume{1a000000-0000-4000-8000-000000000070}", &bitmap));
  EXPECT_TRUE(bitmap.Get(marked));
  EXPECT_TRUE(Set(bitmap) == expected) << "set " << bitmap.Count() << ", expected " << expected.size();
}

}  // namespace
