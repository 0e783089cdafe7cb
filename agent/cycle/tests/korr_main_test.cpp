// Korr mode's runs in this process on the "korr" machine: the snapshot tool stand-in takes the
// snapshots, the agent's change detection reads them, the Vuva.dir stand-in keeps what each volume's
// hand-off gave it, and independent NTFS tools say where the files' clusters are.
#include <gtest/gtest.h>
#include <picojson.h>

#include <cerrno>
#include <filesystem>

#include "agent/cycle/agent_cycle.h"
#include "agent/cycle/tests/korr_machine.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/files/faulty_file_system.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;

namespace {

using korr_test::CoversAll;
using korr_test::CoversAny;
using korr_test::ClusterSize;
using korr_test::FileRuns;
using korr_test::MftRecords;
using korr_test::SameBytes;

constexpr char kBom[] = "\xEF\xBB\xBF";
constexpr const char* kBaselineFiles[] = {"_lsn.bin", "_scratchlsn.bin", "_ignorebitmap.bin", "_ignorebitmap_last.bin"};
constexpr char kAppendToChangeBin[] = R"([{"append": "change.bin", "text": "one more line\r\n"}])";

class KorrMainTest : public korr_test::KorrMachine {
 protected:
  std::string Stream(char drive) const { return winsim::WideToUtf8(GuidPath(drive)); }
  // The baseline: the scratch LSN file is the LSN file and the last ignore bitmap the ignore bitmap.
  bool BaselineIsThisRun(char drive) const {
    return SameBytes(VolumeFile(drive, "_scratchlsn.bin"), VolumeFile(drive, "_lsn.bin")) &&
           SameBytes(VolumeFile(drive, "_ignorebitmap_last.bin"), VolumeFile(drive, "_ignorebitmap.bin"));
  }
  // A copy of the volume's baseline files beside them, as "<name>.before".
  void KeepBaseline(char drive) const {
    for (const char* suffix : {"_scratchlsn.bin", "_ignorebitmap_last.bin"}) {
      const fs::path file = VolumeFile(drive, suffix);
      fs::copy_file(file, file.string() + ".before", fs::copy_options::overwrite_existing);
    }
  }
  bool BaselineAsKept(char drive, const char* suffix) const {
    const fs::path file = VolumeFile(drive, suffix);
    return SameBytes(file, file.string() + ".before");
  }
  // Whether the run's changes cover every cluster of the file, and whether they touch any.
  bool ChangesCover(const testbed::VuvaRun& run, char drive, const std::string& file) const {
    return CoversAll(run.changeRanges, FileRuns(Image(drive), file), ClusterSize(Image(drive)));
  }
  bool ChangesTouch(const testbed::VuvaRun& run, char drive, const std::string& file) const {
    return CoversAny(run.changeRanges, FileRuns(Image(drive), file), ClusterSize(Image(drive)));
  }
  // The stand-in's runs of one volume.
  std::vector<testbed::VuvaRun> RunsOf(char drive) const {
    std::vector<testbed::VuvaRun> runs;
    for (testbed::VuvaRun& run : VuvaRuns())
      if (run.streamId == Stream(drive)) runs.push_back(std::move(run));
    return runs;
  }
};

TEST_F(KorrMainTest, FirstRunThenTheChangesOfAnEditedFile) {
  ASSERT_TRUE(Run()) << log_.Text();
  std::vector<testbed::VuvaRun> runs = VuvaRuns();
  ASSERT_EQ(runs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const char drive = "CD"[i];
    SCOPED_TRACE(drive);
    for (const char* suffix : kBaselineFiles) EXPECT_TRUE(fs::is_regular_file(VolumeFile(drive, suffix))) << suffix;
    EXPECT_EQ(testbed::ReadRange(VolumeFile(drive, "_userfiles.csv"), 0, 3), kBom);
    for (const char* suffix : {"_ignored.csv", "_skipped.csv", "_staged.csv"})
      EXPECT_FALSE(fs::exists(VolumeFile(drive, suffix))) << suffix;
    const std::uint64_t records = MftRecords(Image(drive));
    EXPECT_EQ(fs::file_size(VolumeFile(drive, "_lsn.bin")), records * 8);
    EXPECT_EQ(fs::file_size(VolumeFile(drive, "_scratchlsn.bin")), records * 8);
    EXPECT_TRUE(BaselineIsThisRun(drive));
    // A first run: no previous stream, and the zero ranges with the changes tile the volume.
    EXPECT_EQ(runs[i].streamId, Stream(drive));
    EXPECT_EQ(runs[i].prevStreamId, "");
    EXPECT_EQ(runs[i].volumeId.rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", 0), 0u) << runs[i].volumeId;
    EXPECT_FALSE(runs[i].zeroRanges.empty());
    EXPECT_TRUE(ChangesCover(runs[i], drive, "/change.bin"));
  }
  EXPECT_EQ(Id('C').rfind("12ab34cd_5e6f_", 0), 0u);

  Edit("C:", kAppendToChangeBin);
  ASSERT_TRUE(Run()) << log_.Text();
  runs = VuvaRuns();
  ASSERT_EQ(runs.size(), 4u);
  const testbed::VuvaRun& c = runs[2];
  const testbed::VuvaRun& d = runs[3];
  for (const testbed::VuvaRun* run : {&c, &d}) {
    EXPECT_EQ(run->prevStreamId, run->streamId);
    EXPECT_EQ(run->zeros, "{\"zeros\": []}\n");
  }
  EXPECT_EQ(c.streamId, Stream('C'));
  EXPECT_TRUE(ChangesCover(c, 'C', "/change.bin"));
  EXPECT_FALSE(ChangesTouch(c, 'C', "/big.bin"));
  EXPECT_FALSE(ChangesTouch(d, 'D', "/change.bin"));
  EXPECT_FALSE(ChangesTouch(d, 'D', "/big.bin"));
  EXPECT_TRUE(BaselineIsThisRun('C'));
  EXPECT_TRUE(BaselineIsThisRun('D'));
}

// A volume whose hand-off fails keeps its baseline (none after a first run, so the next run is a
// first run again); the other volume's baseline moves on, and the change is handed off later.
TEST_F(KorrMainTest, AVolumeThatVuvaRefusesKeepsItsBaseline) {
  testbed::SetVuvaStreamExitCode(agent_, Stream('C'), 1);
  EXPECT_FALSE(Run());
  EXPECT_EQ(RunsOf('C').size(), 1u);
  EXPECT_FALSE(fs::exists(VolumeFile('C', "_scratchlsn.bin")));
  EXPECT_TRUE(BaselineIsThisRun('D'));
  KeepBaseline('D');

  Edit("C:", kAppendToChangeBin);
  Edit("D:", kAppendToChangeBin);
  testbed::SetVuvaStreamExitCode(agent_, Stream('C'), 0);
  testbed::SetVuvaStreamExitCode(agent_, Stream('D'), 1);
  EXPECT_FALSE(Run());
  ASSERT_EQ(RunsOf('C').size(), 2u);
  EXPECT_EQ(RunsOf('C')[1].prevStreamId, "");
  EXPECT_FALSE(RunsOf('C')[1].zeroRanges.empty());
  EXPECT_TRUE(BaselineIsThisRun('C'));
  EXPECT_TRUE(BaselineAsKept('D', "_scratchlsn.bin"));
  EXPECT_TRUE(BaselineAsKept('D', "_ignorebitmap_last.bin"));
  EXPECT_FALSE(SameBytes(VolumeFile('D', "_lsn.bin"), VolumeFile('D', "_scratchlsn.bin")));  // the edit's LSN

  testbed::SetVuvaStreamExitCode(agent_, Stream('D'), 0);
  EXPECT_TRUE(Run());
  ASSERT_EQ(RunsOf('D').size(), 3u);
  EXPECT_TRUE(ChangesCover(RunsOf('D')[2], 'D', "/change.bin"));
  EXPECT_FALSE(ChangesTouch(RunsOf('D')[2], 'D', "/big.bin"));
  EXPECT_TRUE(BaselineIsThisRun('D'));
}

// A baseline copy that fails fails its volume and leaves its scratch LSN file the old one, so the
// change is handed off again once the copies succeed; the other volume goes on.
TEST_F(KorrMainTest, AFailedBaselineCopyFailsItsVolumeAndKeepsItsBaseline) {
  ASSERT_TRUE(Run());
  KeepBaseline('C');
  Edit("C:", kAppendToChangeBin);
  Edit("D:", kAppendToChangeBin);
  const std::string scratch = Id('C') + "_scratchlsn.bin";
  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    faulty.Fail(winsim::FileCall::write, 1, ENOSPC, scratch + ".temp");
    EXPECT_FALSE(Run());
    CConfigFile::ReleaseAll();  // the settings files stay open in their instances
  }
  EXPECT_TRUE(BaselineAsKept('C', "_scratchlsn.bin"));
  EXPECT_TRUE(BaselineAsKept('C', "_ignorebitmap_last.bin"));  // neither copy replaced its target
  EXPECT_FALSE(fs::exists(agent_ / (scratch + ".temp")));
  EXPECT_FALSE(fs::exists(VolumeFile('C', "_ignorebitmap_last.bin.temp")));
  EXPECT_EQ(log_.Count("Failed to copy "), 1u) << log_.Text();
  EXPECT_TRUE(BaselineIsThisRun('D'));
  EXPECT_TRUE(ChangesCover(RunsOf('D').back(), 'D', "/change.bin"));

  {
    winsim::FaultyFileSystem faulty;
    winsim::ScopedFileSystem scope(faulty);
    faulty.Fail(winsim::FileCall::rename, 1, EIO, scratch);
    EXPECT_FALSE(Run());
    CConfigFile::ReleaseAll();
  }
  EXPECT_TRUE(BaselineAsKept('C', "_scratchlsn.bin"));
  EXPECT_FALSE(fs::exists(agent_ / (scratch + ".temp")));

  ASSERT_TRUE(Run());
  const std::vector<testbed::VuvaRun> runs = RunsOf('C');
  ASSERT_EQ(runs.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(ChangesCover(runs[i], 'C', "/change.bin")) << i;
  EXPECT_TRUE(BaselineIsThisRun('C'));
}

TEST_F(KorrMainTest, ListsAreWrittenAnewWithAByteOrderMarkWhenTheirKeyIsExactlyTrue) {
  Configure("BACKUP_VOLUMES=D\r\nLIST_IGNORED=True\r\nLIST_SKIPPED=true\r\n");
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fs::exists(VolumeFile('D', "_ignored.csv")));
  EXPECT_FALSE(fs::exists(VolumeFile('D', "_staged.csv")));
  const std::string skipped = testbed::ReadAll(VolumeFile('D', "_skipped.csv"));
  EXPECT_EQ(skipped.substr(0, 3), kBom);
  EXPECT_GT(skipped.size(), 3u);  // the unused records at least
  EXPECT_EQ(testbed::ReadRange(VolumeFile('D', "_userfiles.csv"), 0, 3), kBom);

  Configure("BACKUP_VOLUMES=D\r\nLIST_IGNORED=true\r\nLIST_SKIPPED=true\r\n");
  ASSERT_TRUE(Run());
  EXPECT_EQ(testbed::ReadRange(VolumeFile('D', "_ignored.csv"), 0, 3), kBom);
  const std::string again = testbed::ReadAll(VolumeFile('D', "_skipped.csv"));
  EXPECT_EQ(again.substr(0, 3), kBom);
  EXPECT_EQ(again.find(kBom, 3), std::string::npos);  // created anew, not appended to
  EXPECT_FALSE(fs::exists(VolumeFile('C', "_userfiles.csv")));
}

// A pattern that does not compile is left out with its warning; the other patterns ignore their files.
TEST_F(KorrMainTest, ABadIgnorePatternIsSkippedAndTheOthersApply) {
  Configure("BACKUP_VOLUMES=D\r\nLIST_IGNORED=true\r\n");
  testbed::WriteAll(agent_ / "custom_ignore.cfg", "[Config]\r\nfiles=([;big\\.bin\r\n");
  ASSERT_TRUE(Run()) << log_.Text();
  EXPECT_EQ(log_.Count("    WARN: Bad regex expression: ([. Backup will proceed without ignoring files matches this "
                       "expression \r\n"),
            1u)
      << log_.Text();
  EXPECT_EQ(log_.Count("Analysing "), 0u);
  EXPECT_EQ(log_.Count("Files to ignore count: "), 0u);
  EXPECT_NE(testbed::ReadAll(VolumeFile('D', "_ignored.csv")).find(":rule:big.bin:"), std::string::npos);
  const std::vector<testbed::VuvaRun> runs = VuvaRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(ChangesTouch(runs[0], 'D', "/big.bin"));
  EXPECT_TRUE(ChangesCover(runs[0], 'D', "/change.bin"));
}

// The mount points are read through one ERROR_MORE_DATA and reach the selection in UTF-8; a volume
// left out gets no snapshot, no files and no hand-off; the selection is read afresh by every run.
TEST_F(KorrMainTest, TheSelectionReadsEveryMountPointAsTheDiscoveryDoes) {
  ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile([](picojson::object& profile) {
    discovery_test::StorageVolume(profile, 1)["faults"] =
        picojson::value(picojson::object{{"mount_paths", picojson::value("234 once")}});
    picojson::array& mounts = discovery_test::StorageVolume(profile, 2)["mounts"].get<picojson::array>();
    mounts.push_back(picojson::value("C:\\D\xC3\xA4t\xC3\xA4\\"));
  }));
  Configure("BACKUP_VOLUMES=C,D\r\nIGNORE_MOUNT=C:\\D\xC3\xA4t\xC3\xA4\r\n");
  ASSERT_TRUE(Run()) << log_.Text();
  const std::vector<testbed::VuvaRun> runs = VuvaRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].streamId, Stream('C'));
  EXPECT_TRUE(fs::exists(VolumeFile('C', "_lsn.bin")));
  for (const char* suffix : {"_lsn.bin", "_scratchlsn.bin", "_userfiles.csv", "_ignorebitmap.bin"})
    EXPECT_FALSE(fs::exists(VolumeFile('D', suffix))) << suffix;
  std::size_t creations = 0;
  const std::string d = winsim::WideToUtf8(GuidPath('D')).substr(4, 44);  // "Volume{...}"
  for (const std::vector<std::string>& call : testbed::SnapshotToolCalls()) {
    if (call.size() < 2 || call[1].rfind("-snaplevel=", 0) != 0) continue;
    ++creations;
    for (const std::string& argument : call) EXPECT_EQ(argument.find(d), std::string::npos) << argument;
  }
  EXPECT_EQ(creations, 1u);

  Configure("BACKUP_VOLUMES=F\r\n");
  EXPECT_TRUE(Run());
  EXPECT_EQ(VuvaRuns().size(), 1u);
  std::size_t later = 0;
  for (const std::vector<std::string>& call : testbed::SnapshotToolCalls())
    if (call.size() >= 2 && call[1].rfind("-snaplevel=", 0) == 0) ++later;
  EXPECT_EQ(later, 1u);  // nothing selected: no snapshots
}

