/*
 * Checks the run log through the files it leaves: rotation by size, the time prefix, the level
 * filter, the record length limit, the bitmap summary and the crash path's records. The log and
 * its level are shared by the whole process, so the fixture closes the log and restores the
 * default level after each test. Most tests open a fresh file, write, close the log and only then
 * compare the complete text, which is exact because the zone is UTC and the clock stands still.
 */
#include "Zirovad/run_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/files/whole_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/clock/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2024-03-05 07:08:09 local time, the zone being UTC.
constexpr char kPrefix[] = "03/05/2024 07:08:09: ";

// Gives each test a temporary folder, the UTC zone and a clock fixed at the moment spelled out in
// kPrefix.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  // Without this reset a level set by one test, such as 0 or 6, would filter the records of the
  // next.
  void TearDown() override {
    zirovad::CloseLog();
    zirovad::SetLogLevel(zirovad::kDefaultLogLevel);
  }
  std::string Name(const std::string& file) const { return (dir_.path() / file).string(); }
  // Returns the full path so that the caller can read the file back after closing the log. A
  // failed open is reported here, but the test goes on.
  std::string Open(const std::string& file) {
    zirovad::OpenLog(Name(file));
    EXPECT_TRUE(zirovad::IsLogOpen());
    return Name(file);
  }

  testbed::TempDir dir_{"zirovad-log"};
  // No test passes this clock on: its being alive is enough for ordinary records to carry kPrefix.
  winsim::ManualClock clock_{sys_days{year{2024} / March / 5} + hours(7) + minutes(8) + seconds(9)};
};

// Each name goes through four sizes in a row, and every step relies on the files the previous one
// left. The limit is exclusive: 524287 bytes stay, 524288 rotate.
TEST_F(RunLogTest, SizeCheckRotatesAboveTheLimitAndKeepsTwoCopies) {
  const struct {
    const char* log;
    const char* first;
    const char* second;
  } names[] = {
      {"Zirovad_C_log.txt", "Zirovad_C_log.1.txt", "Zirovad_C_log.2.txt"},
      {"x.dat", "x.dat.1", "x.dat.2"},
      {"a.log/Zirovad_log.txt", "a.log/Zirovad_log.1.txt", "a.log/Zirovad_log.2.txt"},  // split in the name only
      {"run.log.txt", "run.1.log.txt", "run.2.log.txt"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.log);
    const fs::path log = dir_.path() / n.log, first = dir_.path() / n.first, second = dir_.path() / n.second;
    testbed::WriteAll(log, std::string(zirovad::kLogRotateAbove, 'a'));  // 524287 bytes: stays
    zirovad::CheckLogSize(log.string());
    EXPECT_EQ(fs::file_size(log), 524287u);
    EXPECT_FALSE(fs::exists(first));

    testbed::WriteAll(log, std::string(524288, 'b'));  // no older copies: the log just moves
    zirovad::CheckLogSize(log.string());
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(testbed::ReadAll(first), std::string(524288, 'b'));
    EXPECT_FALSE(fs::exists(second));

    // The log is recreated because the previous rotation moved it away. The older copy has to move
    // to .2 before the log takes its place at .1, or the 'b' content would be lost.
    testbed::WriteAll(log, std::string(600000, 'c'));  // .1 moves to .2
    zirovad::CheckLogSize(log.string());
    EXPECT_EQ(testbed::ReadAll(first), std::string(600000, 'c'));
    EXPECT_EQ(testbed::ReadAll(second), std::string(524288, 'b'));

    // With both copies present, 'b' in .2 is replaced by 'c' from .1, and 'd' becomes .1, so no
    // third copy appears.
    testbed::WriteAll(log, std::string(524289, 'd'));  // the oldest copy goes
    zirovad::CheckLogSize(log.string());
    EXPECT_EQ(testbed::ReadAll(first), std::string(524289, 'd'));
    EXPECT_EQ(testbed::ReadAll(second), std::string(600000, 'c'));
  }
  zirovad::CheckLogSize(Name("missing.txt"));  // nothing to rotate
  EXPECT_FALSE(fs::exists(dir_.path() / "missing.1.txt"));

  std::string base, extension;
  // The dot in the folder "x.log" must not be taken for the start of the extension.
  zirovad::SplitLogName("C:\\x.log\\run.txt", &base, &extension);
  EXPECT_EQ(base, "C:\\x.log\\run");
  EXPECT_EQ(extension, ".txt");
}

