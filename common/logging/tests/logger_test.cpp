// libstdc++ 12 <regex> trips -Wmaybe-uninitialized at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/module/module.h"

namespace fs = std::filesystem;

namespace {

using testbed::ReadAll;

// Each piece keeps its line end, so callers can check for CR LF. Text after the last newline
// becomes a piece of its own: "a\r\nb" gives "a\r\n" and "b". Empty text gives no pieces.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl + 1 - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Each case runs in its own process under ctest; the module folder is a fresh temporary folder.
class LoggerTest : public ::testing::Test {
 protected:
  // The log manager lives as long as the process, so its console and verbose switches are put back
  // to a known state before each test.
  void SetUp() override {
    winsim::SetExecutableFolderForTesting(dir_.string());
    log().SetConsole(false);
    log().SetVerbose(false);
  }
  void TearDown() override {
    // Lets go of the logger before the fixture's members remove the folder that its file is in.
    log().SelectChannel(0);
    winsim::SetExecutableFolderForTesting("");
  }
  static CLogManager& log() { return CLogManager::GetInstance(); }
  // Channel `channel` with its file on; a fresh logger, since file output is per logger.
  void OpenChannel(int channel) {
    log().SelectChannel(0);
    log().SelectChannel(channel);
    log().GetLogger().OpenFile();
  }
  fs::path LogFile(const char* name = "rezeze.log") const { return dir_ / name; }
  const testbed::TempMachineRoot root_;  // the logger's event state stays out of the shared default root
  const testbed::TempDir folder_{"logger-test"};
  // Initialised from folder_, so it must stay declared after it.
  const fs::path dir_ = folder_.path();
};

TEST_F(LoggerTest, EveryLevelWritesTheWindowsLinePrefix) {
  OpenChannel(kChannelAgent);
  log().SetVerbose(true);
  log().LogVerbose(kLogToFile, L"v %d\r\n", 1);
  log().LogInfo(kLogToFile, L"i %s\r\n", L"wide");
  log().LogWarning(kLogToFile, L"w %S\r\n", "narrow");
  log().LogError(kLogToFile, L"e (0x%08lx)\r\n", 5u);
  // Critical lines are written through the logger itself, with the channel given by hand.
  log().GetLogger().Write(kLogToFile, kChannelAgent, kLogCritical, L"c\r\n");
  log().LogRaw(kLogToFile, L"raw ");
  log().LogRaw(kLogToFile, L"continues\r\n");
  std::vector<std::string> lines = Lines(ReadAll(LogFile()));
  // The raw text without a line end runs on into the next line.
  ASSERT_EQ(lines.size(), 6u);
  // Matches the date, the time with milliseconds and the thread id as eight hexadecimal digits.
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[T:[0-9a-f]{8}\] )";
  // Level names are right-aligned to eight characters, the length of CRITICAL, so the messages
  // line up.
  const char* expected[] = {" VERBOSE: v 1",
                            "    INFO: i wide",
                            "    WARN: w narrow",
                            "   ERROR: e \\(0x00000005\\)",
                            "CRITICAL: c",
                            "    INFO: raw (PREFIX)    INFO: continues"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string pattern = "^" + prefix + expected[i] + "\r\n$";
    // The placeholder is filled in before the pattern is compiled. In a replacement text only the
    // dollar sign is special, and the prefix has none, so its backslashes come through unchanged.
    pattern = std::regex_replace(pattern, std::regex(R"(\(PREFIX\))"), prefix);
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i];
  }
}

TEST_F(LoggerTest, GatesDecideWhetherAnythingIsWritten) {
  // Without EnableFileLog nothing reaches a file.
  log().SelectChannel(kChannelAgent);
  // The channel is selected but OpenFile has not been called on its logger, so asking for file
  // output is not enough.
  log().LogInfo(kLogToFile, L"nothing\r\n");
  EXPECT_FALSE(fs::exists(LogFile()));

  // Verbose off: nothing, also in console mode.
  log().SetConsole(true);
  testing::internal::CaptureStdout();
  log().LogVerbose(kLogToFile, L"hidden\r\n");
  log().LogInfo(kLogToFile, L"shown %d\r\n", 1);
  // Console output is the bare message without date, thread or level. It also appears although no
  // file is open.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 1\r\n");
  log().SetConsole(false);

  // Channel 10 does nothing; channel 4 writes its file.
  OpenChannel(kChannelNone);
  log().LogInfo(kLogToFile, L"x\r\n");
  // The folder is still empty after all the steps so far, so this also shows that the console
  // lines above made no file.
  EXPECT_TRUE(fs::is_empty(dir_));
  OpenChannel(kChannelAnalysis);
  log().LogInfo(kLogToFile, L"analysis\r\n");
  EXPECT_NE(ReadAll(LogFile("analysis.log")).find("INFO: analysis\r\n"), std::string::npos);
}

