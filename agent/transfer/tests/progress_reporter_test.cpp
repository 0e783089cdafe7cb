// The transfer progress line: its unit rule, its interval on the manual clock, the display name
// chain, and no line for an empty transfer.
#include "agent/transfer/progress_reporter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/chunk_bitmap/chunk_bitmap.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/clock/clock.h"

namespace {

// Fills only the three fields the display name is drawn from; the rest of the volume keeps its
// defaults.
VolumeEx Volume(std::vector<std::string> mounts, std::string label, std::wstring objectName) {
  VolumeEx v;
  v.volume.mountPointNames = std::move(mounts);
  v.volume.label = std::move(label);
  v.objectName = std::move(objectName);
  return v;
}

TEST(ProgressReporterTest, UnitFollowsTheTotal) {
  struct Case {
    std::uint64_t blocks;
    std::uint32_t unit;
    std::uint64_t doneBytes;
    const wchar_t* done;
    const wchar_t* total;
  };
  // A block is 64 KiB and the unit is the largest that gives the total at least 1: 15 blocks are
  // 960 KB, 16 are 1 MB. Amounts are cut, not rounded: 16383 blocks are just under 1024 MB and
  // print as 1023, and a done amount one block short of 1 MB prints as 0 MB.
  const Case cases[] = {
      {1, 1, 0, L"0 KB", L"64 KB"},
      {15, 1, 65536, L"64 KB", L"960 KB"},
      {16, 2, (1u << 20) - 65536, L"0 MB", L"1 MB"},
      {16, 2, 1u << 20, L"1 MB", L"1 MB"},
      {16383, 2, 0, L"0 MB", L"1023 MB"},
      {65536, 3, 0, L"0 GB", L"4 GB"},
      {1ull << 30, 3, 0, L"0 GB", L"65536 GB"},
  };
  for (const Case& c : cases) {
    ProgressReporter reporter(L"vol", Volume({}, "", L""), c.blocks, 300);
    EXPECT_EQ(reporter.unitIndex(), c.unit) << c.blocks;
    EXPECT_EQ(reporter.FormatAmount(c.doneBytes), c.done) << c.blocks;
    // The largest case is 2^30 blocks times 2^16 bytes, 2^46 in all, which needs the 64-bit block
    // count.
    EXPECT_EQ(reporter.FormatAmount(c.blocks * 65536), c.total) << c.blocks;
  }
}

TEST(ProgressReporterTest, DisplayNameChain) {
  // The first mount point wins even when a label and an object name are there; the cases below
  // take these away one by one.
  EXPECT_EQ(ProgressReporter(L"v", Volume({"D:\\", "E:\\"}, "Data", L"\\\\?\\Volume{1}"), 1, 300).DisplayName(),
            "D:\\");
  ProgressReporter labelled(L"v", Volume({}, "Data", L"\\\\?\\Volume{1}"), 1, 300);
  EXPECT_EQ(labelled.DisplayName(), "Data");
  ProgressReporter bare(L"v", Volume({}, "", L"\\\\?\\Volume{1}"), 1, 300);
  EXPECT_EQ(bare.DisplayName(), "\\\\?\\Volume{1}");
}

TEST(ProgressReporterTest, OneLinePerInterval) {
  testbed::LogCapture log;
  winsim::ManualClock clock;
  // The constructor takes bytes: 4 bytes hold 32 bits, one per block. A set bit is a block still
  // to be sent, so progress is the total less the set bits.
  CChunkBitmap bitmap(4, false);  // 32 blocks
  bitmap.SetRange(0, std::int64_t{32});
  ProgressReporter reporter(L"vol_1", Volume({"D:\\"}, "", L""), 32, 300);

  reporter.Update(bitmap);  // the interval has not passed since construction
  EXPECT_EQ(log.Count("complete."), 0u);

  // Exactly 300 seconds are enough; the end of the interval is included.
  clock.Advance(std::chrono::seconds(300));
  // Blocks 0 to 15 are done, the end being exclusive: 16 of 32 blocks, 1 MB of 2 MB, 50 %.
  bitmap.ClearRange(0, 16);
  reporter.Update(bitmap);
  bitmap.ClearRange(16, 24);
  reporter.Update(bitmap);  // within the interval of the first line
  EXPECT_EQ(log.Count("complete."), 1u);
  EXPECT_EQ(log.Count("vol_1: D:\\ 1 MB / 2 MB total (50.00 %) complete."), 1u) << log.Text();

  clock.Advance(std::chrono::seconds(301));
  // 24 of 32 blocks are done, 1.5 MB. The amount is cut to 1 MB while the percentage shows 75.00,
  // so the two need not agree.
  reporter.Update(bitmap);
  EXPECT_EQ(log.Count("complete."), 2u);
  EXPECT_EQ(log.Count("vol_1: D:\\ 1 MB / 2 MB total (75.00 %) complete."), 1u) << log.Text();
}

TEST(ProgressReporterTest, EmptyTransferWritesNothing) {
  testbed::LogCapture log;
  winsim::ManualClock clock;
  CChunkBitmap bitmap(1, false);
  ProgressReporter reporter(L"vol_0", Volume({"D:\\"}, "", L""), 0, 300);
  // Well past the interval of 300 seconds, so the silence comes from the total of 0 blocks and not
  // from the timing.
  clock.Advance(std::chrono::seconds(1000));
  reporter.Update(bitmap);
  EXPECT_EQ(log.Count("complete."), 0u);
}

}  // namespace
