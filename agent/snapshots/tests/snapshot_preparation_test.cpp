// The backup's snapshot steps on the machine "bios2" with the snapshot tool stand-in: the settings
// they read, the shadow-storage reset, the snapshots of the NTFS volumes and the writer-file
// collection mapped onto them.
#include "agent/snapshots/snapshot_preparation.h"

#include <gtest/gtest.h>

#include <picojson.h>

#include <algorithm>
#include <thread>

#include "agent/snapshots/tests/snapshot_machine.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "winsim/clock/clock.h"
#include "winsim/json/json_parse.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/volume_queries.h"
#include "winsim/text/utf.h"

namespace {

using Files = std::vector<std::wstring>;

// Gives the tests the settings file, the machine profile's file systems and the tool's recorded
// runs. The helpers with ASSERT checks return void, and a failed ASSERT leaves the helper alone,
// not the calling test.
class SnapshotPreparationTest : public SnapshotMachine {
 protected:
  // Writes rezeze.cfg anew under its section header, so a key set by an earlier call does not
  // carry over. The loaded config files are released first; otherwise a later read could still
  // answer from the old text.
  void Settings(const std::string& lines) {
    CConfigFile::ReleaseAll();
    testbed::WriteAll(AgentFile("rezeze.cfg"), "[Config]\n" + lines);
  }

  // The file system names of the storage profile's volumes by first mount ("D:\\": "FAT32").
  void OverrideFileSystems(const std::map<std::string, std::string>& byMount) {
    // Parse returns its error text, so the empty string means success.
    picojson::value root;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(winsim::profile::ProfilePath()), root), "");
    for (picojson::value& volume : root.get<picojson::object>()["storage"].get<picojson::object>()["volumes"]
                                       .get<picojson::array>()) {
      const picojson::value& mounts = volume.get("mounts");
      // A volume without a mount has no key to match and keeps its reported file system. Just the
      // first mount is compared, so a volume's further mounts do not select it.
      if (!mounts.is<picojson::array>() || mounts.get<picojson::array>().empty()) continue;
      auto found = byMount.find(mounts.get<picojson::array>()[0].to_str());
      if (found == byMount.end()) continue;
      picojson::object& record = volume.get<picojson::object>();
      // Existing overrides are copied and extended, so the other members survive. Indexing a
      // missing key inserts a null value, which fails the object test and starts an empty object
      // instead.
      picojson::object overrides = record["overrides"].is<picojson::object>() ? record["overrides"].get<picojson::object>()
                                                                               : picojson::object();
      overrides["file_system"] = picojson::value(found->second);
      record["overrides"] = picojson::value(overrides);
    }
    ASSERT_EQ(winsim::profile::Replace(root.serialize()), 0u);
  }

  // The record of a mount with the file system the machine reports for it.
  VolumeEx WithFileSystem(const std::wstring& mount) {
    // The object name is held without its trailing backslash, while the volume information call
    // needs a root path that ends in one.
    VolumeEx volume = Volume(mount);
    winsim::VolumeInformation info;
    EXPECT_EQ(winsim::GetVolumeInformationW(volume.objectName + L"\\", &info), winsim::kErrorSuccess);
    volume.volume.fileSystemName = winsim::WideToUtf8(info.fileSystem);
    return volume;
  }

  // The volumes named by the tool's creation runs.
  std::vector<std::string> CreatedVolumes() const {
    // A creation run is recognised by its first argument starting with "-snaplevel="; rfind with
    // position 0 is a prefix test. Status and storage runs are passed over, so a volume name given
    // to them does not count.
    std::vector<std::string> names;
    for (const auto& run : ToolArguments())
      if (!run.empty() && run[0].rfind("-snaplevel=", 0) == 0)
        for (const std::string& argument : run)
          if (argument.rfind("\\\\?\\Volume", 0) == 0) names.push_back(argument);
    return names;
  }

  // Manual reset keeps the event signalled once set, so each later wait sees the stop as well, not
  // just the first one.
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
};

