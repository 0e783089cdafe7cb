// The buffer pool: reuse of returned buffers, its bound, and shared buffers coming back.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/buffer_pool.h"

namespace rerid::util {
namespace {

TEST(BufferPool, ReturnedBuffersAreReusedUpToTheBoundAndSharedOnesComeBack) {
  auto pool = BufferPool::create(3 * 1000);
  auto a = pool->take(1000);
  EXPECT_TRUE(a.empty());
  EXPECT_GE(a.capacity(), 1000u);
  a.assign(900, 7);
  const uint8_t* where = a.data();
  pool->give(std::move(a));
  auto again = pool->take(500);  // the kept buffer, emptied, with its room
  EXPECT_EQ(again.data(), where);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool->kept_bytes(), 0u);

  // Beyond the bound a returned buffer is freed.
  for (int i = 0; i < 5; ++i) pool->give(std::vector<uint8_t>(1000));
  EXPECT_EQ(pool->kept_bytes(), 3000u);

  // A shared buffer returns when its last reference goes, from whichever thread drops it.
  auto drained = BufferPool::create(1 << 20);
  std::vector<uint8_t> bytes(4096, 1);
  const uint8_t* at = bytes.data();
  auto shared = drained->share(std::move(bytes));
  auto copy = shared;
  shared.reset();
  EXPECT_EQ(drained->kept_bytes(), 0u);
  std::thread([c = std::move(copy)]() mutable { c.reset(); }).join();
  EXPECT_GE(drained->kept_bytes(), 4096u);
  EXPECT_EQ(drained->take(4096).data(), at);
}

}  // namespace
}  // namespace rerid::util
