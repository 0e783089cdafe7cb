// Verification epochs, compaction and trimming through the C functions, on stores made with four
// blocks per chunk so that a few keys fill several sealed chunks.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../test_keys.h"
#include "capi/rerid.h"
#include "db/db.h"
#include "db/store_create.h"
#include "testbed/temp_dir/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Key = std::array<uint8_t, 32>;

constexpr uint32_t kBlocksPerChunk = 4;
constexpr const char kWriter[] = "ps-1";

using rerid::testing::key_of;

std::vector<uint8_t> block_of(uint32_t n) {
  std::vector<uint8_t> b(1000 + n % 7);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n * 31 + i * 7);
  return b;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

std::string text(rerid_error* e) {
  if (!e) return "";
  char buf[65536];
  rerid_error_print(e, buf, sizeof buf);
  rerid_error_free(e);
  return buf;
}

// The bytes of the regular files under `root`, summed independently of the library.
uint64_t walk_size(const fs::path& root) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  return total;
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root);
    rerid::db::DBConfig config;
    config.superchunk.chunk.maxblocks = kBlocksPerChunk;
    config.superchunk.maxchunks = 64;
    auto made = rerid::db::store_create::create_store_root(root, config, rerid::db::DBOptions{});
    ASSERT_TRUE(made.ok()) << made.error().display();
    store = open(kWriter);
  }
  void TearDown() override {
    if (store) {
      EXPECT_EQ(text(rerid_close(store)), "");
    }
  }

  rerid_store* open(const char* writer) {
    rerid_builder* b = rerid_builder_new();
    b = rerid_builder_path(b, root.c_str());
    b = rerid_builder_writer_id(b, writer);
    rerid_store* s = nullptr;
    EXPECT_EQ(text(rerid_builder_open_or_create(b, &s)), "");
    rerid_builder_close(b);
    return s;
  }
  // A new store in place of the current one (for each row of a table).
  void fresh() {
    if (store) {
      EXPECT_EQ(text(rerid_close(store)), "");
    }
    store = nullptr;
    SetUp();
  }
  void reopen() {
    EXPECT_EQ(text(rerid_close(store)), "");
    store = open(kWriter);
  }

  static std::string write(rerid_store* s, const std::vector<uint32_t>& ns) {
    std::vector<uint8_t> keys;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<const uint8_t*> data;
    std::vector<uint32_t> lengths;
    for (uint32_t n : ns) {
      Key k = key_of(n);
      keys.insert(keys.end(), k.begin(), k.end());
      blocks.push_back(block_of(n));
    }
    for (auto& b : blocks) {
      data.push_back(b.data());
      lengths.push_back(static_cast<uint32_t>(b.size()));
    }
    std::string e = text(rerid_write_batch(s, keys.data(), data.data(), lengths.data(), ns.size(), 3, 0, 0));
    return e.empty() ? text(rerid_flush(s)) : e;
  }
  std::string write(const std::vector<uint32_t>& ns) { return write(store, ns); }

  // Which of `ns` the store reports present (marking them while an epoch is open).
  static std::set<uint32_t> present(rerid_store* s, const std::vector<uint32_t>& ns, std::string* error = nullptr) {
    std::vector<uint8_t> keys;
    for (uint32_t n : ns) {
      Key k = key_of(n);
      keys.insert(keys.end(), k.begin(), k.end());
    }
    rerid_read_result* r = nullptr;
    std::string e = text(rerid_read_data(s, keys.data(), ns.size(), 3, &r));
    if (error) *error = e;
    std::set<uint32_t> out;
    if (!r) return out;
    for (size_t i = 0; i < rerid_read_result_len(r); ++i) {
      uintptr_t key = 0, len = 0;
      EXPECT_EQ(text(rerid_read_result_get(r, i, &key, &len)), "");
      for (uint32_t n : ns)
        if (key_of(n) == *reinterpret_cast<const Key*>(key)) out.insert(n);
    }
    rerid_read_result_free(r);
    return out;
  }
  std::set<uint32_t> present(const std::vector<uint32_t>& ns) { return present(store, ns); }

  std::string compact(uint64_t max_age, uint64_t& removed, uint64_t& compacted) {
    return text(rerid_verification_stop_and_compact(store, max_age, &removed, &compacted));
  }

  fs::path chunk_dir(uint32_t chunk) const { return root / (std::string("w.") + kWriter) / "1" / std::to_string(chunk); }

  // Sets the block-data time of chunk `chunk` to `seconds` ago.
  void age_chunk(uint32_t chunk, double seconds) const {
    const auto when = std::chrono::system_clock::now().time_since_epoch() -
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (chunk_dir(chunk) / "blockdata.rerid").c_str(), times, 0), 0) << chunk;
  }

  // Each record as the store holds it ({format, bytes}), read through the engine after closing.
  std::vector<rerid::db::StoredBlock> stored(const std::vector<uint32_t>& ns) {
    EXPECT_EQ(text(rerid_close(store)), "");
    store = nullptr;
    std::vector<rerid::db::StoredBlock> out;
    rerid::db::DBBuilder b;
    b.path(root.string());
    b.writer_id = kWriter;
    auto db = rerid::db::DB::open(b);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return out;
    for (uint32_t n : ns) {
      auto r = (*db)->read_stored_block(key_of(n));
      EXPECT_TRUE(r.ok() && r->has_value()) << n;
      out.push_back(r.ok() && r->has_value() ? **r : rerid::db::StoredBlock{});
    }
    EXPECT_TRUE((*db)->close().ok());
    db->reset();
    store = open(kWriter);
    return out;
  }

  // A folder of this test's own, removed with the fixture; SetUp makes the store anew in it.
  testbed::TempDir scratch{"rerid-maint"};
  fs::path root = scratch.path() / "store";
  rerid_store* store = nullptr;
};

