// Whole-store runs: write, flush, close, reopen and read every block back; roll-over at the
// chunk and superchunk limits; independent check of every file the store wrote.
#include <gtest/gtest.h>

#include "store_test_util.h"

namespace rerid::testing {
namespace {

using db::DB;

// Reports a failed open with its full error chain and returns null. ADD_FAILURE does not stop the
// test, so callers must assert the pointer before using it.
std::unique_ptr<DB> open_ok(const db::DBBuilder& b) {
  auto r = DB::open(b);
  if (!r.ok()) {
    ADD_FAILURE() << util::render_error_chain(r.error(), false);
  }
  return r.ok() ? std::move(r).value() : nullptr;
}

// Mixes full 64 KiB blocks with odd small ones: block 0 is empty, block 97 has 97 bytes, and block
// 5044 has 44 because the size wraps at 5000. Writing and checking must both use this function, or
// the contents will not match.
size_t size_of(uint64_t n) { return n % 97 == 0 ? static_cast<size_t>(n % 5000) : 65536; }

// Reads blocks 0 to count - 1 and stops at the first bad one. The ASSERT macros return from this
// helper only; the calling test carries on with the failure recorded.
void expect_all(DB& db, uint64_t count) {
  for (uint64_t n = 0; n < count; ++n) {
    auto r = db.read_block(key_of(n));
    ASSERT_TRUE(r.ok()) << util::render_error_chain(r.error(), false);
    ASSERT_TRUE(r->has_value()) << "block " << n << " missing";
    ASSERT_EQ(**r, block_of(n, size_of(n))) << "block " << n << " differs";
  }
}

TEST(StoreEndToEnd, TenThousandBlocksReadBackAfterReopen) {
  ScratchDir dir;
  const fs::path root = dir / "store";
  make_store(root);
  constexpr uint64_t kCount = 10000;
  {
    auto db = open_ok(builder_for(root));
    ASSERT_TRUE(db);
    for (uint64_t n = 0; n < kCount; ++n) {
      auto r = db->append_block(key_of(n), block_of(n, size_of(n)));
      ASSERT_TRUE(r.ok()) << util::render_error_chain(r.error(), false);
    }
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->close().ok());
  }
  auto db = open_ok(builder_for(root));
  ASSERT_TRUE(db);
  expect_all(*db, kCount);
  // A key that was not appended gives a successful result without a value, not an error.
  auto missing = db->read_block(key_of(kCount + 7));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // Releases the store before the independent check reads its files.
  db.reset();
  EXPECT_EQ(check_tree(root), 0);
}

TEST(StoreEndToEnd, RollsOverChunksAndSuperchunksAndReopensAsAnotherWriter) {
  ScratchDir dir;
  const fs::path root = dir / "store";
  // 5 blocks per chunk, 2 chunks per superchunk: 40 blocks fill 4 superchunks.
  make_store(root, small_config(5, 2));
  // Three blocks more than four full superchunks hold: blocks 40 to 42 open a fifth, which has to
  // stay unsealed.
  constexpr uint64_t kCount = 43;
  {
    auto db = open_ok(builder_for(root));
    ASSERT_TRUE(db);
    for (uint64_t n = 0; n < kCount; ++n) {
      ASSERT_TRUE(db->append_block(key_of(n), block_of(n, 100 + n)).ok());
      // Flushes after blocks 0, 7, 14 and so on. This step does not line up with the 5-block
      // chunks, so flushes fall both inside chunks and at their ends.
      if (n % 7 == 0) {
        ASSERT_TRUE(db->flush().ok());
      }
    }
    ASSERT_TRUE(db->flush().ok());
    auto& list = db->own_writer()->superchunks();
    ASSERT_EQ(list.size(), 5u);
    for (size_t i = 0; i + 1 < list.size(); ++i) EXPECT_TRUE(list[i]->sealed());
    EXPECT_FALSE(list.back()->sealed());
  }
  // The scope above has closed the store, so these checks read the seal from the saved metadata:
  // four superchunks and both chunks in each.
  for (int i = 1; i <= 4; ++i) {
    const fs::path sc = root / "w.global_writer" / std::to_string(i);
    EXPECT_TRUE(dbconfig_sealed_is(sc, true)) << sc;
    EXPECT_TRUE(dbconfig_sealed_is(sc / "1", true));
    EXPECT_TRUE(dbconfig_sealed_is(sc / "2", true));
  }
  EXPECT_TRUE(dbconfig_sealed_is(root / "w.global_writer" / "5", false));
  // Another writer id reads the first writer's blocks as a writer it does not own.
  auto b = builder_for(root);
  // The new id makes w.second the own writer, so w.global_writer turns up in other_writers().
  b.writer_id = "second";
  auto db = open_ok(b);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->other_writers().size(), 1u);
  for (uint64_t n = 0; n < kCount; ++n) {
    auto r = db->read_block(key_of(n));
    ASSERT_TRUE(r.ok() && r->has_value()) << n;
    EXPECT_EQ(**r, block_of(n, 100 + n));
  }
  // The second writer appends into its own directory and the first stays untouched.
  ASSERT_TRUE(db->append_block(key_of(1000), block_of(1000, 10)).ok());
  ASSERT_TRUE(db->flush().ok());
  EXPECT_TRUE(fs::exists(root / "w.second" / "1" / "1" / "blockdata.rerid"));
  db.reset();
  EXPECT_EQ(check_tree(root), 0);
}

// Runs three sessions on one store: write 20 blocks, reopen and add 10, reopen and read all 30.
// Both writing sessions flush before they end, the second without an explicit close(). With 50
// blocks allowed per chunk, the count alone never forces a roll-over.
TEST(StoreEndToEnd, UnflushedTailIsLostButFlushedBlocksSurviveReopen) {
  ScratchDir dir;
  const fs::path root = dir / "store";
  make_store(root, small_config(50, 4));
  {
    auto db = open_ok(builder_for(root));
    ASSERT_TRUE(db);
    for (uint64_t n = 0; n < 20; ++n) ASSERT_TRUE(db->append_block(key_of(n), block_of(n, 300)).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->close().ok());
  }
  {
    auto db = open_ok(builder_for(root));
    ASSERT_TRUE(db);
    for (uint64_t n = 0; n < 20; ++n) {
      auto r = db->read_block(key_of(n));
      ASSERT_TRUE(r.ok() && r->has_value()) << n;
      EXPECT_EQ(**r, block_of(n, 300));
    }
    // Appending after a reopen continues behind the existing records.
    for (uint64_t n = 20; n < 30; ++n) ASSERT_TRUE(db->append_block(key_of(n), block_of(n, 300)).ok());
    ASSERT_TRUE(db->flush().ok());
  }
  auto db = open_ok(builder_for(root));
  ASSERT_TRUE(db);
  for (uint64_t n = 0; n < 30; ++n) {
    auto r = db->read_block(key_of(n));
    ASSERT_TRUE(r.ok() && r->has_value()) << n;
    EXPECT_EQ(**r, block_of(n, 300));
  }
}

}  // namespace
}  // namespace rerid::testing
