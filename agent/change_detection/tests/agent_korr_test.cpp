/*
 * Checks how a cluster bitmap becomes byte ranges and how those ranges reach the Korr program.
 * BitmapToRanges turns set bits into changes and clear bits into zeros; ExportChanges fills the
 * template, writes korr.json, changes.json and zeros.json and runs the program. The export tests
 * work in a temporary agent folder where a substitute program records its arguments, and they read
 * those files back.
 */
#include "agent/change_detection/agent_korr.h"

#include <gtest/gtest.h>

#include <random>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "testbed/vuva_dir/vuva_dir.h"

namespace {

using Range = AgentKorr::Range;

// The size is in bytes, eight clusters each: Bits(2, {2, 3}) covers 16 clusters with 2 and 3 set.
std::unique_ptr<CChunkBitmap> Bits(std::int64_t bytes, std::initializer_list<std::int64_t> set) {
  auto bitmap = MakeChunkBitmap(bytes, false);
  for (std::int64_t i : set) bitmap->BitmapSet(i);
  return bitmap;
}

TEST(AgentKorrTest, BitmapToRangesTable) {
  struct Case {
    std::int64_t bytes;
    std::vector<std::int64_t> set;
    std::vector<Range> changes;
    std::vector<Range> zeros;
  };
  std::vector<std::int64_t> all(16);
  for (int i = 0; i < 16; ++i) all[i] = i;
  // With 4096-byte clusters, bits 2 and 3 of 16 give one change at 2 * 4096 = 8192 of length 8192,
  // and zeros before it and from 16384 to 65536. An empty bitmap gives a single zero range of
  // length 0.
  const Case cases[] = {
      {2, {2, 3}, {{8192, 8192}}, {{0, 8192}, {16384, 49152}}},
      {2, {0}, {{0, 4096}}, {{4096, 61440}}},
      {2, all, {{0, 65536}}, {}},
      {2, {}, {}, {{0, 65536}}},
      {0, {}, {}, {{0, 0}}},
      {1, {0, 2, 4, 6}, {{0, 4096}, {8192, 4096}, {16384, 4096}, {24576, 4096}},
       {{4096, 4096}, {12288, 4096}, {20480, 4096}, {28672, 4096}}},
      {2, {15}, {{61440, 4096}}, {{0, 61440}}},
  };
  for (const Case& c : cases) {
    auto bitmap = MakeChunkBitmap(c.bytes, false);
    for (std::int64_t i : c.set) bitmap->BitmapSet(i);
    const AgentKorr::Ranges r = AgentKorr::BitmapToRanges(*bitmap, 4096);
    EXPECT_EQ(r.changes, c.changes) << c.bytes << " " << c.set.size();
    EXPECT_EQ(r.zeros, c.zeros) << c.bytes << " " << c.set.size();
  }
}

TEST(AgentKorrTest, ChangesAndZerosTileTheVolumeOnce) {
  // The fixed seed repeats the same 200 bitmaps on every run.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    const std::int64_t bytes = random() % 40;
    auto bitmap = MakeChunkBitmap(bytes, false);
    const int density = static_cast<int>(random() % 100);
    for (std::int64_t i = 0; i < bytes * 8; ++i)
      if (static_cast<int>(random() % 100) < density) bitmap->BitmapSet(i);
    // One of 512, 1024, 2048 or 4096.
    const std::uint64_t unit = 512u << (random() % 4);
    const AgentKorr::Ranges r = AgentKorr::BitmapToRanges(*bitmap, unit);
    // The flag keeps each range's kind through the sort, so its bits can be checked against the
    // bitmap.
    std::vector<std::pair<Range, bool>> all;
    for (const Range& x : r.changes) all.push_back({x, true});
    for (const Range& x : r.zeros) all.push_back({x, false});
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first.offset < b.first.offset; });
    std::uint64_t next = 0;
    for (const auto& [range, changed] : all) {
      // Sorted by offset, each range has to start where the one before ended, which rules out gaps
      // and overlaps in one check.
      ASSERT_EQ(range.offset, next);
      ASSERT_TRUE(range.length > 0 || bytes == 0);
      for (std::uint64_t i = range.offset / unit; i < (range.offset + range.length) / unit; ++i)
        ASSERT_EQ(bitmap->Get(static_cast<std::int64_t>(i)), changed) << i;
      next += range.length;
    }
    // Catches a missing tail, which the walk above cannot see.
    EXPECT_EQ(next, static_cast<std::uint64_t>(bytes) * 8 * unit);
  }
}

