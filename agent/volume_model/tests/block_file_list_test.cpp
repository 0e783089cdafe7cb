/*
 * Checks the CSV lists that say which files occupy the blocks of a bitmap: the exact bytes of each
 * line shape, the opening of a list by its configuration key, and the pass that maps set blocks
 * back to files. The volume tests install an NTFS image, take a shadow copy, open a reader on it,
 * mark blocks in a planned bitmap, run PopulateBlockFileLists and parse the list. Expected values
 * come from the reader's own data runs and, independently of it, from the image's manifest or the
 * ntfscluster tool. Lists are closed before they are read back, so that the whole content is on
 * disk.
 */
#include "agent/volume_model/block_file_list.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/module/module.h"
#include "winsim/storage/shadow_copies.h"

namespace {

std::wstring W(const std::filesystem::path& p) { return p.wstring(); }

TEST(BlockFileListTest, LineShapes) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  testbed::TempDir dir("lists");
  const std::filesystem::path path = dir.path() / "x_staged.csv";
  CFileList list;
  ASSERT_TRUE(list.Open(W(path)));
  newNTFS none(L"\\\\?\\GLOBALROOT\\Device\\NoSuchDevice");  // no current record: base record 0
  const std::u16string named = u"report.docx";
  // A lone high surrogate has no UTF-8 form, so the list must show the replacement character,
  // bytes EF BF BD, in its place.
  const std::u16string broken = std::u16string(u"a") + char16_t(0xD800) + u":b";

  WriteFileListLine(&list, u"report.docx", 1234, 131072);
  WriteFileListLine(&list, u"zero.bin", 5, 0);  // no bytes: no line
  WriteFileListReason(&list, "unused", 7);
  WriteFileListEntry(&list, "lsn", 40, &named, none, 8192);
  WriteFileListEntry(&list, "not found", 41, &named, none, -1);  // size -1: empty field
  WriteFileListEntry(&list, "resident", 42, nullptr, none, 0);   // size 0: no line
  WriteFileListEntry(&list, "cleared", 43, nullptr, none, 512);  // no name anywhere: base record and "?"
  WriteFileListText(&list, "writer", 44, broken, 3);             // invalid UTF-16 and ':' as they are
  WriteFileListText(&list, "writer", 45, u"none", 0);
  WriteFileListLine(&list, u"\u00e9t\u00e9", 46, 1);
  list.Close();
  WriteFileListReason(&list, "closed", 8);  // closed: skipped

  // Comparing the whole file also proves that the calls for records 5, 42, 45 and 8 left nothing
  // behind, not even an empty line.
  EXPECT_EQ(testbed::ReadAll(path),
            "1234:report.docx:131072:\r\n"
            "7:unused:::\r\n"
            "40:lsn:report.docx:8192:\r\n"
            "41:not found:report.docx::\r\n"
            "43:cleared:0?:512:\r\n"
            "44:writer:a\xEF\xBF\xBD:b:3:\r\n"
            "46:\xC3\xA9t\xC3\xA9:1:\r\n");
}

