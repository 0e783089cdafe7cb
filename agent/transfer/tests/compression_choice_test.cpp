// The compressor choice over Windows versions x configured names x appliance lists x levels, with
// the exact lines each choice logs.
#include "agent/transfer/compression_choice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testbed/log_capture/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
using List = std::vector<std::string>;

// The expected texts start with the level as LinesSince returns it, so a wrong level fails as
// surely as a wrong text.
const std::string kLegacy = "INFO: Windows 2003 or lower is detected. zlib will be used as a compression algorithm.";
const std::string kNotSelected = "INFO: Compression algorithm is not selected. Default compression algorithm will be used.";
const std::string kWrong =
    "INFO: Selected compression algorithm is not supported or wrong. Default compression algorithm will be used.";
const std::string kNoDefault =
    "WARN: Failed to find default data compression algorithm. Data compression will not be used for this backup.";

// The log's lines after `from` bytes, each as "LEVEL: text" without the time and thread and "\r\n".
Lines LinesSince(const testbed::LogCapture& log, std::size_t from) {
  // The sample stamp only supplies a width: sizeof counts the closing NUL as well, so one is taken
  // off and 37 columns remain.
  constexpr std::size_t kStamp = sizeof("2024-05-01 10:00:00.000 [T:00000000] ") - 1;
  std::istringstream text(log.Text().substr(from));
  Lines out;
  for (std::string line; std::getline(text, line);) {
    // getline removes the "\n" only; the "\r" before it would make each comparison fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The search starts behind the stamp and skips the padding before the level. On a line with
    // nothing there it returns npos, which min turns into the line's length, so the line becomes
    // an empty entry and still shows up as a mismatch.
    line.erase(0, std::min(line.find_first_not_of(' ', kStamp), line.size()));
    out.push_back(line);
  }
  return out;
}

struct Windows {
  const char* name;
  int versionCode;  // OsIdentity's
  // Expected answer, not an input: true where zlib must be forced whatever the name and the list
  // say.
  bool legacy;
};
const Windows kWindows[] = {{"XP", 1, true}, {"Server 2003", 3, true}, {"7 SP1", 7, false}, {"10", 10, false}};

// The choice on Windows after 2003.
struct Choice {
  std::string configured;
  List appliance;
  const char* chosen;  // null: none
  // The choice's own lines only; the level's lines depend on the third loop and are appended in
  // the test.
  Lines lines;
};
// A configured name counts only if the appliance lists it; otherwise the default is looked up
// among the listed names. With {"zlib", "zstd"} the default is zstd although zlib stands first.
const Choice kChoices[] = {
    {"", {}, nullptr, {kNotSelected, kNoDefault}},
    {"", {"zlib"}, "zlib", {kNotSelected}},
    {"", {"zlib", "zstd"}, "zstd", {kNotSelected}},
    {"zstd", {}, nullptr, {kWrong, kNoDefault}},
    {"zstd", {"zlib"}, "zlib", {kWrong}},
    {"zstd", {"zlib", "zstd"}, "zstd", {}},
    {"bogus", {}, nullptr, {kWrong, kNoDefault}},
    {"bogus", {"zlib"}, "zlib", {kWrong}},
    {"bogus", {"zlib", "zstd"}, "zstd", {kWrong}},
};

struct Level {
  const char* method;
  std::uint32_t configured;
  std::int32_t used;
  bool clamped;
};
// A configured 0 gives 3 for both methods. 12 lies within zstd's limit of 20 but above zlib's 9,
// so only zlib clamps it; 25 is above both limits.
const Level kLevels[] = {
    {"zstd", 0, 3, false}, {"zstd", 12, 12, false}, {"zstd", 25, 20, true},
    {"zlib", 0, 3, false}, {"zlib", 12, 9, true},   {"zlib", 25, 9, true},
};

TEST(CompressionChoiceTest, WindowsNamesListsAndLevels) {
  testbed::LogCapture log;
  // Four Windows rows, nine choices and three levels make 108 cases, and each runs both
  // MakeCompressor and ChooseCompressor.
  for (const Windows& windows : kWindows) {
    for (const Choice& choice : kChoices) {
      for (std::uint32_t configuredLevel : {0u, 12u, 25u}) {
        SCOPED_TRACE(testing::Message() << windows.name << " / \"" << choice.configured << "\" / "
                                        << testing::PrintToString(choice.appliance) << " / " << configuredLevel);
        // A legacy Windows overrides the whole row: zlib is expected even where the appliance's
        // list is empty, and the row's own lines are dropped.
        const char* chosen = windows.legacy ? "zlib" : choice.chosen;
        Lines expected = windows.legacy ? Lines{kLegacy} : choice.lines;
        std::int32_t level = 0;
        if (chosen != nullptr) {
          for (const Level& row : kLevels) {
            // The std::string makes this a comparison of text; two char pointers would be compared
            // by address.
            if (row.method != std::string(chosen) || row.configured != configuredLevel) continue;
            level = row.used;
            // In a clamped row the level used is the limit itself, so the same number serves for
            // the warning.
            if (row.clamped)
              expected.push_back("WARN: compression_level setting exceeded limit. Limit = " + std::to_string(row.used) +
                                 ". Limit will be used.");
          }
          // This line comes last, after any clamp warning, and is absent when nothing was chosen.
          expected.push_back("VERBOSE: " + std::string(chosen) +
                             " data compression algorithm will be used. compression_level was set to " +
                             std::to_string(level) + ".");
        }

        // The capture keeps growing over all cases, so the length before the call marks where this
        // call's lines begin.
        const std::size_t mark = log.Text().size();
        std::unique_ptr<Compressor::ICompressor> made =
            MakeCompressor(choice.configured, configuredLevel, choice.appliance, windows.versionCode);
        EXPECT_EQ(LinesSince(log, mark), expected);
        if (chosen == nullptr) {
          EXPECT_EQ(made, nullptr);
        } else {
          // ASSERT leaves the test here, since the next lines would go through a null pointer.
          ASSERT_NE(made, nullptr);
          EXPECT_EQ(made->name(), chosen);
          EXPECT_EQ(made->level(), level);
        }

        const std::size_t chooseMark = log.Text().size();
        std::optional<CompressorFactoryEntry> entry =
            ChooseCompressor(choice.configured, choice.appliance, windows.versionCode);
        EXPECT_EQ(entry.has_value(), chosen != nullptr);
        // If the check above failed, an empty optional must not be read.
        if (entry) {
          EXPECT_EQ(entry->name, chosen);
        }
        // Choosing alone logs the choice's lines, not the level's.
        EXPECT_EQ(LinesSince(log, chooseMark).size(), windows.legacy ? 1u : choice.lines.size());
      }
    }
  }
}

// An unknown Windows (no version answer) is not taken for an old one; names match exactly.
TEST(CompressionChoiceTest, UnknownWindowsAndExactNames) {
  testbed::LogCapture log;
  EXPECT_EQ(ChooseCompressor("", {"zstd"}, 13)->name, "zstd");
  // "ZLIB" does not match the configured "zlib", so the name counts as not offered and the
  // default, zstd, is taken.
  EXPECT_EQ(ChooseCompressor("zlib", {"ZLIB", "zstd"}, 10)->name, "zstd");
  EXPECT_FALSE(FindDefaultCompressor({"Zstd", "lz4"}).has_value());
  EXPECT_EQ(FindDefaultCompressor({"lz4", "zlib", "zstd"})->name, "zstd");  // table order, not the list's
}

}  // namespace