TEST(AgentKorrTest, ArrayText) {
  EXPECT_EQ(AgentKorr::ArrayText({}), "[\n]\n");
  EXPECT_EQ(AgentKorr::ArrayText({{0, 8192}, {16384, 49152}}),
            "[\n        {\"offset\":0, \"length\":8192},\n        {\"offset\":16384, \"length\":49152}\n]\n");
}

class AgentKorrExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace();
    folder_ = root_.path() / "agent";
    // The Korr program's stand-in records its arguments, refuses invalid JSON and exits as told; the
    // korr template is this test's own, with a second "%stream_id%".
    testbed::InstallVuvaDir(folder_);
    testbed::WriteAll(folder_ / "korr_configs_src/korr.json.in",
                      "{\"stream\": \"%stream_id%\", \"volume\": \"%volume_id%\", \"prev\": \"%prev_stream_id%\", "
                      "\"again\": \"%stream_id%\"}\n");
  }
  AgentKorr Korr() { return AgentKorr(folder_.wstring() + L"/"); }
  std::string Read(const char* name) { return testbed::ReadAll(folder_ / name); }

  testbed::TempMachineRoot root_;
  std::optional<testbed::LogCapture> log_;
  std::filesystem::path folder_;
};

TEST_F(AgentKorrExportTest, FirstAndLaterExport) {
  const AgentKorr::VolumeInfo volume(L"\\\\?\\Volume{1a2b-3c}\\");
  auto bitmap = Bits(2, {2, 3});
  const AgentKorr::Ranges ranges = AgentKorr::BitmapToRanges(*bitmap, 4096);
  AgentKorr korr = Korr();
  ASSERT_TRUE(korr.ExportChanges(volume, L"\\\\?\\GLOBALROOT\\Device\\Copy1", ranges, true, nullptr));
  // Only the first %stream_id% is replaced; the second stays in the output. The previous stream is
  // empty on a first export, and backslashes are doubled for JSON.
  EXPECT_EQ(Read("korr.json"),
            "{\"stream\": \"\\\\\\\\?\\\\Volume{1a2b-3c}\\\\\", \"volume\": \"\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\Copy1\", "
            "\"prev\": \"\", \"again\": \"%stream_id%\"}\n");
  EXPECT_EQ(Read("changes.json"), "{\"changes\": [\n        {\"offset\":8192, \"length\":8192}\n]\n}\n");
  EXPECT_EQ(Read("zeros.json"),
            "{\"zeros\": [\n        {\"offset\":0, \"length\":8192},\n        {\"offset\":16384, \"length\":49152}\n]\n}\n");
  EXPECT_EQ(Read("vuva_argv.txt"), "korr.json\n");

  // A later export names the volume as its previous stream and sends no zero ranges, though
  // `ranges` still holds some.
  ASSERT_TRUE(korr.ExportChanges(volume, L"v2", ranges, false, nullptr));
  EXPECT_NE(Read("korr.json").find("\"prev\": \"\\\\\\\\?\\\\Volume{1a2b-3c}\\\\\""), std::string::npos);
  EXPECT_EQ(Read("zeros.json"), "{\"zeros\": []}\n");
  // Has an independent JSON parser accept all three files.
  for (const char* f : {"korr.json", "changes.json", "zeros.json"})
    EXPECT_EQ(testbed::RunProgram({"python3", "-m", "json.tool", (folder_ / f).string()}).exitCode, 0) << f;
}

TEST_F(AgentKorrExportTest, ExitCodeAndMissingTemplates) {
  const AgentKorr::VolumeInfo volume(L"\\\\?\\Volume{1a2b-3c}\\");
  auto bitmap = Bits(1, {1});
  const AgentKorr::Ranges ranges = AgentKorr::BitmapToRanges(*bitmap, 4096);
  AgentKorr korr = Korr();
  // Exit code 3 from the program has to surface as a failed export.
  testbed::SetVuvaExitCode(folder_, 3);
  EXPECT_FALSE(korr.ExportChanges(volume, L"v", ranges, true, nullptr));

  testbed::SetVuvaExitCode(folder_, 0);
  // Removes the record of the first run, so that its absence below proves no second run took
  // place.
  std::filesystem::remove(folder_ / "vuva_argv.txt");
  std::filesystem::remove(folder_ / "korr_configs_src/korr.json.in");
  EXPECT_FALSE(korr.ExportChanges(volume, L"v", ranges, true, nullptr));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "korr_configs_src/korr.json.in"));  // created empty
  EXPECT_EQ(Read("korr_configs_src/korr.json.in"), "");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "vuva_argv.txt"));  // the program did not run
}

}  // namespace
