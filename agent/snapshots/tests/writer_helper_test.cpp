/*
 * Feeds one helper from each of its sources, which are writers, single files, registry hives, boot
 * files and a forced list, and checks how the paths are sorted into volumes and mount points.
 * Snapshots are made and listed first, then the sources are added, and the mapping comes last
 * because it joins the collected files to the listed snapshots. The results are compared with the
 * shadow copies the machine holds.
 */
#include "agent/snapshots/writer_helper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/snapshots/snapshot_mgr.h"
#include "agent/snapshots/tests/snapshot_machine.h"
#include "testbed/files/whole_file.h"
#include "winsim/storage/shadow_copies.h"
#include "winsim/text/utf.h"

namespace {

using Files = std::vector<std::wstring>;

class WriterHelperTest : public SnapshotMachine {};

// Compares exactly, so paths that differ in case are counted apart.
std::size_t Count(const Files& files, const std::wstring& path) {
  return static_cast<std::size_t>(std::count(files.begin(), files.end(), path));
}

TEST_F(WriterHelperTest, FilesLandUnderTheirBackedUpMountPointsOnceEach) {
  SetProfileMembers(R"({"vss_writers": [
    {"name": "One", "id": "10000000-0000-0000-0000-000000000001", "instance": "i1",
     "files": [{"path": "D:\\Data\\2024", "filespec": "ledger.csv"}, {"path": "C:\\Shared", "filespec": "same.txt"}]},
    {"name": "Two", "id": "20000000-0000-0000-0000-000000000002", "instance": "i2",
     "files": [{"path": "C:\\Shared", "filespec": "same.txt"}, {"path": "C:\\Shared", "filespec": "SAME.TXT"}]},
    {"name": "Excluded", "id": "30000000-0000-0000-0000-000000000003", "instance": "i3",
     "files": [{"path": "C:\\Excluded", "filespec": "never.txt"}]}]})");
  // The list mixes line ends on purpose: CR LF, an empty line, a bare LF and a last line with no
  // end at all.
  testbed::WriteAll(AgentFile("force_include.cfg"),
                    winsim::WideToUtf16LeBytes(L"C:\\Shared\\same.txt\r\n\r\nE:\\Media\\clip.bin\r\nZ:\\nowhere\nD:\\readme.txt"));
  const std::vector<VolumeEx> volumes = {Volume(L"C:\\"), Volume(L"D:\\"), Volume(L"D:\\Data\\")};

  SnapshotMgr mgr(agent_, tool_);
  ASSERT_EQ(mgr.CreateSnapshotSet(volumes, 1, L"snapshotDetails.txt", kSoftwareProviderId, nullptr), 0) << mgr.lastError();
  ASSERT_TRUE(mgr.LoadSnapshotsListing(mgr.listing()));
  ASSERT_EQ(mgr.listing().size(), 3u);

  writer_parser::CWriterHelper helper;
  // Both calls add writer ids to exclude, one from a list and one from text. The id given in both,
  // in different case, is kept once.
  helper.AddPaths({L"E8132975-6F93-4464-A53E-1050253AE220"});
  helper.AddPathText("30000000-0000-0000-0000-000000000003; e8132975-6f93-4464-a53e-1050253ae220,,");
  EXPECT_EQ(helper.excludedWriterIds(), (Files{L"30000000-0000-0000-0000-000000000003", L"e8132975-6f93-4464-a53e-1050253ae220"}));
  EXPECT_TRUE(helper.LoadWriterFiles(13, tool_));
  std::vector<std::wstring> extra = {L"D:\\Data\\2024\\extra.txt"};
  helper.AddFiles(extra);
  // AddFiles takes the entries out of the caller's list.
  EXPECT_TRUE(extra.empty());
  helper.AddRegistryHiveFiles(L"C:\\Windows\\system32");
  helper.AddBootStatFiles(L"C:\\Windows");
  helper.LoadForceIncludeFile(agent_ + L"force_include.cfg");
  // A missing list is passed over, and what was collected before stays.
  helper.LoadForceIncludeFile(agent_ + L"missing.cfg");
  helper.MapToSnapshots(volumes, mgr.listing());

  const auto& byVolume = helper.filesByVolume();
  ASSERT_EQ(byVolume.size(), 3u);  // nothing for E: (not backed up) or Z:
  const Files& onC = byVolume.at(volumes[0].objectName).at(L"C:");
  // The last 2 are same.txt and SAME.TXT; the other 41 come from the hive and boot file calls. A
  // file of the excluded writer would make it 44.
  EXPECT_EQ(onC.size(), 39u + 2u + 2u);
  EXPECT_EQ(Count(onC, L"C:\\Windows\\system32\\config\\sam"), 1u);
  EXPECT_EQ(Count(onC, L"C:\\Windows\\system32\\config\\regback\\bbi.log2"), 1u);
  EXPECT_EQ(Count(onC, L"C:\\Windows\\AppCompat\\Programs\\Amcache.hve"), 1u);
  EXPECT_EQ(Count(onC, L"C:\\Shared\\same.txt"), 1u);  // two writers and the forced list
  EXPECT_EQ(Count(onC, L"C:\\Shared\\SAME.TXT"), 1u);  // another case, another entry
  EXPECT_TRUE(std::is_sorted(onC.begin(), onC.end()));
  // The files below D:\Data are absent here, because the longest matching mount point takes a
  // path.
  EXPECT_EQ(byVolume.at(volumes[1].objectName).at(L"D:"), Files{L"D:\\readme.txt"});
  // Case does not matter to the keys.
  std::wstring lowerName = volumes[2].objectName;
  for (wchar_t& ch : lowerName) ch = static_cast<wchar_t>(std::towlower(ch));
  EXPECT_EQ(byVolume.at(lowerName).at(L"d:\\data"), (Files{L"D:\\Data\\2024\\extra.txt", L"D:\\Data\\2024\\ledger.csv"}));

  const auto& devices = helper.snapshotByMountPoint();
  ASSERT_EQ(devices.size(), 3u);
  const std::vector<winsim::storage::ShadowCopy> copies = winsim::storage::ListShadowCopies();
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::wstring mount = RemoveTrailingBackslash(winsim::Utf8ToWide(volumes[i].volume.mountPointNames[0]));
    EXPECT_EQ(helper.volumeByMountPoint().at(mount), volumes[i].objectName);
    // Matched by volume name, since the order of the machine's copies need not be that of the
    // volumes.
    const auto copy = std::find_if(copies.begin(), copies.end(), [&](const auto& c) {
      return L"\\\\?\\Volume" + c.volumeGuid == volumes[i].objectName;
    });
    // Must hold before the iterator is dereferenced below.
    ASSERT_NE(copy, copies.end());
    EXPECT_EQ(devices.at(mount), L"\\\\?\\GLOBALROOT" + copy->DevicePath());
  }
}

}  // namespace
