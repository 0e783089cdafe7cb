#include "common/processes/enumeration_progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "testbed/log_capture/log_capture.h"
#include "winsim/paths/state_file.h"

namespace {

using winsim::ReadWholeFile;

// The indexes at which a walk of `total` entries writes a line, with `nanosPerEntry` between entries.
std::vector<std::uint64_t> LinesWritten(const std::filesystem::path& file, std::uint64_t total,
                                        std::int64_t nanosPerEntry) {
  std::int64_t now = 0;
  EnumerationProgress progress(file, total, [&] { return now; });
  std::vector<std::uint64_t> written;
  for (std::uint64_t i = 0; i < total; ++i, now += nanosPerEntry)
    if (progress.Update(i)) written.push_back(i);
  return written;
}

TEST(EnumerationProgressTest, LineRuleByCountTimeAndTheLastEntry) {
  testbed::LogCapture log;
  std::filesystem::path file = log.folder() / "quabbin.stat";
  EXPECT_EQ(LinesWritten(file, 10, 0), (std::vector<std::uint64_t>{1, 3, 5, 7, 9}));
  std::vector<std::uint64_t> hundred = LinesWritten(file, 100, 0);
  ASSERT_EQ(hundred.size(), 34u);
  for (size_t k = 0; k < 33; ++k) EXPECT_EQ(hundred[k], 2 + 3 * k);
  EXPECT_EQ(hundred.back(), 99u);
  EXPECT_EQ(LinesWritten(file, 1, 0), (std::vector<std::uint64_t>{0}));

  // Large tables: every total/100 entries, and sooner when a second passed and more than 200 came.
  std::vector<std::uint64_t> slow = LinesWritten(file, 100000, 5000000);  // 5 ms per entry
  ASSERT_GE(slow.size(), 2u);
  EXPECT_EQ(slow[0], 201u);  // more than 200 entries, and a second since the start
  std::vector<std::uint64_t> fast = LinesWritten(file, 100000, 0);
  EXPECT_EQ(fast[0], 1001u);
  EXPECT_EQ(fast.size(), 100u);
}

TEST(EnumerationProgressTest, LineTextIsRewrittenInPlace) {
  testbed::LogCapture log;
  std::filesystem::path file = log.folder() / "quabbin.stat";
  std::int64_t now = 0;
  {
    EnumerationProgress progress(file, 1000, [&] { return now; });
    now = 2500 * 1000000LL;  // 2.5 s
    ASSERT_TRUE(progress.Update(250));
    EXPECT_EQ(ReadWholeFile(file), "251 from 1000, progress: 25%, elapsed: 2s, velocity: 0.1 per ms" + std::string(25, ' '));
    now = 3000 * 1000000LL;
    ASSERT_TRUE(progress.Update(999));
  }
  std::string text = ReadWholeFile(file).value_or("");
  EXPECT_EQ(text.rfind("1000 from 1000, progress: 100%, elapsed: 3s, velocity: 0.333 per ms" + std::string(25, ' '), 0),
            0u);
  // Same length as the first line plus one digit: nothing of the first line is left over.
  EXPECT_EQ(text.size(), std::string("1000 from 1000, progress: 100%, elapsed: 3s, velocity: 0.333 per ms").size() + 25);

  EnumerationProgress empty(file, 0, [] { return 0; });
  EXPECT_EQ(ReadWholeFile(file), "");  // created anew
}

}  // namespace