TEST_F(LoggerTest, WithoutAChannelLogCallsThrow) {
  log().SelectChannel(0);
  try {
    log().LogInfo(kLogToFile, L"x\r\n");
    // FAIL returns from the test body and does not end up in the handler below.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Select a logging channel before attempting to operate on the log.");
  }
}

TEST_F(LoggerTest, WideCharactersBecomeSingleBytes) {
  OpenChannel(kChannelAgent);
  log().LogInfo(kLogToFile, L"%s|%S\r\n", L"caf\u00e9 \u263a", "utf8 \xc3\xa9");
  std::string text = ReadAll(LogFile());
  // U+00E9 fits in one byte and becomes E9, while U+263A does not fit and becomes a question mark.
  // The narrow argument keeps its two bytes C3 A9 as they are.
  EXPECT_NE(text.find("caf\xe9 ?|utf8 \xc3\xa9\r\n"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersNeverTearALine) {
  OpenChannel(kChannelAgent);
  constexpr int kThreads = 32;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        CLogManager::GetInstance().LogInfo(kLogToFile, L"thread %02d line %04d %s\r\n", t, i,
                                           std::wstring(40 + t, L'a' + t % 26));
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(ReadAll(LogFile()));
  // 32 x 500 = 16000 lines, none lost and none split in two.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[T:[0-9a-f]{8}\]     INFO: thread (\d\d) line (\d{4}) ([a-z]+)\r\n$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[1]);
    // Threads may alternate freely, but the lines of one thread must appear in the order it wrote
    // them, without gaps; next holds the number due for each.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
    EXPECT_EQ(m[3].str(), std::string(40 + t, static_cast<char>('a' + t % 26)));
  }
}

TEST_F(LoggerTest, RotatesOnlyAboveTenMebibytes) {
  constexpr std::uintmax_t kLimit = 10485760;
  for (std::uintmax_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    // Removes the copies that the first size left behind, so both sizes start with the same five
    // numbered files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < 5; ++i) std::ofstream(dir_ / ("rezeze." + std::to_string(i) + ".log")) << "copy " << i;
    { std::ofstream(LogFile()) << std::string(size, 'x'); }
    // Opened only after the files are in place, so that the new logger finds the prepared log.
    OpenChannel(kChannelAgent);
    log().GetLogger().RotateIfNeeded();
    log().LogInfo(kLogToFile, L"after\r\n");
    if (size == kLimit) {
      EXPECT_EQ(ReadAll(dir_ / "rezeze.0.log"), "copy 0");
      // At exactly the limit nothing is rotated. The line written afterwards takes the file above
      // it, which is left for a later RotateIfNeeded.
      EXPECT_GT(fs::file_size(LogFile()), kLimit);
    } else {
      // The live file becomes copy 0 and each older copy moves up by one, so number 1 now holds
      // "copy 0". The former number 4 is dropped, as no number 5 may appear.
      EXPECT_EQ(fs::file_size(dir_ / "rezeze.0.log"), size);
      for (int i = 1; i < 5; ++i)
        EXPECT_EQ(ReadAll(dir_ / ("rezeze." + std::to_string(i) + ".log")), "copy " + std::to_string(i - 1));
      EXPECT_FALSE(fs::exists(dir_ / "rezeze.5.log"));
      std::vector<std::string> lines = Lines(ReadAll(LogFile()));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("INFO: after\r\n"), std::string::npos);
    }
  }
}