// A selected volume whose snapshot holds no NTFS fails its hand-off, saying so; the others go on.
TEST_F(KorrMainTest, ASelectedVolumeThatIsNotNtfsFails) {
  Configure("BACKUP_VOLUMES=C,E\r\n");
  EXPECT_FALSE(Run());
  EXPECT_EQ(log_.Count("   ERROR: " + Stream('E') + ": no NTFS volume could be read on its snapshot "), 1u)
      << log_.Text();
  const std::vector<testbed::VuvaRun> runs = VuvaRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].streamId, Stream('C'));
  for (const char* suffix : kBaselineFiles) EXPECT_FALSE(fs::exists(VolumeFile('E', suffix))) << suffix;
  EXPECT_TRUE(BaselineIsThisRun('C'));
}

// A rezeze.cfg that cannot be read selects nothing by defaults: the run fails, saying so, and takes
// no snapshot.
TEST_F(KorrMainTest, AnUnreadableConfigurationHandsNothingOff) {
  fs::remove(agent_ / "rezeze.cfg");
  fs::create_directory(agent_ / "rezeze.cfg");
  CConfigFile::ReleaseAll();
  EXPECT_FALSE(Run());
  EXPECT_EQ(log_.Count("   ERROR: Configuration file rezeze.cfg missing or invalid: no volume was handed off\r\n"), 1u)
      << log_.Text();
  EXPECT_TRUE(VuvaRuns().empty());
  EXPECT_TRUE(testbed::SnapshotToolCalls().empty());
}

// With USE_ZIROVAD a run keeps its snapshots for the next run's comparison only when it handed every
// volume off; after a failed run the next one compares with the snapshots of the last good one.
TEST_F(KorrMainTest, AFailedRunLeavesTheSnapshotsOfTheLastGoodRunForTheNext) {
  // The first run waits for the previous run's details file, which it does not find, in scaled time.
  ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile(
      [](picojson::object& profile) { profile["time_scale"] = picojson::value(60.0); }));
  Configure("BACKUP_VOLUMES=C,D\r\nUSE_ZIROVAD=true\r\n");
  ASSERT_TRUE(Run()) << log_.Text();
  const std::string kept = testbed::ReadAll(agent_ / "snapshotDetails_last.txt");
  ASSERT_FALSE(kept.empty());
  testbed::SetVuvaStreamExitCode(agent_, Stream('D'), 1);
  EXPECT_FALSE(Run());
  EXPECT_EQ(testbed::ReadAll(agent_ / "snapshotDetails_last.txt"), kept);
  testbed::SetVuvaStreamExitCode(agent_, Stream('D'), 0);
  EXPECT_TRUE(Run());
  EXPECT_NE(testbed::ReadAll(agent_ / "snapshotDetails_last.txt"), kept);
}

}  // namespace
