// Chunks on real directories written through the engine's own encoders: the seal threshold with
// sparse data files, the flush order from the seam's call log, recovery after a failed flush,
// sealing inside a raise, capacity and trimming information.
#include "db/chunk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "records/index_files.h"
#include "records/kindex_len.h"
#include "records/kindex_ops.h"
#include "util/faulty_file_ops.h"
#include "util/file_set_io.h"

namespace rerid::db::chunk {
namespace {

using rerid::testing::bytes_of;
using rerid::testing::ScratchDir;
using util::FileCall;
using util::SyncPolicy;
namespace fs = std::filesystem;

// The largest data file size that leaves an unsealed chunk unsealed: the table below expects no
// seal at exactly this size and a seal at one byte more.
constexpr uint64_t kThreshold = 3972844748ULL;

using Fmt = Lossy10x3;

// Two bytes carry n in opposite directions, so different values of n give different keys; 40 gives
// 40 in the first byte and 215 in k[9].
Fmt::Key key_of(uint8_t n) {
  Fmt::Key k{};
  k[0] = n;
  k[9] = static_cast<uint8_t>(255 - n);
  return k;
}

// Filled in place (see new_kindex): nested temporaries moved through the variants draw
// maybe-uninitialized warnings from g++ in an optimised build.
KIndexContainer kindex_with(size_t entries) {
  KIndexContainer c;
  auto& m = std::get<0>(c.index.emplace<KIndexKeyFormat>().map.emplace<CompactMultiMap<Fmt>>().form);
  // The index is narrowed to a byte, so keys start to repeat after 256 entries and the entry count
  // could then no longer be relied on. The tests here stay at 12 or fewer.
  for (size_t i = 0; i < entries; ++i) insert(m, key_of(static_cast<uint8_t>(i)), Fmt::Value{1, 2, static_cast<uint8_t>(i)});
  return c;
}

// std::get throws if the container holds another index format or map type, so this suits just the
// containers that kindex_with builds or that are read back from its files.
bool kindex_is_compact(const KIndexContainer& c) {
  return !std::get<CompactMultiMap<Fmt>>(std::get<1>(c.index).map).is_full();
}

// The fields are independent: entries may exceed maxblocks, which the capacity test uses. A
// blockdata_size of 0 makes an empty data file, which is a different case from no file.
struct ChunkSpec {
  bool sealed = false;
  size_t entries = 2;
  uint32_t maxblocks = 16250;
  std::optional<uint64_t> blockdata_size = 0;  // none: no data file
};

// A failed ASSERT leaves just this helper, not its caller; the test is marked as failed but
// make_chunk_dir goes on with the next set.
void write_set(const fs::path& p, uint32_t copies, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(util::write_resilient_file_set_attempt(copies, p, bytes, SyncPolicy::NoSync, std::nullopt, std::nullopt)
                  .ok());
}

// A chunk directory `name` under `superchunk_dir`, written with the store's encoders.
void make_chunk_dir(const fs::path& superchunk_dir, const std::string& name, const ChunkSpec& spec) {
  // An existing directory is accepted, so a second call for the same name rewrites a chunk in
  // place. The refresh test depends on this.
  fs::create_directories(superchunk_dir / name);
  ChunkMetaData m;
  m.config.maxblocks = spec.maxblocks;
  m.state.sealed = spec.sealed;
  write_set(file_path(superchunk_dir, name, "dbconfig"), 3, ChunkMetaData::to_cbor(m).value());
  KIndexContainer k = kindex_with(spec.entries);
  // A sealed chunk is stored with its key index in compact form, the same pairing of flag and form
  // that the threshold test expects after a seal.
  if (spec.sealed) to_compact(std::get<1>(k.index));
  write_set(file_path(superchunk_dir, name, "k_index"), 2, kindex::serialize_versioned(k).value());
  PIndex p{PIndexKeySet{}};
  write_set(file_path(superchunk_dir, name, "p_index"), 2, pindex::serialize_cbor(p).value());
  // With no size given, a data file that is already there is left as it is, so rewriting a chunk's
  // metadata keeps its blocks.
  if (spec.blockdata_size) {
    const fs::path data = file_path(superchunk_dir, name, "blockdata");
    rerid::testing::write_bytes(data, {});
    // resize_file needs an existing file, hence the empty write first. Extending it leaves a hole,
    // so a file of nearly 4 GB takes hardly any disk space where the file system supports holes.
    fs::resize_file(data, *spec.blockdata_size);  // sparse
  }
}

// Member order matters: sc is built from dir, and the options hold pointers to ops and sleeper,
// which are declared earlier and so are destroyed later. Tests declare their chunk after the
// Store, so the chunk is gone before the destructor body checks the tree, and the directory still
// exists at that point.
struct Store {
  ScratchDir dir;
  fs::path sc = dir / "1";
  util::FaultyFileOps ops;
  rerid::testing::NoSleep sleeper;
  async_file::SharedRuntime runtime = async_file::build_io_runtime(DBOptions{}).value();
  SharedOptions options;