TEST(BlockFileListTest, OpensOnlyOnExactlyTrueAndTruncates) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  testbed::TempDir dir("lists");
  // Set before GetInstance, which gets a bare file name. This folder and the named config instance
  // outlive the test body, so both are reset at the end.
  winsim::SetExecutableFolderForTesting(dir.path().string());
  // Just the lower-case word "true" switches a list on. "True" and "1" leave theirs closed, as
  // does the intended list, which has no line here.
  testbed::WriteAll(dir.path() / "rezeze.cfg", "LIST_IGNORED=true\nLIST_SKIPPED=True\nLIST_STAGED=1\n");
  CConfigFile& config = CConfigFile::GetInstance("block_list_test", "rezeze.cfg");
  const std::wstring folder = W(dir.path()) + L"/";
  const std::string uuid = "vol-{1a2b-3c}";
  // The name keeps what stands between the braces and turns each hyphen into an underscore.
  EXPECT_EQ(BlockFileListPath(folder, uuid, kListIgnoredSuffix), folder + L"1a2b_3c_ignored.csv");
  // Old content under the same name: opening the list must empty the file even if no line is
  // written afterwards.
  testbed::WriteAll(dir.path() / "1a2b_3c_ignored.csv", "old\r\n");

  CFileList ignored, skipped, staged, intended;
  OpenFileList(FileListWanted(config, kListIgnoredKey), folder, uuid, kListIgnoredSuffix, &ignored);
  OpenFileList(FileListWanted(config, kListSkippedKey), folder, uuid, kListSkippedSuffix, &skipped);
  OpenFileList(FileListWanted(config, kListStagedKey), folder, uuid, kListStagedSuffix, &staged);
  OpenFileList(FileListWanted(config, kListIntendedKey), folder, uuid, kListIntendedSuffix, &intended);
  EXPECT_TRUE(ignored.isOpen());
  EXPECT_FALSE(skipped.isOpen());
  EXPECT_FALSE(staged.isOpen());
  EXPECT_FALSE(intended.isOpen());
  ignored.Close();
  EXPECT_EQ(testbed::ReadAll(dir.path() / "1a2b_3c_ignored.csv"), "");

  // With the byte-order mark: the file starts with it alone, and lines follow it.
  OpenFileList(true, folder, uuid, kListIgnoredSuffix, &ignored, true);
  ignored.WriteLine(L"7:unused:::");
  ignored.Close();
  // The literal is split because a hex escape takes in every hex digit that follows, so the 7
  // would otherwise become part of \xBF.
  EXPECT_EQ(testbed::ReadAll(dir.path() / "1a2b_3c_ignored.csv"), "\xEF\xBB\xBF" "7:unused:::\r\n");
  CConfigFile::ReleaseInstance("block_list_test");
  winsim::SetExecutableFolderForTesting("");
}

// Lines "<record>:<name>:<bytes>:" of a list, by record.
std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> ReadList(const std::filesystem::path& path) {
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> out;
  std::istringstream in(testbed::ReadAll(path));
  std::string line;
  // getline removes only the line feed, so the carriage return has to be matched. The name group
  // is greedy and may itself contain colons; the last number is still the byte count.
  const std::regex shape(R"(^(\d+):(.*):(\d+):\r$)");
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
    // A failed match leaves m empty, so a malformed line is reported above and then skipped. If a
    // record appears twice, the later line wins.
    if (m.size() == 4) out[std::stoull(m[1])] = {m[2], std::stoull(m[3])};
  }
  return out;
}

// The inodes `ntfscluster -c first-last` names (a file's streams count once).
std::set<std::uint64_t> NtfsclusterInodes(const std::filesystem::path& image, std::uint64_t first, std::uint64_t last) {
  testbed::CommandResult r = testbed::RunProgram(
      {"ntfscluster", "-f", "-c", std::to_string(first) + "-" + std::to_string(last), image.string()});
  std::set<std::uint64_t> inodes;
  std::istringstream in(r.out);
  std::string line;
  // One inode can be printed on several lines; the set merges them.
  const std::regex inode(R"(^Inode (\d+) )");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, inode)) inodes.insert(std::stoull(m[1]));
  }
  return inodes;
}

// Each test calls Install first, which fills the members the test then reads. root_ is declared
// first and so destroyed last, after the members that were set up under it.
class BlockFileListFixtureTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ leaves the enclosing function with a plain return.
  void Install(const std::string& fixture) {
    volume_ = testbed::InstallNtfsFixture(fixture, root_.path());
    log_.emplace();
    for (const testbed::ManifestEntry& e : testbed::NtfsManifest(volume_.image)) manifest_[e.path] = e;
    winsim::storage::ShadowCopy copy;
    ASSERT_EQ(winsim::storage::CreateShadowCopy(volume_.volumeName, &copy), 0u);
    // The reader opens the shadow copy through this path, not the installed volume itself.
    device_ = L"\\\\?\\GLOBALROOT" + copy.DevicePath();
  }
  testbed::TempMachineRoot root_;
  std::optional<testbed::LogCapture> log_;
  testbed::TempDir dir_{"lists"};
  testbed::NtfsFixture volume_;
  std::map<std::string, testbed::ManifestEntry> manifest_;
  std::wstring device_;
};