// A (keys 0-7) fills chunks 1 and 2, B (keys 8-13) chunk 3 and half of chunk 4. With a threshold
// of 16 the chunks of A are compacted (their 8 blocks copied), those of B removed.
struct EpochCase {
  const char* name;
  bool write_new;            // key 100 is written after the start
  bool reopen_while_paused;  // pause, close, reopen, resume
  bool rewrite_b0;           // while paused, a batch holds key 8 again (skipped as held)
  bool restart;              // a second start before compaction discards the marks of A
  std::set<uint32_t> survivors;
  uint64_t removed, compacted;
};

TEST_F(Maintenance, EpochKeepsMarkedBlocksAndDropsTheRest) {
  const EpochCase cases[] = {
      {"direct", false, false, false, false, {0, 1, 2, 3, 4, 5, 6, 7}, 4, 8},
      {"block written during the epoch", true, false, false, false, {0, 1, 2, 3, 4, 5, 6, 7, 100}, 4, 8},
      {"paused across reopen", false, true, false, false, {0, 1, 2, 3, 4, 5, 6, 7}, 4, 8},
      {"held key rewritten while paused", false, true, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 4, 9},
      {"restarted epoch", false, false, false, true, {}, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto a = range(0, 8);
    auto all = range(0, 14);
    ASSERT_EQ(write(all), "");
    all.push_back(100);
    const auto before = stored(a);
    ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
    if (c.write_new) {
      ASSERT_EQ(write({100}), "");
    }
    EXPECT_EQ(present(a).size(), a.size());
    if (c.reopen_while_paused) {
      ASSERT_EQ(text(rerid_verification_pause(store)), "");
      reopen();
      if (c.rewrite_b0) {
        ASSERT_EQ(write({8}), "");
        reopen();  // the mark taken after the pause is saved by flush and close
      }
      ASSERT_EQ(text(rerid_verification_resume(store)), "");
    }
    if (c.restart) {
      ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
    }
    uint64_t removed = 0, compacted = 0;
    ASSERT_EQ(compact(0, removed, compacted), "");
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(compacted, c.compacted);
    EXPECT_EQ(present(all), c.survivors);
    for (uint32_t chunk = 1; chunk <= 4; ++chunk) EXPECT_FALSE(fs::exists(chunk_dir(chunk))) << chunk;
    if (!c.restart) {
      const auto after = stored(a);  // copied verbatim: same format word and bytes
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(after[i].format, before[i].format);
        EXPECT_EQ(after[i].bytes, before[i].bytes);
      }
    }
    // The epoch has ended; a store reopened afterwards holds the same keys.
    EXPECT_NE(text(rerid_verification_stop(store)), "");
    reopen();
    EXPECT_EQ(present(all), c.survivors);
  }
}