// Numbers outside 1 to 3 fall back to 3 silently, while text with no leading number, or one too
// large for an int, falls back to 3 with an error line. Parsing skips leading blanks and stops at
// the first non-digit, so "2x" gives 2.
TEST_F(SnapshotPreparationTest, SnapshotCreationLevelAndWriterExclusionSettings) {
  const struct {
    const char* text;
    int level;
    bool error;
  } levels[] = {{"", 3, false},   {"0", 3, false},    {"7", 3, false},     {"-2", 3, false},
                {"abc", 3, true}, {"99999999999", 3, true}, {" 2", 2, false}, {"2x", 2, false},
                {"1", 1, false},  {"+3", 3, false},   {"\t1 ", 1, false}};
  for (const auto& c : levels) {
    SCOPED_TRACE(c.text);
    // The log grows across the rows, so each row is judged by the difference: "abc" and
    // "99999999999" add one line each, the others none.
    const std::size_t before = log_.Count("Invalid SNAPSHOT_CREATION_LEVEL configuration: ");
    EXPECT_EQ(ReadSnapshotCreationLevel(c.text), c.level);
    EXPECT_EQ(log_.Count("Invalid SNAPSHOT_CREATION_LEVEL configuration: ") - before, c.error ? 1u : 0u);
  }
  EXPECT_EQ(log_.Count("   ERROR: Invalid SNAPSHOT_CREATION_LEVEL configuration: abc \r\n"), 1u);

  // The left-over entry shows that the parser empties the list before filling it. Commas and
  // semicolons both separate, blanks are trimmed and empty pieces are dropped, so a text of
  // separators yields no id.
  std::vector<std::wstring> ids{L"left over"};
  ParseWritersExclude(L" ;, ,;; ", ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(log_.Count("Configured to exclude VSS writer"), 0u);
  ParseWritersExclude(L"a , b;c", ids);
  EXPECT_EQ(ids, (Files{L"a", L"b", L"c"}));
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(log_.Count(std::string("    INFO: Configured to exclude VSS writer ") + id + ". \r\n"), 1u);

  // A value that is not UTF-8 reads with U+FFFD in place of the stray bytes, never an exception.
  Settings("WRITERS_EXCLUDE=a\xFF;b\nBACKUP_TYPE=full\xC3\nSNAPSHOT_CREATION_LEVEL=2\n");
  std::wstring writers, type;
  std::string level;
  ReadWritersExclude(writers, type, level);
  EXPECT_EQ(writers, L"a\uFFFD;b");
  EXPECT_EQ(type, L"full\uFFFD");
  EXPECT_EQ(level, "2");
}

TEST_F(SnapshotPreparationTest, OnlyVolumesOfExactlyNtfsAreSnapshotted) {
  // D: differs by name and E: by case alone, which shows that the comparison with NTFS is
  // case-sensitive. C: keeps the file system of the profile.
  OverrideFileSystems({{"D:\\", "FAT32"}, {"E:\\", "ntfs"}});
  Settings("SNAPSHOT_CREATION_LEVEL=2\nWRITERS_EXCLUDE=b0000000-0000-0000-0000-000000000002\n");
  const std::vector<VolumeEx> volumes = {WithFileSystem(L"C:\\"), WithFileSystem(L"D:\\"), WithFileSystem(L"E:\\")};
  // These checks tell a failed override apart from a failed volume filter.
  ASSERT_EQ(volumes[1].volume.fileSystemName, "FAT32");
  ASSERT_EQ(volumes[2].volume.fileSystemName, "ntfs");

  std::shared_ptr<SnapshotMgr> manager = std::make_shared<SnapshotMgr>(agent_, tool_);
  // A weak pointer observes the manager without keeping it alive, so it expires when the slot lets
  // go of the last owner.
  const std::weak_ptr<SnapshotMgr> earlier = manager;
  EXPECT_EQ(PrepareSnapshots(manager, volumes, 0x22, "5a1d0c3e-77aa-4b6f-9d10-0123456789ab", &stop_), 2);
  EXPECT_TRUE(earlier.expired());  // the slot's earlier manager is released
  ASSERT_TRUE(manager && manager->created()) << manager->lastError();
  // Comparing the whole list proves both that C: was named once and that neither D: nor E: reached
  // a creation run.
  EXPECT_EQ(CreatedVolumes(), std::vector<std::string>{winsim::WideToUtf8(volumes[0].objectName)});
  EXPECT_EQ(manager->GetSnapshots().size(), 1u);
  const auto runs = ToolArguments();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0], std::vector<std::string>{"-wsmp"});  // the writers are checked first
  EXPECT_TRUE(std::filesystem::exists(AgentFile("installed_writers.json")));
  EXPECT_EQ(log_.Count("    INFO: Checking current status of VSS writers...\r\n"), 1u);
  EXPECT_EQ(log_.Count("Configured to exclude VSS writer b0000000-0000-0000-0000-000000000002. \r\n"), 1u);
}