TEST_F(BlockFileListFixtureTest, FourKibClustersCountClustersOfSetBlocks) {
  Install("ntfs-c4k");
  newNTFS reader(device_);
  ASSERT_EQ(reader.volumeData().BytesPerCluster, 4096u);
  const std::uint64_t big = manifest_.at("/big.bin").record;
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big), false), 1);
  ASSERT_FALSE(reader.dataRuns().empty());
  // Copied, not referenced, so the run stays usable after PopulateBlockFileLists has worked with
  // the same reader.
  const NtfsRun run = reader.dataRuns().front();
  // One planned block: the one holding big.bin's first cluster (16 clusters a block).
  const std::int64_t block = run.lcn >> 4;
  // The size is in bytes and leaves room for a partial last block. 1000 clusters give 62 full
  // blocks, (62 + 8) / 8 = 8 bytes, so 64 bits for the 63 blocks needed.
  CChunkBitmap planned(static_cast<std::int64_t>((reader.clusterCount() / 16 + 8) / 8), false);
  planned.BitmapSet(block);
  CChunkBitmap sent(planned.GetSize() / 8, false);

  CFileList intended, transmitted;
  ASSERT_TRUE(intended.Open(W(dir_.path() / "v_intended.csv")));
  ASSERT_TRUE(transmitted.Open(W(dir_.path() / "v_transmitted.csv")));
  PopulateBlockFileLists(&intended, &transmitted, reader, planned, &sent, {}, L"v");
  intended.Close();
  transmitted.Close();

  const auto lines = ReadList(dir_.path() / "v_intended.csv");
  // The run counts only up to the end of the block. With a first cluster of 100 the block is 6 and
  // ends before cluster 112, so at most 12 clusters, or 49152 bytes, count. This expects no later
  // run of big.bin in the same block.
  const std::uint64_t inBlock = std::min<std::int64_t>(run.clusters, (block + 1) * 16 - run.lcn);
  ASSERT_TRUE(lines.count(big));
  EXPECT_EQ(lines.at(big), std::make_pair(std::string("big.bin"), inBlock * 4096));
  // Every file that ntfscluster finds in the block's clusters is listed, and no other.
  std::set<std::uint64_t> listed;
  for (const auto& [record, line] : lines) listed.insert(record);
  EXPECT_EQ(listed, NtfsclusterInodes(volume_.image, block * 16, block * 16 + 15));
  EXPECT_EQ(testbed::ReadAll(dir_.path() / "v_transmitted.csv"), "");  // nothing sent
  // A resident file never appears.
  EXPECT_FALSE(lines.count(manifest_.at("/small.txt").record));
}

TEST_F(BlockFileListFixtureTest, AFileInSetBlocksCountsAllItsClusters) {
  Install("ntfs-c4k");
  newNTFS reader(device_);
  // NTUSER.DAT is 8 KiB: two clusters, 8192 bytes, as libfsntfs counts them.
  const std::uint64_t hive = manifest_.at("/Users/Default/NTUSER.DAT").record;
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(hive), false), 1);
  std::uint64_t clusters = 0;
  for (const NtfsRun& r : reader.dataRuns()) clusters += static_cast<std::uint64_t>(r.clusters);
  CChunkBitmap planned(static_cast<std::int64_t>((reader.clusterCount() / 16 + 8) / 8), true);
  CFileList intended;
  ASSERT_TRUE(intended.Open(W(dir_.path() / "v_intended.csv")));
  // The transmitted list and its bitmap are left out together; the intended list is filled all the
  // same.
  PopulateBlockFileLists(&intended, nullptr, reader, planned, nullptr, {}, L"v");
  intended.Close();
  const auto lines = ReadList(dir_.path() / "v_intended.csv");
  ASSERT_TRUE(lines.count(hive));
  EXPECT_EQ(lines.at(hive).second, clusters * 4096);
  // The check above takes its clusters from the reader under test; the manifest gives a second
  // figure that does not depend on it.
  EXPECT_EQ(lines.at(hive).second, manifest_.at("/Users/Default/NTUSER.DAT").clusters * 4096);
}