  explicit Store(bool read_only = false, bool write_through = false) {
    fs::create_directories(sc);
    DBOptions o;
    o.read_only = read_only;
    o.write_through = write_through;
    o.file_ops = &ops;
    o.sleeper = &sleeper;
    o.retry_settings.max_attempts = 2;
    o.retry_settings.db_path = dir.path().string();
    options = share_options(o);
  }
  // Whatever a test did, every companion left behind matches and every record decodes.
  ~Store() { EXPECT_EQ(rerid::testing::check_tree(dir.path()), 0); }
  // A failed open is recorded as a test failure and gives null. Passing owned as false opens the
  // chunk as one that belongs to another writer.
  std::unique_ptr<Chunk> open(const std::string& name, bool owned = true) {
    auto c = Chunk::open_existing(name, sc, options, runtime, owned);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : error_text(c));
    return c.ok() ? std::move(c).value() : nullptr;
  }
};

// Asks the kernel about the descriptor instead of the chunk's own state. The mask is needed
// because O_RDONLY is zero on Linux and cannot be tested as a bit. The chunk must be at Full,
// since there is no data file object at Index.
int access_mode(Chunk& c) { return fcntl(*c.data_file()->file_descriptor(), F_GETFL) & O_ACCMODE; }

// A raise to Full seals an oversized chunk just when the store is writable and this writer owns
// the chunk. If either is missing, the chunk still loads, but unsealed and with a read-only
// descriptor.
TEST(ChunkLoadLevels, SealThresholdWithSparseDataFiles) {
  struct Case {
    const char* name;
    uint64_t size;
    bool read_only_store;
    bool owned;
    // Starting at Index as well as Open shows that the size check belongs to the step into Full
    // and is not skipped when the presence index was loaded earlier.
    LoadLevel from;
    bool sealed_after;
    int mode;
  } cases[] = {
      {"at the threshold", kThreshold, false, true, LoadLevel::Open, false, O_RDWR},
      {"one byte over, from Open", kThreshold + 1, false, true, LoadLevel::Open, true, O_RDONLY},
      {"one byte over, from Index", kThreshold + 1, false, true, LoadLevel::Index, true, O_RDONLY},
      {"over, read-only store", kThreshold + 1, true, true, LoadLevel::Open, false, O_RDONLY},
      {"over, other writer", kThreshold + 1, false, false, LoadLevel::Index, false, O_RDONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.read_only_store);
    make_chunk_dir(s.sc, "7", {.entries = 3, .blockdata_size = c.size});
    auto chunk = s.open("7", c.owned);
    ASSERT_TRUE(chunk);
    ASSERT_TRUE(chunk->move_load_level(c.from).ok());
    auto r = chunk->move_load_level(LoadLevel::Full);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(chunk->load_level(), LoadLevel::Full);
    EXPECT_EQ(chunk->sealed(), c.sealed_after);
    ASSERT_NE(chunk->kindex(), nullptr);
    ASSERT_NE(chunk->pindex(), nullptr);
    // Sealing in the raise also converts the key index in memory; the unsealed rows must keep the
    // full form so that they can take inserts.
    EXPECT_EQ(kindex_is_compact(*chunk->kindex()), c.sealed_after);
    EXPECT_EQ(capacity_entries(*chunk->kindex()), 3u);
    EXPECT_EQ(access_mode(*chunk), c.mode);
    // Memory and disk must agree in both directions: a seal has to be saved, and a chunk that may
    // not be sealed here must keep its old configuration.
    EXPECT_TRUE(rerid::testing::dbconfig_sealed_is(s.sc / "7", c.sealed_after));
    EXPECT_EQ(fs::file_size(file_path(s.sc, "7", "blockdata")), c.size);
  }
}

// A missing data file is created when the chunk is owned and the store is writable, even if the
// chunk is sealed. Otherwise the raise fails and must leave nothing behind.
TEST(ChunkLoadLevels, MissingDataFile) {
  struct Case {
    const char* name;
    bool sealed;
    bool read_only_store;
    bool owned;
    const char* failure;  // null: opened
  } cases[] = {
      {"sealed, own writer", true, false, true, nullptr},
      {"sealed, read-only store", true, true, true, "failed to open the data file (read only) in a sealed chunk"},
      {"sealed, other writer", true, false, false, "failed to open the data file (read only) in a sealed chunk"},
      {"unsealed, own writer", false, false, true, nullptr},
      {"unsealed, read-only store", false, true, true,
       "failed to open or create the data file (read_only: true) in an unsealed chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.read_only_store);
    make_chunk_dir(s.sc, "2", {.sealed = c.sealed, .blockdata_size = std::nullopt});
    auto chunk = s.open("2", c.owned);
    ASSERT_TRUE(chunk);
    auto r = chunk->move_load_level(LoadLevel::Full);
    const fs::path data = file_path(s.sc, "2", "blockdata");
    if (c.failure == nullptr) {
      ASSERT_TRUE(r.ok()) << error_text(r);
      // A sealed chunk normally gets a read-only descriptor, but here the file had to be created,
      // so it stays open for writing.
      EXPECT_EQ(access_mode(*chunk), O_RDWR);
      EXPECT_TRUE(fs::exists(data));
      EXPECT_FALSE(chunk->data_file()->read_only());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(error_text(r).find(c.failure), std::string::npos) << error_text(r);
      // The not-found kind has to survive the added context, because callers tell a missing chunk
      // from other failures by it.
      EXPECT_TRUE(ChunkError::is_not_found(r.error()));
      EXPECT_EQ(chunk->load_level(), LoadLevel::Open);
      EXPECT_FALSE(fs::exists(data));
    }
  }
}

TEST(ChunkLoadLevels, WriteThroughAppliesToTheDataFileOpenNotToAReopen) {
  for (bool write_through : {false, true}) {
    Store s(false, write_through);
    make_chunk_dir(s.sc, "1", {});
    auto chunk = s.open("1");
    ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
    // Fetches the descriptor on each call, so the check after the reopen looks at the current one
    // and not at a number saved earlier.
    auto flags = [&] { return fcntl(*chunk->data_file()->file_descriptor(), F_GETFL); };
    EXPECT_EQ((flags() & O_DSYNC) != 0, write_through);
    ASSERT_TRUE(chunk->data_file()->reopen_blockdata_file(true).ok());
    EXPECT_EQ(flags() & O_DSYNC, 0);
  }
}

TEST(ChunkLoadLevels, TransitionsAndTheirRefusals) {
  Store s;
  make_chunk_dir(s.sc, "3", {});
  auto chunk = s.open("3");
  ASSERT_TRUE(chunk);
  // Counted after the open, so the reads of the configuration are not charged to the two calls
  // that must do nothing.
  const size_t calls = s.ops.calls().size();
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Open).ok());
  ASSERT_TRUE(chunk->flush().ok());
  EXPECT_EQ(s.ops.calls().size(), calls);  // same level, nothing to flush: no file access

  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Index).ok());
  // Lowering to Index releases the key index and the data file but keeps the presence index.
  EXPECT_EQ(chunk->kindex(), nullptr);
  EXPECT_NE(chunk->pindex(), nullptr);
  EXPECT_EQ(chunk->data_file(), nullptr);
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Closed).ok());
  // Closed is final: the chunk object cannot be raised again, and seal fails too because it needs
  // at least Open. A new object has to be opened instead.
  auto refused = chunk->move_load_level(LoadLevel::Full);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused), "chunk: raise load level: chunk cannot transition to Full when closed");
  auto seal = chunk->seal();
  ASSERT_FALSE(seal.ok());
  EXPECT_EQ(seal.error().reason(), "failed to load to at least the open level");

  // No key index at all: the raise fails with a chain that ends in DoesNotExist.
  make_chunk_dir(s.sc, "4", {});
  for (uint32_t i = 1; i <= 2; ++i) fs::remove(util::copy_path(file_path(s.sc, "4", "k_index"), i));
  auto other = s.open("4");
  auto r = other->move_load_level(LoadLevel::Full);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(error_text(r).ends_with("caused by: chunk: tried to load a chunk that does not exist")) << error_text(r);
  EXPECT_EQ(other->load_level(), LoadLevel::Open);  // the level stays; what the index step loaded too
  EXPECT_NE(other->pindex(), nullptr);

  // A directory without its configuration is reported as not existing.
  fs::create_directories(s.sc / "5");
  auto missing = Chunk::open_existing("5", s.sc, s.options, s.runtime, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ChunkError::is_not_found(missing.error()));
}

