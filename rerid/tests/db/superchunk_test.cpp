// Superchunk level: directory-name numbers, the chunk scan's counters and capacity, sealing with
// a failed save, and a second chunk left unsealed on disk.
#include <gtest/gtest.h>

#include "db/async_runtime.h"
#include "db/superchunk.h"
#include "db/writer.h"
#include "store_test_util.h"
#include "util/faulty_file_ops.h"

namespace rerid::testing {
namespace {

using db::superchunk::SuperChunk;

// Covers how a directory name becomes a number and which number it proposes for the next
// directory. Leading zeros and one plus sign are accepted; a minus sign, a space, a second plus or
// any other text gives no number. The candidate is the number plus one, or 1 for a name without a
// number. The largest 32-bit value, 4294967295, wraps to candidate 0, while 4294967296 no longer
// parses and proposes 1.
TEST(SuperChunkNames, NumberParsingAndCandidates) {
  struct Row {
    std::string name;
    std::optional<uint32_t> number;
    uint32_t candidate;
  };
  const std::vector<Row> rows = {
      {"1", 1, 2},          {"007", 7, 8},        {"+5", 5, 6},
      {"4294967294", 4294967294u, 4294967295u},   {"4294967295", 4294967295u, 0},
      {"4294967296", std::nullopt, 1},            {"", std::nullopt, 1},
      {"-1", std::nullopt, 1}, {" 1", std::nullopt, 1}, {"abc", std::nullopt, 1},
      {"+", std::nullopt, 1},  {"++1", std::nullopt, 1}, {"\xff\xfe", std::nullopt, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(db::superchunk::parse_dir_number(r.name), r.number) << r.name;
    EXPECT_EQ(db::superchunk::next_number_candidate(r.name), r.candidate) << r.name;
  }
  // Sorting goes by parsed value, not by text: "+3" counts as 3 and lands before "10", and the
  // unparsable "x" goes last.
  std::vector<std::string> names = {"10", "x", "2", "+3", "1"};
  db::superchunk::sort_scan_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "2", "+3", "10", "x"}));
}

// A bare writer directory without a store root, plus the options and I/O runtime a superchunk
// needs. Member order matters: writer_dir is built from dir, and dir is destroyed last, after the
// runtime and options are gone.
struct Fixture {
  ScratchDir dir;
  fs::path writer_dir = dir / "w.t";
  db::SharedOptions options;
  db::async_file::SharedRuntime runtime;