TEST_F(RunLogTest, RecordsCarryTheLocalTimePrefixAndPassTheLevelFilter) {
  // Records of levels 1, 3, 4 and 5; how many of them each configured level keeps.
  const std::string records[] = {"e\n", "fact\r\n", "step 7", "diag\r\n"};
  // Indexed by configured level. A record is kept when its own level is not above the configured
  // one: level 2 keeps just "e", level 3 adds "fact", and 6 keeps no more than 5 because no record
  // lies higher.
  const int kept[] = {0, 1, 1, 2, 3, 4, 4};
  for (int level = 0; level <= 6; ++level) {
    SCOPED_TRACE(level);
    const std::string log = Open("level" + std::to_string(level) + ".txt");
    zirovad::SetLogLevel(level);
    zirovad::WriteLog(zirovad::kLogErrors, "e\n");
    zirovad::WriteLog(zirovad::kLogFacts, "%s\r\n", "fact");
    zirovad::WriteLog(zirovad::kLogProgress, "step %d", 7);  // no line end is added
    zirovad::WriteLog(zirovad::kLogDiagnostics, "diag\r\n");
    zirovad::CloseLog();
    std::string expected;
    // Kept records are always the first ones of the array, since it is sorted by level. "step 7"
    // has no line end, so the prefix of "diag" follows it on the same line.
    for (int k = 0; k < kept[level]; ++k) expected += kPrefix + records[k];
    EXPECT_EQ(testbed::ReadAll(log), expected);
  }
}

TEST_F(RunLogTest, OversizedRecordIsDroppedAndLaterOnesWritten) {
  const std::string log = Open("big.txt");
  // The limit counts the prefix too. sizeof includes the terminating zero, so 1 is taken off,
  // leaving the prefix's 21 characters to subtract from the limit.
  const std::size_t room = zirovad::kLogRecordLimit - (sizeof kPrefix - 1);
  zirovad::WriteLog(zirovad::kLogFacts, "%s", std::string(room + 1, 'x').c_str());
  zirovad::WriteLog(zirovad::kLogFacts, "next\r\n");
  zirovad::WriteLog(zirovad::kLogFacts, "%s", std::string(room, 'y').c_str());  // exactly fits
  zirovad::CloseLog();
  zirovad::WriteLog(zirovad::kLogErrors, "after close\r\n");
  // The record one character too long leaves no trace, not even a prefix or a shortened text, and
  // the one written after the close is missing as well.
  EXPECT_EQ(testbed::ReadAll(log), std::string(kPrefix) + "next\r\n" + kPrefix + std::string(room, 'y'));

  zirovad::OpenLog(Name("no/such/folder/log.txt"));  // cannot be opened: records are dropped
  EXPECT_FALSE(zirovad::IsLogOpen());
  zirovad::WriteLog(zirovad::kLogErrors, "lost\r\n");
}

TEST_F(RunLogTest, BitmapSummaryShowsPictureAndSizeAboveTheFactsLevel) {
  // 2048 clusters in 256 bytes. Clusters 0 to 99 and cluster 2000 are set, 101 in all, so the size
  // line at 4096 bytes per cluster reads 413696.
  CChunkBitmap bitmap(2048 / 8, false);
  bitmap.SetRange(std::int64_t{0}, std::int64_t{100});
  bitmap.BitmapSet(2000);
  const std::string picture = bitmap.RenderSummary(" _ |   Xx.");
  ASSERT_EQ(picture.size(), 5u * (80u + 2u));  // five lines: 78 cells between two borders, CR LF

  const struct {
    int level;
    std::uint32_t bytesPerCluster;
    std::string expected;
  } cases[] = {
      {3, 4096, ""},
      {3, 0, ""},
      {4, 0, std::string(kPrefix) + "Changed clusters \n" + picture},
      {4, 4096,
       std::string(kPrefix) + "Changed clusters \n" + picture + "Size: " + std::to_string(101 * 4096) + "\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    const std::string log = Open("bitmap" + std::to_string(n) + ".txt");
    zirovad::SetLogLevel(c.level);
    zirovad::LogBitmapSummary("Changed clusters \n", bitmap, c.bytesPerCluster);
    zirovad::CloseLog();
    EXPECT_EQ(testbed::ReadAll(log), c.expected);
  }
}

// The crash path's records: the same prefix (from the real time: it asks no clock of the process)
// and level filter, nothing written before the log is open.
TEST_F(RunLogTest, CrashPathRecordsHaveThePrefixAndPassTheLevelFilter) {
  zirovad::WriteLogOnCrashPath(zirovad::kLogErrors, "before the log\r\n");
  const std::string log = Open("crash.txt");
  zirovad::WriteLogOnCrashPath(zirovad::kLogErrors, "Creating crush dump file...");
  zirovad::SetLogLevel(0);
  zirovad::WriteLogOnCrashPath(zirovad::kLogErrors, "dropped");
  zirovad::SetLogLevel(1);
  zirovad::WriteLogOnCrashPath(zirovad::kLogErrors, std::string(2000, 'x'));
  zirovad::CloseLog();
  const std::string text = testbed::ReadAll(log);
  // The time is matched by shape because it comes from the real clock. The 2000 characters are cut
  // to 1002, which with the 21 of the prefix makes 1023; an ordinary record over its limit is
  // dropped whole instead.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: Creating crush dump file\.\.\.)"
                                                R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d: x{1002})")))
      << text;
}

}  // namespace
