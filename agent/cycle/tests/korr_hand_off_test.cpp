// One volume's hand-off and its names, on the "korr" machine's snapshots.
#include "agent/cycle/korr_hand_off.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cycle/korr_main.h"
#include "agent/cycle/tests/korr_machine.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;

namespace {

TEST(KorrNamesTest, TheIdIsTheTextBetweenTheFirstBracesWithUnderscores) {
  testbed::LogCapture log;
  const struct {
    const wchar_t* path;
    // An empty id and no id are different results: "{}" gives an empty string, while a missing
    // brace, or a closing one before the opening one, gives nullopt.
    std::optional<std::wstring> id;
  } cases[] = {
      {L"\\\\?\\Volume{12ab-34cd}\\", L"12ab_34cd"},
      {L"\\\\?\\Volume{12ab34cd-5e6f-4a01-8b02-00000000c001}\\", L"12ab34cd_5e6f_4a01_8b02_00000000c001"},
      {L"{a-b}{c-d}", L"a_b"},
      {L"{}", L""},
      {L"\\\\?\\Volume12ab\\", std::nullopt},
      {L"\\\\?\\Volume{12ab\\", std::nullopt},
      {L"x}{y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korr::ExtractBracedId(c.path), c.id) << winsim::WideToUtf8(c.path);
  const korr::KorrVolumeFiles files = korr::MakeKorrVolumeFiles(L"12ab_34cd");
  // Only the file names are compared, so the folder part of these paths is left unchecked.
  EXPECT_EQ(fs::path(files.lsn).filename(), "12ab_34cd_lsn.bin");
  EXPECT_EQ(fs::path(files.scratchLsn).filename(), "12ab_34cd_scratchlsn.bin");
  EXPECT_EQ(fs::path(files.ignoreBitmap).filename(), "12ab_34cd_ignorebitmap.bin");
  EXPECT_EQ(fs::path(files.ignoreBitmapLast).filename(), "12ab_34cd_ignorebitmap_last.bin");
}

class KorrHandOffTest : public korr_test::KorrMachine {};

// A GUID path without braces names no files: that volume fails, warned about, and leaves nothing
// behind; the volume whose snapshots it was given still hands off.
TEST_F(KorrHandOffTest, AGuidPathWithoutBracesFailsOnlyItsVolume) {
  std::optional<AgentKorr::VolumeInfo> c = korr::LoadVolumeInfo(GuidPath('C'));
  // Fatal, because the following lines dereference the optional.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fileSystemName, L"NTFS");
  EXPECT_EQ(c->label, L"Korr C");
  EXPECT_EQ(c->mountPoints, std::vector<std::wstring>{L"C:\\"});
  EXPECT_FALSE(c->compressed);
  std::vector<AgentKorr::VolumeInfo> volumes;
  // The info is moved into the list, so from here on the volume is reached as volumes[0] and `c`
  // is not used again.
  volumes.push_back(std::move(*c));
  const std::shared_ptr<SnapshotMgr> manager = korr::KorrPrepareSnapshots(volumes, "", stop_);
  ASSERT_TRUE(manager->created()) << manager->lastError();
  const std::wstring braceless = L"\\\\?\\Volume12ab34cd\\";
  // The braceless name is given C:'s snapshots, so its hand-off cannot fail for lack of an entry
  // in this map and the failure comes from the name itself.
  manager->snapshotsByVolume()[braceless] = manager->snapshotsByVolume()[GuidPath('C')];
  const IgnorePatterns patterns;
  korr::KorrHandOff handOff(*manager, patterns, stop_);

  std::size_t files = 0;
  // Regular files are counted before and after the failing call; an unchanged count shows that it
  // left no additional file in the agent folder.
  for (const auto& entry : fs::directory_iterator(agent_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_FALSE(handOff.HandOffVolume(AgentKorr::VolumeInfo(braceless, L"NTFS")));
  std::size_t after = 0;
  for (const auto& entry : fs::directory_iterator(agent_)) after += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(after, files);
  EXPECT_TRUE(VuvaRuns().empty());
  // The warning quotes the path in UTF-8, and the count of 1 requires it to be logged once only.
  EXPECT_EQ(log_.Count("    WARN: Failed to convert \"" + winsim::WideToUtf8(braceless) + "\" uuid.\r\n"), 1u)
      << log_.Text();

  EXPECT_TRUE(handOff.HandOffVolume(volumes[0]));
  // One run in total: the failed volume added none, and the good one was handed off once.
  EXPECT_EQ(VuvaRuns().size(), 1u);
  manager->ReleaseSnapshots();
}

// A stop during the change detection leaves a partial bitmap: nothing is handed off and no baseline
// is made of it.
TEST_F(KorrHandOffTest, AStopDuringTheDetectionHandsNothingOff) {
  std::vector<AgentKorr::VolumeInfo> volumes;
  volumes.push_back(*korr::LoadVolumeInfo(GuidPath('D')));
  const std::shared_ptr<SnapshotMgr> manager = korr::KorrPrepareSnapshots(volumes, "", stop_);
  ASSERT_TRUE(manager->created()) << manager->lastError();
  const IgnorePatterns patterns;
  korr::KorrHandOff handOff(*manager, patterns, stop_);
  // KorrPrepareSnapshots was given the same event, so it is set only after the snapshots exist.
  // Being a manual-reset event, it stays set for every later check during the hand-off.
  stop_.Set();
  EXPECT_FALSE(handOff.HandOffVolume(volumes[0]));
  EXPECT_FALSE(fs::exists(agent_ / "korr.json"));  // the export did not begin
  EXPECT_TRUE(VuvaRuns().empty());
  // Without a scratch LSN file the volume still has no baseline, so its next run would count as a
  // first run.
  EXPECT_FALSE(fs::exists(VolumeFile('D', "_scratchlsn.bin")));
  manager->ReleaseCurrentSnapshots();
}

}  // namespace