  explicit Fixture(db::DBOptions o = {}) {
    fs::create_directories(writer_dir);
    options = db::share_options(o);
    runtime = std::move(db::async_file::build_io_runtime(o)).value();
  }
  // A failed ASSERT here returns from the helper only, so the calling test goes on.
  void make(const std::string& name, const db::SuperChunkConfig& c = {}) {
    auto r = db::store_create::create_superchunk_dir(writer_dir, name, c, *options);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void make_chunk(const std::string& sc, const std::string& name, const db::ChunkConfig& c = {}) {
    auto r = db::store_create::create_chunk_dir(writer_dir / sc, name, c, *options);
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  // Records a failure and returns null when the open fails; the caller has to check the pointer
  // before using it.
  std::unique_ptr<SuperChunk> open(const std::string& name, bool owned) {
    auto r = SuperChunk::open_existing(writer_dir, name, options, runtime, owned);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : nullptr;
  }
};

// Runs the same directory layout once as owner and once as a mere reader. Both see the same chunks
// and the same next number; only the owner may change counters, seal chunks or write metadata.
TEST(SuperChunkScan, CountersFollowTheDirectoriesOnlyWhenOwned) {
  for (bool owned : {true, false}) {
    Fixture f;
    f.make("1");
    for (const char* c : {"1", "2", "5"}) f.make_chunk("1", c);
    fs::create_directories(f.writer_dir / "1" / "junk");  // no metadata: skipped with a warning
    LogCapture log;
    auto s = f.open("1", owned);
    ASSERT_TRUE(s);
    // Opening reads the metadata only. Chunks and the presence index stay unloaded until the load
    // level is raised.
    EXPECT_TRUE(s->chunks().empty());
    EXPECT_FALSE(s->pindex().has_value());
    ASSERT_TRUE(s->move_load_level(db::LoadLevel::Full).ok());
    // The highest name, 5, gives 6. The gap at 3 and 4 is not reused, and "junk" only proposes 1.
    EXPECT_EQ(s->next_chunk_number(), 6u);
    EXPECT_EQ(s->chunks().size(), 3u);
    EXPECT_TRUE(log.contains("Failed to open chunk"));
    // Three unsealed chunks: owned seals all but the newest, both log the warning.
    EXPECT_TRUE(log.contains("Warning!  Multiple unsealed chunks were found on disk"));
    // The owner lifts the stored counter to the highest directory number, 5, not to the number of
    // chunks found, 3. A reader leaves the stored 0.
    EXPECT_EQ(s->metadata().state.total_chunks_created, owned ? 5u : 0u);
    EXPECT_EQ(s->modified(), owned);
    EXPECT_EQ(s->chunks().back()->dir_name(), "5");
    // The seals must already be on disk here, before any flush.
    EXPECT_EQ(dbconfig_sealed_is(f.writer_dir / "1" / "1", true), owned);
    EXPECT_EQ(dbconfig_sealed_is(f.writer_dir / "1" / "2", true), owned);
    EXPECT_TRUE(dbconfig_sealed_is(f.writer_dir / "1" / "5", false));
    // A vanished chunk leaves the list at the next scan.
    ASSERT_TRUE(s->flush().ok());
    fs::remove_all(f.writer_dir / "1" / "2");
    ASSERT_TRUE(s->refresh().ok());
    EXPECT_EQ(s->chunks().size(), 2u);
  }
}

TEST(SuperChunkScan, NoRoomSealsDuringTheRaise) {
  Fixture f;
  db::SuperChunkConfig c;
  c.maxchunks = 0;  // allowance 1, but no chunk slot
  f.make("1", c);
  auto s = f.open("1", true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Full).ok());
  EXPECT_TRUE(s->sealed());
  EXPECT_TRUE(dbconfig_sealed_is(f.writer_dir / "1", true));
  // Not owned: never full.
  Fixture g;
  // Needs a directory of its own, since the first superchunk is now sealed on disk.
  g.make("1", c);
  auto t = g.open("1", false);
  ASSERT_TRUE(t->move_load_level(db::LoadLevel::Full).ok());
  EXPECT_FALSE(t->sealed());
}

TEST(SuperChunkSeal, FailedSaveIsSavedByTheNextSeal) {
  // Declared before the fixture because the options hold a raw pointer to it, so it has to outlive
  // everything that does file work through them.
  util::FaultyFileOps faulty;
  db::DBOptions o;
  o.file_ops = &faulty;
  // With a single attempt the injected fault reaches the caller instead of being retried away.
  o.retry_settings.max_attempts = 1;
  Fixture f(o);
  f.make("1");
  auto s = f.open("1", true);
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Full).ok());
  // Failing the rename of the metadata file makes the save fail after the in-memory state has
  // already become sealed.
  faulty.fail_errno(util::FileCall::rename_replace, 1, EACCES, "dbconfig", 0);
  auto first = s->seal();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(s->sealed());  // in memory
  EXPECT_TRUE(dbconfig_sealed_is(f.writer_dir / "1", false));
  faulty.clear_faults();
  // The sealed flag alone must not end seal() early: a seal that was never saved still has to be
  // written.
  ASSERT_TRUE(s->seal().ok());
  EXPECT_TRUE(dbconfig_sealed_is(f.writer_dir / "1", true));
  // Sealed and saved: another seal writes nothing.
  const size_t renames = faulty.count(util::FileCall::rename_replace);
  ASSERT_TRUE(s->seal().ok());
  EXPECT_EQ(faulty.count(util::FileCall::rename_replace), renames);
}