// Adds one key to the Full index and one block to the data file, as the append layer would.
void append_block(Chunk& c, uint8_t n) {
  // Works just at Full and on an unsealed chunk: below Full the key index is null, and after a
  // seal the map is no longer in the form fetched here.
  auto& map = std::get<0>(std::get<CompactMultiMap<Fmt>>(std::get<1>(c.kindex()->index).map).form);
  insert(map, key_of(n), Fmt::Value{9, 9, n});
  // Each call writes at offset 0 and the index value does not point there. That is enough for
  // these tests, which look at syncs and entry counts and do not read the block back.
  ASSERT_TRUE(c.data_file()->write_at(0, bytes_of("block"), true).ok());
  c.mark_modified();
}

// The data file is synced before an index is replaced. In the reverse order, a crash in between
// could leave an index on disk that names blocks which were not stored.
TEST(ChunkFlush, DataFileThenKeyIndexThenPresenceIndex) {
  Store s;
  make_chunk_dir(s.sc, "1", {});
  auto chunk = s.open("1");
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Index).ok());  // nothing modified: nothing written
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  append_block(*chunk, 40);
  // Taken while the data file is open, to tell its fsync from those of the index files in the log.
  const int data_fd = *chunk->data_file()->file_descriptor();
  const size_t from = s.ops.calls().size();
  ASSERT_TRUE(chunk->flush().ok());
  EXPECT_FALSE(chunk->modified());
  std::vector<std::string> events;
  const auto calls = s.ops.calls();
  for (size_t i = from; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.call == FileCall::fsync) events.push_back(c.fd == data_fd ? "fsync blockdata" : "fsync");
    if (c.call == FileCall::sync_dir) events.push_back("sync_dir");
    if (c.call == FileCall::rename_replace) {
      // The log holds a rename as source, arrow and target; skipping the 4 characters of the
      // separator leaves the target path.
      const std::string to = c.path.substr(c.path.find(" -> ") + 4);
      events.push_back("rename " + fs::path(to).filename().string());
    }
  }
  // The key index copies are renamed with no sync of their own. The two unnamed syncs come before
  // the second presence index copy is put in place, and the directory sync follows all renames.
  EXPECT_EQ(events, (std::vector<std::string>{"fsync blockdata", "rename 001.k_index.rerid",
                                              "rename 001.k_index.rerid.hash", "rename 002.k_index.rerid",
                                              "rename 002.k_index.rerid.hash", "rename 001.p_index.rerid",
                                              "rename 001.p_index.rerid.hash", "fsync", "fsync",
                                              "rename 002.p_index.rerid", "rename 002.p_index.rerid.hash",
                                              "sync_dir"}));
  // What was flushed reads back after a reopen.
  chunk.reset();
  auto again = s.open("1");
  ASSERT_TRUE(again->move_load_level(LoadLevel::Full).ok());
  EXPECT_EQ(capacity_entries(*again->kindex()), 3u);
}

