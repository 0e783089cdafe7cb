/*
 * Tests the logger that SystrayLog installs as spdlog's default: the shape of a line, the level
 * filter, the rotation of files, and a start-up whose log file cannot be opened. Messages go
 * through short-lived holder objects, and the default logger is flushed before its output is
 * examined. Standard output is captured because the logger writes there as well.
 */
#include "tray/src/systray_log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tray/src/dezudov_app.h"
#include "tray/src/tray_helpers.h"
#include "winsim/module/module.h"

namespace {

using Log = SystrayLog::LogMessageHolder;

// A final newline adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SystrayLogTest, LinesCarryTimeLevelThreadAndTheTextAsItIs) {
  testbed::TempDir dir("tray-log");
  const auto file = dir.path() / "logs" / "systray.log";  // the sink makes the missing folder
  ::testing::internal::CaptureStdout();
  // The capture starts first because Init writes a line of its own, and both outputs must hold it.
  SystrayLog::Init(spdlog::level::trace, file, 10485760);
  Log(spdlog::level::trace) << "trace " << 1;
  // Braces and %v mean something to spdlog's formatter, so this shows that a message is passed as
  // plain text and never as a format.
  Log(spdlog::level::debug) << "braces {} {0} }{ %v stay";
  Log(spdlog::level::warn) << "count: " << -42;
  Log(spdlog::level::err) << "Service is not running";
  // From here the info message is dropped and the critical one passes. That leaves five of the six
  // messages, six lines with the one from Init.
  SystrayLog::SetLevel("warn");
  Log(spdlog::level::info) << "dropped below the level";
  Log(spdlog::level::critical) << "critical";
  spdlog::default_logger()->flush();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> lines = Lines(testbed::ReadAll(file));
  // Asserted because the loop below indexes six lines.
  ASSERT_EQ(lines.size(), 6u) << testbed::ReadAll(file);
  const std::regex pattern(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [TDIWEC] \[t \d+\] .*$)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  const std::vector<std::pair<char, std::string>> expected = {
      {'I', "Logging initialized"}, {'T', "trace 1"}, {'D', "braces {} {0} }{ %v stay"},
      {'W', "count: -42"},          {'E', "Service is not running"}, {'C', "critical"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The timestamp takes 23 characters, 0 to 22, and a blank follows, so the level letter is at
    // 24.
    EXPECT_EQ(lines[i][24], expected[i].first) << lines[i];
    // The first "] " closes the thread field; the message starts two characters later.
    EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), expected[i].second);
  }
  EXPECT_EQ(Lines(out), lines);  // standard output gets the same lines
}

TEST(SystrayLogTest, RotationKeepsTenOldFilesAndDropsTheOldest) {
  testbed::TempDir dir("tray-log");
  const auto file = dir.path() / "systray.log";
  testbed::WriteAll(file, "from before\n");  // kept: no rotation when the file is opened
  ::testing::internal::CaptureStdout();
  // Each message makes a line of more than 70 bytes, so a file of 200 bytes holds at most two. The
  // 40 messages therefore need at least 20 files, more than the current one and ten old ones that
  // are kept, and the oldest must go.
  SystrayLog::Init(spdlog::level::trace, file, 200);
  for (int i = 0; i < 40; ++i) Log(spdlog::level::info) << "message number " << i << " with some padding text";
  spdlog::default_logger()->flush();
  ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(std::filesystem::exists(file));
  std::string all = testbed::ReadAll(file);
  for (int index = 1; index <= 10; ++index) {
    const auto rotated = dir.path() / ("systray." + std::to_string(index) + ".log");
    ASSERT_TRUE(std::filesystem::exists(rotated)) << rotated;
    all = testbed::ReadAll(rotated) + all;  // a higher index is older
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "systray.11.log"));
  EXPECT_EQ(all.find("from before"), std::string::npos);  // the oldest lines are gone
  EXPECT_NE(testbed::ReadAll(file).find("message number 39 "), std::string::npos);
  // What is kept runs in order, newest last.
  const std::vector<std::string> lines = Lines(all);
  int previous = -1;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("message number ");
    if (at == std::string::npos) continue;
    // The searched text is 15 characters long, so the number starts right behind it, and stoi
    // stops at the blank that follows.
    const int number = std::stoi(line.substr(at + 15));
    // How many messages survive depends on the line length, so the first number found is accepted
    // as it is; after it, each must be one higher than the last.
    EXPECT_EQ(number, previous < 0 ? number : previous + 1) << all;
    previous = number;
  }
  EXPECT_EQ(previous, 39);
}

// The log folder's place is taken by a regular file: the reason goes to standard error without a
// line end, and start-up goes on with the library's own logger on standard output.
TEST(SystrayLogTest, ALoggerThatCannotOpenItsFileLeavesStartUpGoing) {
  testbed::TempMachineRoot root;
  testbed::TempDir exeDir("tray-exe");
  winsim::SetExecutableFolderForTesting(exeDir.path().string());
  const std::filesystem::path folder = GetLogFolder();
  // The path is about to be shortened and written to, which needs a real folder name.
  ASSERT_FALSE(folder.empty());
  std::filesystem::path taken = folder;
  taken = taken.parent_path();  // the folder without its trailing separator
  testbed::WriteAll(taken, "not a folder");

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  DezudovApp app;
  EXPECT_FALSE(app.OnInit());  // no configuration: it ends after logging why
  spdlog::default_logger()->flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the prefix.
  EXPECT_EQ(err.rfind("Failed to initiaize logger: ", 0), 0u) << err;
  // Something must follow the prefix: the reason for the failure.
  EXPECT_GT(err.size(), std::string("Failed to initiaize logger: ").size());
  EXPECT_NE(err.back(), '\n');
  EXPECT_NE(out.find("Systray not enabled"), std::string::npos) << out;
  EXPECT_EQ(testbed::ReadAll(taken), "not a folder");
}

}  // namespace
