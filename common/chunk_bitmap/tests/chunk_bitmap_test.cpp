#include "common/chunk_bitmap/chunk_bitmap.h"

#include <gtest/gtest.h>

namespace {

TEST(ChunkBitmapTest, RenderSummaryDrawsTheGroupsOfEachCell) {
  // 2352 bits: groups of 10 bits (234 x 10 = 2340 shown), t = 3.
  CChunkBitmap bitmap(294, false);
  auto setIn = [&](int cell, int count) {
    for (int i = 0; i < count; ++i) bitmap.BitmapSet(cell * 10 + i);
  };
  setIn(1, 1);    // light
  setIn(2, 3);    // light (t)
  setIn(3, 4);    // medium
  setIn(4, 6);    // medium (2t)
  setIn(5, 7);    // dense
  setIn(78, 10);  // first cell of the second row
  setIn(233, 1);  // last cell
  bitmap.BitmapSet(2345);  // past the last group: not shown
  std::string rows[3] = {std::string(78, ' '), std::string(78, ' '), std::string(78, ' ')};
  rows[0].replace(1, 5, "..xxX");
  rows[1][0] = 'X';
  rows[2][77] = '.';
  std::string want = " " + std::string(78, '_') + " \r\n";
  for (const auto& r : rows) want += "|" + r + "|\r\n";
  want += " " + std::string(78, '_') + " \r\n";
  EXPECT_EQ(bitmap.RenderSummary(" _ |   Xx."), want);
  EXPECT_EQ(bitmap.RenderSummary("0123456789").substr(0, 3), "011");
}

TEST(ChunkBitmapTest, BoundsAreChecked) {
  CChunkBitmap bitmap(1, true);
  EXPECT_EQ(bitmap.GetSize(), 8);
  EXPECT_EQ(bitmap.Count(), 8);
  bitmap.BitmapClear(3);
  EXPECT_FALSE(bitmap.Get(3));
  EXPECT_THROW(bitmap.BitmapSet(8), std::out_of_range);
  EXPECT_THROW(bitmap.BitmapClear(-1), std::out_of_range);
  EXPECT_THROW(bitmap.Get(8), const char*);
  EXPECT_THROW(CChunkBitmap(-1, false), const char*);
}

}  // namespace