TEST(ChunkFlush, FailedDataSyncReloadsTheIndexesOrDropsToOpen) {
  {
    Store s;
    rerid::testing::LogCapture logs;
    make_chunk_dir(s.sc, "1", {.entries = 2});
    auto chunk = s.open("1");
    ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
    append_block(*chunk, 50);
    // The data file's fsync is the first in a flush, so this fault hits it before an index file is
    // replaced. The sets on disk therefore still describe the last good state, from which the
    // chunk can reload.
    s.ops.fail_errno(FileCall::fsync, 1, EACCES);
    auto r = chunk->flush();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason(), "failed syncing data to disk");
    EXPECT_EQ(chunk->load_level(), LoadLevel::Full);
    EXPECT_EQ(capacity_entries(*chunk->kindex()), 2u);  // the unflushed key is gone
    EXPECT_TRUE(logs.contains("Unflushed data was dropped. Reopen file returned: Ok(())"));
    EXPECT_FALSE(logs.contains("Forcing load level to 'Open'"));
    EXPECT_TRUE(chunk->flush().ok());  // the reloaded indexes are written again
  }
  {
    Store s;
    rerid::testing::LogCapture logs;
    make_chunk_dir(s.sc, "1", {});
    auto chunk = s.open("1");
    ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
    append_block(*chunk, 60);
    // Removed after the raise, so the chunk holds its indexes in memory but cannot load them
    // again. The data file itself still reopens, which is why the log reports Ok for it while the
    // level drops to Open.
    for (uint32_t i = 1; i <= 2; ++i) fs::remove(util::copy_path(file_path(s.sc, "1", "k_index"), i));
    s.ops.fail_errno(FileCall::fsync, 1, EACCES);
    ASSERT_FALSE(chunk->flush().ok());
    EXPECT_TRUE(logs.contains("Forcing load level to 'Open', because we were unable to re-open blockdata file and indexes"));
    EXPECT_TRUE(logs.contains("Unflushed data was dropped. Reopen file returned: Ok(())"));
    EXPECT_EQ(chunk->load_level(), LoadLevel::Open);
    EXPECT_EQ(chunk->kindex(), nullptr);
    EXPECT_EQ(chunk->pindex(), nullptr);
    // Not stuck: the dropped changes were reported once; lowering and closing work again.
    EXPECT_FALSE(chunk->modified());
    EXPECT_TRUE(chunk->flush().ok());
    EXPECT_TRUE(chunk->move_load_level(LoadLevel::Closed).ok());
  }
}