TEST_F(LoggerTest, TruncateCutsBackToANonEmptyMarkOnly) {
  OpenChannel(kChannelAgent);
  // A mark on an empty file never truncates.
  log().MarkLogPosition();
  log().LogInfo(kLogToFile, L"kept\r\n");
  log().TruncateLogToMark();
  auto kept = fs::file_size(LogFile());
  EXPECT_GT(kept, 0u);

  // A non-empty mark: the lines after it vanish, the file is as long as before.
  log().MarkLogPosition();
  log().LogInfo(kLogToFile, L"no work in this cycle\r\n");
  log().LogError(kLogToFile, L"or this\r\n");
  log().TruncateLogToMark();
  EXPECT_EQ(fs::file_size(LogFile()), kept);
  // Writing goes on at the cut: the file then holds just "kept" and "next", with no gap between
  // them.
  log().LogInfo(kLogToFile, L"next\r\n");
  std::string text = ReadAll(LogFile());
  EXPECT_EQ(text.find("no work"), std::string::npos);
  EXPECT_NE(text.find("INFO: next\r\n"), std::string::npos);
  EXPECT_EQ(Lines(text).size(), 2u);
}

TEST_F(LoggerTest, ChunkBitmapPictureNeedsAtLeast1872Bits) {
  OpenChannel(kChannelAgent);
  // A bitmap is sized in bytes: 233 x 8 = 1864 bits is just too small, 234 x 8 = 1872 is the
  // smallest that is drawn.
  CChunkBitmap small(233, false);  // 1864 bits
  CChunkBitmap drawn(234, true);   // 1872 bits, all set
  log().LogChunkBitmap(L"title", L"small", small);
  log().LogChunkBitmap(L"", L"drawn", drawn);
  std::string text = ReadAll(LogFile());
  EXPECT_NE(text.find("INFO: title: "), std::string::npos);
  EXPECT_NE(text.find("INFO: small: Not enough bytes to draw \r\n"), std::string::npos);
  // The picture is 3 rows of 78 cells, 234 in all, so with 1872 bits each cell stands for 8 of
  // them.
  const std::string edge = std::string(1, ' ').append(78, '_') + " \r\n";
  std::string full = edge;
  for (int i = 0; i < 3; ++i) full += std::string(1, '|').append(78, 'X') + "|\r\n";
  full += edge;
  // With an empty title the name follows the level directly, without a colon or a line of its own.
  EXPECT_NE(text.find("INFO: drawn\r\n" + full), std::string::npos);

  // In console mode the picture of the bitmap's one set index is drawn with code page 437's set.
  CChunkBitmap sparse(234, false);
  // Index 0 falls into the first cell, so only that one is shaded and the other 233 stay blank.
  sparse.BitmapSet(0);
  log().SetConsole(true);
  testing::internal::CaptureStdout();
  log().LogChunkBitmap(L"pass", L"sparse", sparse);
  std::string shown = testing::internal::GetCapturedStdout();
  log().SetConsole(false);
  // The bytes are code page 437's box corners and lines; B0 is its light shade, used for a cell
  // that is only partly set.
  std::string picture = "\xDA" + std::string(78, '\xC4') + "\xBF\r\n\xB3\xB0" + std::string(77, ' ') + "\xB3\r\n";
  for (int i = 0; i < 2; ++i) picture += "\xB3" + std::string(78, ' ') + "\xB3\r\n";
  picture += "\xC0" + std::string(78, '\xC4') + "\xD9\r\n";
  EXPECT_EQ(shown, "pass: sparse\r\n" + picture);
}

TEST_F(LoggerTest, AFormatThatDoesNotFitIsLoggedAndEndsTheProcessWithThree) {
  // The wide %s gets a narrow string. The process is ended by this, so the call runs in a child.
  EXPECT_EXIT(
      {
        OpenChannel(kChannelAgent);
        log().LogInfo(kLogToFile, voduzo::RuntimeFormat(L"%s"), "narrow text for a wide conversion");
      },
      ::testing::ExitedWithCode(3), "");
  // The child uses this fixture's folder, so the parent can read the line that was written before
  // the exit.
  EXPECT_NE(ReadAll(LogFile()).find("ERROR: Invalid parameter detected in function WinFormat File: (null) Line: 0 "
                                    "Expression: argument type does not fit its conversion \r\n"),
            std::string::npos);
}

TEST_F(LoggerTest, ModuleDirectoryEndsWithTheSeparator) {
  // Both forms come from the folder set in SetUp and differ only in the trailing slash, which the
  // second one has.
  EXPECT_EQ(GetModuleDirectoryNoSlash(), dir_.wstring());
  EXPECT_EQ(GetModuleDirectory(), dir_.wstring() + L"/");
}

}  // namespace