TEST_F(BlockFileListFixtureTest, LargeClustersCountCoveredBlocks) {
  Install("ntfs-c128k");
  newNTFS reader(device_);
  ASSERT_EQ(reader.volumeData().BytesPerCluster, 131072u);
  const std::uint64_t big = manifest_.at("/big.bin").record;  // 300 KiB: 3 clusters, 6 blocks
  ASSERT_EQ(reader.ParseMftRecord(static_cast<std::int64_t>(big), false), 1);
  ASSERT_FALSE(reader.dataRuns().empty());
  const NtfsRun run = reader.dataRuns().front();
  // A 128 KiB cluster spans two 64 KiB blocks, so there are twice as many bits as clusters, and
  // cluster n owns bits 2n and 2n + 1.
  CChunkBitmap planned(static_cast<std::int64_t>((reader.clusterCount() * 2 + 8) / 8), false);
  planned.BitmapSet(run.lcn * 2);      // the first half of the first cluster
  planned.BitmapSet(run.lcn * 2 + 1);  // and its second half
  CFileList intended;
  ASSERT_TRUE(intended.Open(W(dir_.path() / "v_intended.csv")));
  PopulateBlockFileLists(&intended, nullptr, reader, planned, nullptr, [] { return false; }, L"v");
  intended.Close();
  const auto lines = ReadList(dir_.path() / "v_intended.csv");
  ASSERT_TRUE(lines.count(big));
  // Bytes are counted by block here, not by cluster: two of the file's six blocks are set, which
  // gives 131072 bytes.
  EXPECT_EQ(lines.at(big).second, 2u * 65536);
}

TEST_F(BlockFileListFixtureTest, CancelledPassWritesNothing) {
  Install("ntfs-c4k");
  newNTFS reader(device_);
  CChunkBitmap planned(static_cast<std::int64_t>((reader.clusterCount() / 16 + 8) / 8), true);
  CFileList intended;
  ASSERT_TRUE(intended.Open(W(dir_.path() / "v_intended.csv")));
  // All blocks are planned, so the empty list can only come from the callback answering true.
  PopulateBlockFileLists(&intended, nullptr, reader, planned, nullptr, [] { return true; }, L"v");
  intended.Close();
  EXPECT_EQ(testbed::ReadAll(dir_.path() / "v_intended.csv"), "");
}

// The shift is the base-2 logarithm of the ratio between cluster and block, and the unit is the
// smaller of the two. 4096 goes 16 times into 65536, so shift 4; 2097152 is 32 blocks, so shift 5
// with the cluster larger. Sizes below 512 or not a power of two are refused, such as 98304, which
// is one and a half blocks.
TEST(BlockFileListUnitsTest, RatiosOfClusterAndBlock) {
  struct Case {
    std::uint32_t cluster;
    bool ok;
    std::uint32_t shift;
    bool clusterLarger;
    std::uint64_t unit;
  };
  const Case cases[] = {
      {512, true, 7, false, 512},        {4096, true, 4, false, 4096},      {65536, true, 0, false, 65536},
      {131072, true, 1, true, 65536},    {2097152, true, 5, true, 65536},   {12288, false, 0, false, 0},
      {256, false, 0, false, 0},         {0, false, 0, false, 0},           {98304, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    BlockListUnits units;
    ASSERT_EQ(BlockListUnitsFor(c.cluster, kTransferBlockSize, &units), c.ok) << c.cluster;
    // For a refused size only the return value is checked, not what is left in units.
    if (!c.ok) continue;
    EXPECT_EQ(units.shift, c.shift) << c.cluster;
    EXPECT_EQ(units.clusterLarger, c.clusterLarger) << c.cluster;
    EXPECT_EQ(units.unitBytes, c.unit) << c.cluster;
  }
}

TEST(BlockFileListWarningTest, NoVolumeGivesTheStateWarning) {
  testbed::TempMachineRoot root;
  testbed::LogCapture log;
  testbed::TempDir dir("lists");
  newNTFS reader(L"\\\\?\\GLOBALROOT\\Device\\NoSuchDevice");
  CChunkBitmap planned(8, true);
  CFileList intended;
  ASSERT_TRUE(intended.Open(W(dir.path() / "v_intended.csv")));
  PopulateBlockFileLists(&intended, nullptr, reader, planned, nullptr, {}, L"v");
  intended.Close();
  // The message ends with the name passed as the last argument, which tells the reader of the log
  // which volume was skipped.
  EXPECT_NE(log.Text().find("AsyncVolumeTransmitter::PopulateBlockFileLists: Invalid ntfs parser state. v"),
            std::string::npos);
  EXPECT_EQ(testbed::ReadAll(dir.path() / "v_intended.csv"), "");
}

}  // namespace