TEST(ChunkSeal, AFailedSaveIsSavedByTheNextSeal) {
  Store s;
  make_chunk_dir(s.sc, "9", {});
  auto chunk = s.open("9");
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  // Limited to the configuration's path, so renames of index files pass and the seal fails at its
  // last save.
  s.ops.fail_errno(FileCall::rename_replace, 1, EACCES, "dbconfig");
  auto first = chunk->seal();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().reason(), "failed to save config");
  EXPECT_TRUE(chunk->sealed());  // sealed in memory
  EXPECT_TRUE(rerid::testing::dbconfig_sealed_is(s.sc / "9", false));
  // The flag in memory is already set, so seal must not take it as proof that the work is done; it
  // has to see that the save is still owed.
  ASSERT_TRUE(chunk->seal().ok());
  EXPECT_EQ(chunk->load_level(), LoadLevel::Open);
  EXPECT_TRUE(rerid::testing::dbconfig_sealed_is(s.sc / "9", true));
  // Sealed and saved: another seal writes nothing.
  const size_t renames = s.ops.count(FileCall::rename_replace);
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  EXPECT_EQ(access_mode(*chunk), O_RDONLY);
  ASSERT_TRUE(chunk->seal().ok());
  EXPECT_EQ(s.ops.count(FileCall::rename_replace), renames);
  EXPECT_EQ(chunk->load_level(), LoadLevel::Open);
}