TEST_F(SnapshotPreparationTest, ShadowStorageResetIsReportedOnlyWhenTheToolSucceeds) {
  VolumeEx unmounted = Volume(L"E:\\");
  // A volume without a mount point must still be reset; its log line then has an empty mount
  // before the dash.
  unmounted.volume.mountPointNames.clear();
  const std::vector<VolumeEx> volumes = {Volume(L"C:\\"), unmounted};
  const std::string line = "    INFO: Volume Shadow Services configuration has been changed. Shadow Storage size limit "
                           "has been reset to UNLIMITED for volume ";
  ResetShadowStorageLimit(volumes, &stop_);
  EXPECT_EQ(log_.Count(line + "C:\\ - " + volumes[0].volume.uuid + "\r\n"), 1u);
  EXPECT_EQ(log_.Count(line + " - " + unmounted.volume.uuid + "\r\n"), 1u);
  const auto runs = ToolArguments();
  ASSERT_EQ(runs.size(), 2u);
  // The tool is given the volume name with a trailing backslash, which the object name lacks. Runs
  // follow the order of the volumes, so index 1 is the unmounted one.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-unlimstor", winsim::WideToUtf8(unmounted.objectName) + "\\"}));

  ::setenv("DREVIK_STANDIN_FAULTS", R"({"exit_codes": {"unlimstor": 5}})", 1);
  ResetShadowStorageLimit(volumes, &stop_);
  // Two more runs on top of the first two show that a failure on the first volume does not keep
  // the second from being tried.
  EXPECT_EQ(CountRuns("-unlimstor"), 4u);
  EXPECT_EQ(log_.Count(line), 2u);  // no line for a failed run
}

TEST_F(SnapshotPreparationTest, AHungShadowStorageRunEndsWhenTheServiceStops) {
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"hang_seconds": 600})", 1);
  // The reset blocks this thread while the tool hangs, so the stop has to come from another one.
  // It waits for a recorded run, because a stop set earlier could prevent even the first run and
  // the count would be 0.
  std::thread stopper([this] {
    while (CountRuns("-unlimstor") == 0) winsim::Sleep(20);  // the first run hangs in the tool
    stop_.Set();
  });
  ResetShadowStorageLimit({Volume(L"C:\\"), Volume(L"D:\\")}, &stop_);
  // Joined before the checks, since destroying a joinable thread would terminate the program.
  stopper.join();
  EXPECT_EQ(CountRuns("-unlimstor"), 1u);  // the stop starts no further run
  EXPECT_EQ(log_.Count("Shadow Storage size limit has been reset"), 0u);
  EXPECT_EQ(log_.Count("An interrupt signal was sent to running process"), 1u);
}

