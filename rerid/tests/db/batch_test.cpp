// Batches of appends under data-file write faults: after a failed batch every key of it is absent
// or reads back whole, also when the batch sealed a chunk on its way; the store then takes new
// batches and reopens clean.
#include <gtest/gtest.h>

#include <cerrno>

#include "store_test_util.h"
#include "util/faulty_file_ops.h"

namespace rerid::testing {
namespace {

using db::DB;
using util::FileCall;

struct FaultCase {
  const char* name;
  uint32_t nth_write;  // the batch's block-data write that fails (the disk is full from there)
  uint64_t readable;   // the batch's leading blocks that read back after the failure
};

TEST(StoreBatch, FailedBatchLeavesNoHalfWrittenKey) {
  // 8 blocks per chunk: the 12-block batch seals the first chunk after 8 and goes on in a second.
  const FaultCase cases[] = {
      {"in the first chunk: its seal fails and drops its unflushed records", 3, 0},
      {"in the second chunk, after the first was sealed", 10, 8},
  };
  constexpr uint64_t kBatch = 12, kNext = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path root = dir / "store";
    make_store(root, small_config(8, 4));
    util::FaultyFileOps ops;
    db::DBOptions o;
    o.file_ops = &ops;
    auto opened = DB::open(builder_for(root, o));
    ASSERT_TRUE(opened.ok()) << util::render_error_chain(opened.error(), false);
    auto db = std::move(opened).value();

    ops.fail_errno(FileCall::pwrite, c.nth_write, ENOSPC, "", 0);
    db->begin_batch();
    bool failed = false;
    for (uint64_t n = 0; n < kBatch && !failed; ++n) failed = !db->append_block(key_of(n), block_of(n, 700)).ok();
    if (failed) {
      db->abort_batch();
    } else {
      failed = !db->commit_batch().ok();
    }
    EXPECT_TRUE(failed);
    ops.clear_faults();

    auto expect_batch = [&](DB& d) {
      for (uint64_t n = 0; n < kBatch; ++n) {
        auto r = d.read_block(key_of(n));
        ASSERT_TRUE(r.ok()) << n << ": " << util::render_error_chain(r.error(), false);
        EXPECT_EQ(r->has_value(), n < c.readable) << n;
        if (r->has_value()) {
          EXPECT_EQ(**r, block_of(n, 700)) << n;
        }
      }
    };
    expect_batch(*db);
    // A new batch after the fault reuses the room the failed one left and reads back.
    db->begin_batch();
    for (uint64_t n = kNext; n < kNext + 3; ++n) ASSERT_TRUE(db->append_block(key_of(n), block_of(n, 300)).ok());
    // A record the caller made (header room, then the bytes) is the same block; one without the
    // room is refused.
    EXPECT_FALSE(db->append_record(key_of(kNext + 3), std::vector<uint8_t>(db::kBlockHeaderSize - 1), 0).ok());
    std::vector<uint8_t> record(db::kBlockHeaderSize, 0xAA);
    const auto body = block_of(kNext + 3, 300);
    record.insert(record.end(), body.begin(), body.end());
    ASSERT_TRUE(db->append_record(key_of(kNext + 3), std::move(record), 0).ok());
    ASSERT_TRUE(db->commit_batch().ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->close().ok());
    db.reset();

    auto again = DB::open(builder_for(root));
    ASSERT_TRUE(again.ok());
    expect_batch(**again);
    for (uint64_t n = kNext; n < kNext + 4; ++n) {
      auto r = (*again)->read_block(key_of(n));
      ASSERT_TRUE(r.ok() && r->has_value()) << n;
      EXPECT_EQ(**r, block_of(n, 300));
    }
    again->reset();
    EXPECT_EQ(check_tree(root), 0);
  }
}

}  // namespace
}  // namespace rerid::testing