// Walks one superchunk through its load levels. Index loads the presence index alone, Full adds
// the chunks, and going back to Index drops the chunks but keeps the index. Closed is final: using
// the superchunk again takes a new open.
TEST(SuperChunkLevels, TransitionsAndErrors) {
  Fixture f;
  f.make("1");
  f.make_chunk("1", "1");
  auto s = f.open("1", true);
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Index).ok());
  EXPECT_TRUE(s->pindex().has_value());
  EXPECT_TRUE(s->chunks().empty());
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Full).ok());
  EXPECT_EQ(s->chunks().size(), 1u);
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Index).ok());
  EXPECT_TRUE(s->chunks().empty());
  EXPECT_TRUE(s->pindex().has_value());
  ASSERT_TRUE(s->move_load_level(db::LoadLevel::Closed).ok());
  EXPECT_FALSE(s->pindex().has_value());
  auto again = s->move_load_level(db::LoadLevel::Full);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().display().find("superchunk cannot transition to Full when already closed"), std::string::npos);
  // A vanished presence index reads as a deleted superchunk.
  f.make("2");
  auto t = f.open("2", true);
  // Both copies have to go, since one remaining copy would still serve.
  for (const char* n : {"001.p_index.rerid", "002.p_index.rerid"}) fs::remove(f.writer_dir / "2" / n);
  auto r = t->move_load_level(db::LoadLevel::Full);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(db::superchunk::SuperChunkError::is_not_found(r.error()));
  // No metadata at all: not found; junk metadata: a decode failure that is not.
  fs::create_directories(f.writer_dir / "3");
  auto missing = SuperChunk::open_existing(f.writer_dir, "3", f.options, f.runtime, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(db::superchunk::SuperChunkError::is_not_found(missing.error()));
  // The directory is the same as before, but now holds unreadable metadata. That must not read as
  // not found, because a rescan drops deleted superchunks without an error.
  write_text(f.writer_dir / "3" / "001.dbconfig.rerid", "junk");
  auto junk = SuperChunk::open_existing(f.writer_dir, "3", f.options, f.runtime, true);
  ASSERT_FALSE(junk.ok());
  EXPECT_FALSE(db::superchunk::SuperChunkError::is_not_found(junk.error()));
  EXPECT_NE(util::render_error_chain(junk.error(), false).find("failed to deserialize metadata"), std::string::npos);
}

// Scans a writer directory with two unsealed superchunks, 1 and 7. The warning is printed in both
// modes, but only the owner seals the older one; the newest stays open for appending.
TEST(WriterScan, OneUnsealedSuperchunkWhenOwnedAndCountersFromNames) {
  for (bool owned : {true, false}) {
    Fixture f;
    f.make("1");
    f.make("7");
    fs::create_directories(f.writer_dir / "abc");  // no metadata: warned about, counts as 1
    // A plain file with a numeric name is not taken for a superchunk: the list below holds two
    // entries.
    write_text(f.writer_dir / "3", "a file");
    LogCapture log;
    ::testing::internal::CaptureStdout();
    auto w = db::writer::Writer::open(f.dir.path(), "w.t", owned, f.options, f.runtime);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(out, std::string(db::writer::kMultipleUnsealed) + "\n");
    // One past the highest name, 7, though only two superchunks exist.
    EXPECT_EQ((*w)->next_superchunk_number(), 8u);
    EXPECT_TRUE(log.contains("Failed to open superchunk"));
    // A reference to the writer's own list, so the size check after the rescan sees the change.
    auto& list = (*w)->superchunks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.back()->name(), "7");
    EXPECT_EQ(list.front()->sealed(), owned);
    EXPECT_EQ(dbconfig_sealed_is(f.writer_dir / "1", true), owned);
    EXPECT_TRUE(dbconfig_sealed_is(f.writer_dir / "7", false));
    // A superchunk deleted between scans is dropped without an error.
    fs::remove_all(f.writer_dir / "1");
    ASSERT_TRUE((*w)->rescan_superchunks(true).ok());
    EXPECT_EQ(list.size(), 1u);
  }
  Fixture g;
  // The parent directory does not exist, and open_or_create reports that instead of creating the
  // whole path.
  auto missing = db::writer::Writer::open_or_create(g.dir / "no" / "root", "w.x", g.options, g.runtime);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("failed to create writer directory"), std::string::npos);
}

}  // namespace
}  // namespace rerid::testing