// Capacity is maxblocks less the entries, held at zero. With 12 entries and room for 10, plain
// unsigned subtraction would wrap to 4294967294. A sealed chunk reports 0 although 2 of its 10
// places are used, and needs no index to say so.
TEST(ChunkCapacity, CountsAndTrimmingInformation) {
  struct Case {
    const char* name;
    ChunkSpec spec;
    uint32_t capacity;
  } cases[] = {
      {"sealed", {.sealed = true, .entries = 2, .maxblocks = 10}, 0},
      {"room left", {.entries = 3, .maxblocks = 10}, 7},
      {"exactly full", {.entries = 10, .maxblocks = 10}, 0},
      {"more entries than maxblocks", {.entries = 12, .maxblocks = 10}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    make_chunk_dir(s.sc, "1", c.spec);
    auto chunk = s.open("1");
    const size_t calls = s.ops.calls().size();
    auto cap = chunk->available_capacity();
    ASSERT_TRUE(cap.ok()) << error_text(cap);
    EXPECT_EQ(*cap, c.capacity);
    if (c.spec.sealed) {
      EXPECT_EQ(s.ops.calls().size(), calls);  // nothing loaded
      EXPECT_EQ(chunk->load_level(), LoadLevel::Open);
    }
  }

  Store s;
  make_chunk_dir(s.sc, "1", {.blockdata_size = 1000});
  const fs::path dir = s.sc / "1";
  fs::create_directories(dir / "sub");
  rerid::testing::write_text(dir / "sub" / "inner", "not counted");
  // A regular-file test follows links, so without the separate symlink check the 1000 bytes of the
  // data file would be counted twice.
  fs::create_symlink(file_path(s.sc, "1", "blockdata"), dir / "link");
  uint64_t expected = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) expected += e.file_size();
  struct stat st {};
  ASSERT_EQ(::stat(file_path(s.sc, "1", "blockdata").c_str(), &st), 0);
  // Seconds are shifted by the offset and scaled to ticks of 100 nanoseconds; the nanosecond part
  // is divided down to the same unit, so 250 ns adds 2 ticks and the rest is cut off.
  const uint64_t ticks = static_cast<uint64_t>(st.st_mtim.tv_sec + 11644473600LL) * 10000000ULL +
                         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;

  auto chunk = s.open("1");
  auto info = chunk->get_info_for_trimming();
  ASSERT_TRUE(info.ok()) << error_text(info);
  EXPECT_EQ(info->size, expected);
  // The chunk knows just its own name; the writer and superchunk paths are left empty.
  EXPECT_EQ(info->chunk_path, "1");
  EXPECT_TRUE(info->writer_path.empty());
  EXPECT_TRUE(info->superchunk_path.empty());
  EXPECT_FALSE(info->sealed);
  EXPECT_EQ(info->blockdata_timestamp, ticks);
  auto stats_of_blockdata = [&] {
    size_t n = 0;
    for (const auto& c : s.ops.calls())
      if (c.call == FileCall::stat && c.path.ends_with("blockdata.rerid")) ++n;
    return n;
  };
  const size_t before = stats_of_blockdata();
  ASSERT_TRUE(chunk->get_info_for_trimming().ok());
  EXPECT_EQ(stats_of_blockdata(), before + 1);  // listed for the size, not re-read for the time
}

TEST(ChunkRefresh, SkippedWhileModifiedAndReloadsChangedSets) {
  Store s;
  make_chunk_dir(s.sc, "1", {.entries = 1});
  auto chunk = s.open("1");
  ASSERT_TRUE(chunk->move_load_level(LoadLevel::Full).ok());
  append_block(*chunk, 70);
  const size_t calls = s.ops.calls().size();
  // A reload now would replace the indexes that hold the unflushed key, so refresh succeeds
  // without touching a file.
  ASSERT_TRUE(chunk->refresh().ok());
  EXPECT_EQ(s.ops.calls().size(), calls);
  ASSERT_TRUE(chunk->flush().ok());
  // Another process seals the chunk and rewrites its key index with more entries.
  make_chunk_dir(s.sc, "1", {.sealed = true, .entries = 5, .blockdata_size = std::nullopt});
  ASSERT_TRUE(chunk->refresh().ok());
  EXPECT_TRUE(chunk->sealed());
  // The flushed index held 2 entries, the original one and the appended key, so 5 can come just
  // from the rewritten set.
  EXPECT_EQ(capacity_entries(*chunk->kindex()), 5u);
}

}  // namespace
}  // namespace rerid::db::chunk