TEST_F(SnapshotPreparationTest, WriterMetadataExcludesTheBuiltInWritersAndMapsOntoTheSnapshots) {
  // The second id differs from a built-in one by case alone, and the blanks and the trailing comma
  // test the trimming.
  Settings("WRITERS_EXCLUDE=30000000-0000-0000-0000-000000000003 ; E8132975-6F93-4464-A53E-1050253AE220,\n");
  SetProfileMembers(R"({"vss_writers": [
    {"name": "Kept", "id": "10000000-0000-0000-0000-000000000001", "instance": "i1",
     "files": [{"path": "D:\\", "filespec": "readme.txt"}]},
    {"name": "Excluded", "id": "30000000-0000-0000-0000-000000000003", "instance": "i3",
     "files": [{"path": "C:\\Excluded", "filespec": "never.txt"}]}]})");
  testbed::WriteAll(AgentFile("force_include.cfg"), winsim::WideToUtf16LeBytes(L"D:\\forced.bin\r\nE:\\elsewhere.bin\r\n"));

  writer_parser::CWriterHelper ids;
  ReadExcludedWriterIds(ids);
  // Two configured ids and three built-in ones make four, because
  // e8132975-6f93-4464-a53e-1050253ae220 is in both groups and lower-casing makes the two equal.
  const Files expected = {L"2707761b-2324-473d-88eb-eb007a359533", L"30000000-0000-0000-0000-000000000003",
                          L"d46bf321-fdba-4a35-8ec3-454df03bc86a", L"e8132975-6f93-4464-a53e-1050253ae220"};
  EXPECT_EQ(ids.excludedWriterIds(), expected);  // sorted, once each, with the built-in three

  const std::vector<VolumeEx> volumes = {WithFileSystem(L"C:\\"), WithFileSystem(L"D:\\")};
  // Here the slot starts empty, so the manager must come from the preparation itself.
  std::shared_ptr<SnapshotMgr> manager;
  PrepareSnapshots(manager, volumes, 0x22, "5a1d0c3e-77aa-4b6f-9d10-0123456789ab", &stop_);
  ASSERT_TRUE(manager && manager->created()) << manager->lastError();
  // The mapping needs the snapshots just made, and it gathers the exclusions on its own, as the
  // comparison of the ids below shows.
  const std::shared_ptr<writer_parser::CWriterHelper> files =
      MapWriterMetadata(volumes, {L"D:\\open.log", L"Z:\\nowhere.log"}, manager->GetSnapshots());
  EXPECT_EQ(files->excludedWriterIds(), expected);
  EXPECT_EQ(log_.Count("Mapping writer metadata with snapshot objects...\r\n"), 1u);

  const auto& byVolume = files->filesByVolume();
  ASSERT_EQ(byVolume.size(), 2u);
  // One file from each source: forced.bin from the force list, open.log from the argument and
  // readme.txt from the writer that is kept. The paths on E: and Z: belong to no volume given and
  // are dropped.
  EXPECT_EQ(byVolume.at(volumes[1].objectName).at(L"D:"), (Files{L"D:\\forced.bin", L"D:\\open.log", L"D:\\readme.txt"}));
  const Files& onC = byVolume.at(volumes[0].objectName).at(L"C:");
  // No writer and no list names this registry hive; the mapping adds it itself.
  EXPECT_NE(std::find(onC.begin(), onC.end(), L"C:\\Windows\\system32\\config\\sam"), onC.end());
  EXPECT_EQ(std::count_if(onC.begin(), onC.end(), [](const std::wstring& f) { return f.find(L"Excluded") != f.npos; }), 0);
  for (const SnapshotInfo& snapshot : manager->GetSnapshots()) {
    // The snapshot reports its mount with a trailing backslash, while the map's keys have none.
    // With two volumes, a mount other than C: can be taken as D:.
    const std::wstring mount = snapshot.sourceVolumeMountPoints == "C:\\" ? L"C:" : L"D:";
    EXPECT_EQ(files->snapshotByMountPoint().at(mount), winsim::Utf8ToWide(snapshot.shadowCopyDeviceName));
  }
}

}  // namespace
