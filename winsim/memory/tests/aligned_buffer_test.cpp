/*
 * Exercises AlignedBuffer through the real allocator: alignment, zero filling, reuse, moves and a
 * forced allocation failure.
 */
#include "winsim/memory/aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace {

bool AllZero(const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (data[i] != 0) return false;
  return true;
}

TEST(AlignedBufferTest, AreasStartOnTheGranularityZeroedAndAreReusedWhileTheyFit) {
  winsim::AlignedBuffer buffer(512);
  ASSERT_FALSE(buffer.empty());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % winsim::kAllocationGranularity, 0u);
  EXPECT_EQ(buffer.size(), 512u);
  EXPECT_TRUE(AllZero(buffer.data(), 512));

  // A larger request within the granule keeps the area and its bytes.
  buffer.data()[0] = 7;
  unsigned char* first = buffer.data();
  // 65536 bytes is exactly the capacity that the first 512 bytes brought, so this is the largest
  // request that still keeps the area.
  ASSERT_EQ(buffer.Reserve(winsim::kAllocationGranularity), winsim::kErrorSuccess);
  EXPECT_EQ(buffer.data(), first);
  EXPECT_EQ(buffer.data()[0], 7);
  EXPECT_EQ(buffer.size(), winsim::kAllocationGranularity);

  // Beyond it: a new, zeroed area on the granularity.
  ASSERT_EQ(buffer.Reserve(3 * winsim::kAllocationGranularity + 1), winsim::kErrorSuccess);
  // 196609 bytes need four granules and the old area has one, so Reserve had to replace it.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % winsim::kAllocationGranularity, 0u);
  EXPECT_TRUE(AllZero(buffer.data(), buffer.size()));

  winsim::AlignedBuffer moved = std::move(buffer);
  // Reading the moved-from buffer is intended: the move leaves it with a null pointer.
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.size(), 3 * winsim::kAllocationGranularity + 1);
  ASSERT_EQ(moved.Reserve(0), winsim::kErrorSuccess);
  EXPECT_TRUE(moved.empty());
}

TEST(AlignedBufferTest, AFailedCommitLeavesItEmptyWithTheError) {
  winsim::SetVirtualAllocFailure(winsim::kErrorNotEnoughMemory);
  winsim::AlignedBuffer buffer(4096);
  // The forced failure holds for the whole process until cleared, so it is cleared before any
  // check and cannot reach other tests.
  winsim::SetVirtualAllocFailure(winsim::kErrorSuccess);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.error(), winsim::kErrorNotEnoughMemory);
  // A failed buffer can be used again, and a successful Reserve clears the kept error.
  EXPECT_EQ(buffer.Reserve(4096), winsim::kErrorSuccess);
  EXPECT_FALSE(buffer.empty());
  EXPECT_EQ(buffer.error(), winsim::kErrorSuccess);
}

}  // namespace