TEST_F(Maintenance, ChunksWithEnoughLiveBlocksAreKept) {
  ASSERT_EQ(write(range(0, 16)), "");
  ASSERT_EQ(text(rerid_verification_start(store, 3)), "");
  present({0, 1, 2, 3, 4, 8});  // chunk 1 has 4 live, chunk 2 one, chunk 3 one
  uint64_t removed = 0, compacted = 0;
  ASSERT_EQ(compact(0, removed, compacted), "");
  EXPECT_EQ(removed, 3u);   // chunks 2 and 3 compacted, chunk 4 empty
  EXPECT_EQ(compacted, 2u);
  EXPECT_TRUE(fs::exists(chunk_dir(1)));
  EXPECT_EQ(present(range(0, 16)), (std::set<uint32_t>{0, 1, 2, 3, 4, 8}));
}

TEST_F(Maintenance, CompactionTouchesOnlyChunksOlderThanTheMaximumAge) {
  ASSERT_EQ(write(range(0, 16)), "");
  ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
  age_chunk(3, 7200);
  age_chunk(4, 7200);
  uint64_t removed = 0, compacted = 0;
  ASSERT_EQ(compact(3600, removed, compacted), "");
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(compacted, 0u);
  EXPECT_EQ(present(range(0, 16)), (std::set<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Maintenance, CallsOutOfOrderFailWithClearErrors) {
  const std::string none = "no verification epoch is open";
  uint64_t removed = 7, compacted = 7;
  EXPECT_NE(text(rerid_verification_resume(store)).find(none), std::string::npos);
  EXPECT_NE(text(rerid_verification_pause(store)).find(none), std::string::npos);
  EXPECT_NE(text(rerid_verification_stop(store)).find(none), std::string::npos);
  EXPECT_NE(text(rerid_save_verification_results(store)).find(none), std::string::npos);
  EXPECT_NE(compact(0, removed, compacted).find(none), std::string::npos);
  EXPECT_EQ(removed, 7u);
  ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
  EXPECT_NE(text(rerid_verification_resume(store)).find("not paused"), std::string::npos);
  EXPECT_EQ(text(rerid_save_verification_results(store)), "");
  EXPECT_EQ(text(rerid_verification_pause(store)), "");
  EXPECT_NE(text(rerid_verification_pause(store)).find("already paused"), std::string::npos);
  EXPECT_EQ(text(rerid_verification_stop(store)), "");
  EXPECT_NE(text(rerid_verification_stop(store)).find(none), std::string::npos);
  // Stopped: nothing was removed and nothing is left to resume after a reopen.
  reopen();
  EXPECT_NE(text(rerid_verification_resume(store)).find(none), std::string::npos);
}

TEST_F(Maintenance, DamagedSavedEpochIsReportedAndReplacedByAStart) {
  ASSERT_EQ(write(range(0, 8)), "");
  ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
  ASSERT_EQ(text(rerid_verification_pause(store)), "");
  EXPECT_EQ(text(rerid_close(store)), "");
  for (const char* copy : {"001.verification.rerid", "002.verification.rerid"}) {
    std::ofstream f(root / (std::string("w.") + kWriter) / copy, std::ios::binary | std::ios::trunc);
    f << "not an epoch";
  }
  store = open(kWriter);
  EXPECT_NE(text(rerid_verification_resume(store)).find("could not be read"), std::string::npos);
  uint64_t removed = 0, compacted = 0;
  EXPECT_NE(compact(0, removed, compacted), "");
  ASSERT_EQ(text(rerid_verification_start(store, 16)), "");
  ASSERT_EQ(compact(0, removed, compacted), "");
  EXPECT_EQ(present(range(0, 8)), std::set<uint32_t>{});
}

// Sealed chunks 1-5 (keys 0-19) with block data 9, 8, 7, 3 days and 1 hour old; keys 20-21 in
// the current unsealed chunk 6, whose data is made older than all.
struct TrimCase {
  const char* name;
  int target_kind;  // 0: size less chunks 1 and 2, 1: zero, 2: no limit
  uint64_t min_age, max_age;
  std::set<uint32_t> removed_chunks;
};

TEST_F(Maintenance, TrimRemovesOldestSealedChunksWithinAges) {
  constexpr uint64_t kDay = 86400;
  const TrimCase cases[] = {
      {"down to a target, oldest first", 0, 2 * kDay, 0, {1, 2}},
      {"target zero keeps chunks younger than the minimum age", 1, 2 * kDay, 0, {1, 2, 3, 4}},
      {"maximum age under no size limit", 2, kDay, 7 * kDay + kDay / 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_EQ(write(range(0, 22)), "");
    const double ages[] = {9.0 * kDay, 8.0 * kDay, 7.0 * kDay, 3.0 * kDay, 3600};
    for (uint32_t chunk = 1; chunk <= 5; ++chunk) age_chunk(chunk, ages[chunk - 1]);
    age_chunk(6, 30.0 * kDay);
    const uint64_t total = walk_size(root);
    uint64_t target = c.target_kind == 1 ? 0 : UINT64_MAX;
    if (c.target_kind == 0) target = total - walk_size(chunk_dir(1)) - walk_size(chunk_dir(2));
    uint64_t reached = 0;
    ASSERT_EQ(text(rerid_rescan(store, 1)), "");
    ASSERT_EQ(text(rerid_trim(store, target, c.min_age, c.max_age, &reached)), "");
    EXPECT_EQ(reached, walk_size(root));
    uint64_t size = 0;
    ASSERT_EQ(text(rerid_get_size(store, &size)), "");
    EXPECT_EQ(size, reached);
    std::set<uint32_t> expect_present;
    for (uint32_t n = 0; n < 22; ++n)
      if (!c.removed_chunks.contains(n / kBlocksPerChunk + 1)) expect_present.insert(n);
    EXPECT_EQ(present(range(0, 22)), expect_present);
    for (uint32_t chunk = 1; chunk <= 6; ++chunk) EXPECT_EQ(fs::exists(chunk_dir(chunk)), !c.removed_chunks.contains(chunk)) << chunk;
  }
}

// Another store using the same root reads this writer's chunks; a chunk removed under it counts
// as gone instead of failing its reads.
TEST_F(Maintenance, ReaderOfARemovedChunkKeepsReading) {
  ASSERT_EQ(write(range(0, 10)), "");
  rerid::db::DBBuilder b;
  b.path(root.string());
  b.writer_id = "ps-2";
  auto reader = rerid::db::DB::open(b);
  ASSERT_TRUE(reader.ok());
  auto held = [&](const std::vector<uint32_t>& ns) {
    std::set<uint32_t> out;
    for (uint32_t n : ns) {
      auto r = (*reader)->read_block(key_of(n));
      EXPECT_TRUE(r.ok()) << n << ": " << (r.ok() ? "" : r.error().display());
      if (r.ok() && r->has_value()) out.insert(n);
    }
    return out;
  };
  EXPECT_EQ(held({5}), std::set<uint32_t>{5});
  age_chunk(1, 7200);
  uint64_t reached = 0;
  ASSERT_EQ(text(rerid_trim(store, UINT64_MAX, 0, 3600, &reached)), "");
  EXPECT_EQ(held(range(0, 10)), (std::set<uint32_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE((*reader)->close().ok());
}

// A batch skips a key only when this writer holds it in a fresh chunk: one held only in a chunk
// older than the freshness duration, or only by another writer, is stored again; presence answers
// for this writer's blocks alone.
TEST_F(Maintenance, BatchesStoreAgainWhatOnlyStaleChunksOrOtherWritersHold) {
  constexpr double kDay = 86400;
  ASSERT_EQ(write(range(0, 9)), "");  // chunks 1 and 2 sealed, key 8 in chunk 3
  const fs::path current = chunk_dir(3) / "blockdata.rerid";
  const auto current_size = fs::file_size(current);
  ASSERT_EQ(write({0, 5}), "");  // held in fresh sealed chunks: not stored again
  EXPECT_EQ(fs::file_size(current), current_size);

  age_chunk(1, 2 * kDay);
  reopen();
  ASSERT_EQ(write({0, 5}), "");  // 0 only in the stale chunk 1: stored again; 5 still fresh
  EXPECT_GT(fs::file_size(current), current_size);

  rerid_store* other = open("ps-2");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(present(other, {1, 2}), std::set<uint32_t>{});
  ASSERT_EQ(write(other, {1}), "");
  EXPECT_EQ(present(other, {1, 2}), std::set<uint32_t>{1});
  EXPECT_EQ(text(rerid_close(other)), "");
  const fs::path other_data = root / "w.ps-2" / "1" / "1" / "blockdata.rerid";
  ASSERT_TRUE(fs::exists(other_data));
  EXPECT_GT(fs::file_size(other_data), 40u);
}

}  // namespace
