// Store open and close: missing and damaged roots, the writer directories found under the root,
// read-only opens, the writer id check and the lock on the own writer's directory, encryption
// checks and the damage matrix over every file kind of a written store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "store_test_util.h"

namespace rerid::testing {
namespace {

using db::DB;

std::string open_error(const db::DBBuilder& b) {
  auto r = DB::open(b);
  return r.ok() ? std::string("ok") : util::render_error_chain(r.error(), false);
}

TEST(DBOpen, EmptyRootIsDoesNotExistAndCreatesNothing) {
  ScratchDir dir;
  auto r = DB::open(builder_for(dir.path()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::ReridError::Kind::DoesNotExist);
  EXPECT_FALSE(fs::exists(dir / "w.global_writer"));
}

TEST(DBOpen, WriterDirectoriesFoundUnderTheRoot) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  make_store(root);
  fs::create_directories(root / "w.other");
  fs::create_directories(root / "xw.");
  fs::create_directories(root / "w");
  fs::create_directories(root / "W.x");
  write_text(root / "w.f", "file");
  fs::create_directory_symlink(root / "w.other", root / "w.l");
  fs::create_directories(root / "w.bad" / "1");  // a superchunk without metadata is skipped
  LogCapture log;
  auto r = DB::open(builder_for(root));
  ASSERT_TRUE(r.ok()) << util::render_error_chain(r.error(), false);
  std::vector<std::string> names;
  for (auto& w : (*r)->other_writers()) names.push_back(w->name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"w.bad", "w.other"}));
  EXPECT_TRUE(fs::is_directory(root / "w.global_writer"));
  EXPECT_TRUE(log.contains("Failed to open superchunk"));
}

TEST(DBOpen, ReadOnlyCreatesNothingAndOpensTheWriterAsOther) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  make_store(root);
  db::DBOptions o;
  o.read_only = true;
  auto b = builder_for(root, o);
  b.compression_change = db::CompressionChange{db::CompressionAlgorithm::none, true};
  {
    auto r = DB::open(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->own_writer(), nullptr);
    EXPECT_EQ((*r)->config().compression.algorithm, db::CompressionAlgorithm::none);
    EXPECT_FALSE((*r)->append_block(key_of(1), block_of(1, 10)).ok());
  }
  EXPECT_FALSE(fs::exists(root / "w.global_writer"));
  // Nothing saved: a writable open still reads the stored algorithm.
  auto w = DB::open(builder_for(root));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->config().compression.algorithm, db::CompressionAlgorithm::snappy);
  w->reset();
  auto again = DB::open(b);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ((*again)->other_writers().size(), 1u);
  EXPECT_EQ((*again)->other_writers()[0]->name(), "w.global_writer");
}

TEST(DBOpen, WriterIdMustBeAPlainName) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  make_store(root);
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "c:", std::string("n\0l", 3)}) {
    auto b = builder_for(root);
    b.writer_id = id;
    EXPECT_NE(open_error(b).find("invalid writer id"), std::string::npos) << id;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 20);  // 10 copies + companions
}

// The attempts run in a program of their own (writer_lock_child.cpp): a fresh process, so no
// thread state is copied and the lock is met from outside the holder.
TEST(DBOpen, SecondOwnerOfAWriterIsRefusedInAnotherProcess) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  make_store(root);
  auto first = DB::open(builder_for(root));
  ASSERT_TRUE(first.ok());
  const fs::path seen = dir / "child.out", log = dir / "child.err";
  const std::string cmd =
      "'" RERID_WRITER_LOCK_CHILD "' '" + root.string() + "' >'" + seen.string() + "' 2>'" + log.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << read_text(log);
  std::ifstream in(seen);
  std::string own, read_only, other;
  std::getline(in, own);
  std::getline(in, read_only);
  std::getline(in, other);
  EXPECT_NE(own.find("is in use by another process"), std::string::npos) << own;
  EXPECT_EQ(read_only, "ok");
  EXPECT_EQ(other, "ok");
  first->reset();
  EXPECT_EQ(open_error(builder_for(root)), "ok");  // the lock went with the store
}

TEST(DBOpen, EncryptionChecks) {
  struct Row {
    std::optional<std::string> stored_fp;
    std::optional<db::EncryptionAlgorithm> algorithm;
    std::optional<std::string> keyring_fp;
    bool without_key;
    std::string expect;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, "abc", false, "ok"},
      {"abc", db::EncryptionAlgorithm::none, "abc", false, "encryption algorithm is set to not encrypt!"},
      {"abc", db::EncryptionAlgorithm::aes_gcm_siv, std::nullopt, false, "master key not provided!"},
      {"abc", db::EncryptionAlgorithm::aes_gcm_siv, std::nullopt, true, "ok"},
      {"abc", std::nullopt, "xyz", false, "fingerprint abc does not match provided key fingerprint xyz"},
      {"abc", db::EncryptionAlgorithm::aes_gcm_siv, "abc", false, "ok"},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    const fs::path root = dir / "s";
    make_store(root);
    auto m = db::DBMetaData{};
    m.state.id = "id";
    m.state.encryption_master_key_fingerprint = row.stored_fp;
    m.config.encryption.algorithm = row.algorithm;
    ASSERT_TRUE(DB::save_metadata_and_config({}, root, m).ok());
    db::DBOptions o;
    o.allow_encrypted_without_key = row.without_key;
    if (row.keyring_fp) {
      o.keyring = std::make_shared<db::Keyring>();
      o.keyring->master_key_fingerprint = *row.keyring_fp;
    }
    const std::string got = open_error(builder_for(root, o));
    EXPECT_NE(got.find(row.expect), std::string::npos) << got;
  }
}

// A store at `root` holding blocks 0 .. count - 1 of 200 bytes each in one chunk, flushed.
void write_store(const fs::path& root, uint64_t count) {
  make_store(root, small_config(1000, 4));
  auto db = DB::open(builder_for(root));
  ASSERT_TRUE(db.ok());
  for (uint64_t n = 0; n < count; ++n) ASSERT_TRUE((*db)->append_block(key_of(n), block_of(n, 200)).ok());
  ASSERT_TRUE((*db)->flush().ok());
}

// Every file kind of a written store, damaged in place: the expected outcome of reopening and
// reading every block back.
TEST(DBOpen, DamageMatrix) {
  struct Row {
    std::string file;  // relative to the root
    std::string how;   // "truncate", "remove", "flip" (one byte in the middle), "drop_hash"
    bool blocks_readable;
  };
  const std::vector<Row> rows = {
      {"001.dbconfig.rerid", "truncate", true},           // another copy verifies
      {"w.global_writer/1/001.dbconfig.rerid", "truncate", true},
      {"w.global_writer/1/002.p_index.rerid", "remove", true},
      {"w.global_writer/1/1/001.k_index.rerid", "truncate", true},
      {"w.global_writer/1/1/001.p_index.rerid", "truncate", true},
      {"w.global_writer/1/1/003.dbconfig.rerid", "remove", true},
      {"w.global_writer/1/1/blockdata.rerid", "truncate", false},
      // A flipped byte fails that copy's companion check; another copy serves.
      {"005.dbconfig.rerid", "flip", true},
      {"w.global_writer/1/002.dbconfig.rerid", "flip", true},
      {"w.global_writer/1/001.p_index.rerid", "flip", true},
      {"w.global_writer/1/1/002.k_index.rerid", "flip", true},
      {"w.global_writer/1/1/002.p_index.rerid", "flip", true},
      {"w.global_writer/1/1/001.dbconfig.rerid", "flip", true},
      // Block data has no companion: a flipped byte reads back as different bytes.
      {"w.global_writer/1/1/blockdata.rerid", "flip", false},
      // A copy without its companion only serves when nothing verifies.
      {"010.dbconfig.rerid", "drop_hash", true},
      {"w.global_writer/1/003.dbconfig.rerid", "drop_hash", true},
      {"w.global_writer/1/1/001.k_index.rerid", "drop_hash", true},
      {"w.global_writer/1/1/001.p_index.rerid", "drop_hash", true},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    const fs::path root = dir / "s";
    ASSERT_NO_FATAL_FAILURE(write_store(root, 20));
    const fs::path target = root / row.file;
    ASSERT_TRUE(fs::exists(target)) << row.file;
    if (row.how == "remove") {
      fs::remove(target);
    } else if (row.how == "drop_hash") {
      ASSERT_TRUE(fs::remove(target.string() + ".hash")) << row.file;
    } else if (row.how == "flip") {
      std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
      const auto at = static_cast<std::streamoff>(fs::file_size(target) / 2);
      char c = 0;
      f.seekg(at);
      f.get(c);
      f.seekp(at);
      f.put(static_cast<char>(c ^ 0xFF));
      ASSERT_TRUE(f.good()) << row.file;
    } else {
      fs::resize_file(target, fs::file_size(target) / 2);
    }
    auto db = DB::open(builder_for(root));
    ASSERT_TRUE(db.ok()) << row.file << ": " << util::render_error_chain(db.error(), false);
    bool all = true;
    for (uint64_t n = 0; n < 20; ++n) {
      auto r = (*db)->read_block(key_of(n));
      all = all && r.ok() && r->has_value() && **r == block_of(n, 200);
    }
    EXPECT_EQ(all, row.blocks_readable) << row.file;
  }
}

// A record header whose byte count passes the block limit (a damaged length word) is refused
// before anything is read or allocated for its body; the other blocks still read.
TEST(DBOpen, ABlockHeaderPastTheBlockLimitIsRefused) {
  ScratchDir dir;
  const fs::path root = dir / "s";
  ASSERT_NO_FATAL_FAILURE(write_store(root, 3));
  const fs::path data = root / "w.global_writer/1/1/blockdata.rerid";
  std::vector<uint8_t> bytes = read_bytes(data);
  // The second record's byte count, at 32 in its header.
  for (uint32_t length : {db::kMaxBlockSize + 1, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    std::memcpy(bytes.data() + db::kBlockHeaderSize + 200 + 32, &length, sizeof length);
    write_bytes(data, bytes);
    auto db = DB::open(builder_for(root));
    ASSERT_TRUE(db.ok());
    auto damaged = (*db)->read_block(key_of(1));
    ASSERT_FALSE(damaged.ok());
    EXPECT_NE(util::render_error_chain(damaged.error(), false).find("past the block size limit"), std::string::npos);
    for (uint64_t n : {0, 2}) {
      auto r = (*db)->read_block(key_of(n));
      ASSERT_TRUE(r.ok() && r->has_value());
      EXPECT_EQ(**r, block_of(n, 200));
    }
  }
}

// A written store whose block data file is grown sparsely around the seal threshold: an owned
// chunk is sealed on being raised only when its data file is strictly larger, and every block
// still reads back, including one appended after the reopen.
TEST(DBOpen, ForgedDataFileAroundTheSealThreshold) {
  const uint64_t threshold = db::DBOptions{}.chunk_seal_threshold;
  struct Row {
    uint64_t size;
    bool sealed_on_raise;
  };
  const std::vector<Row> rows = {{threshold - 1, false}, {threshold, false}, {threshold + 1, true}};
  for (const auto& row : rows) {
    ScratchDir dir;
    const fs::path root = dir / "s";
    make_store(root);
    {
      auto db = DB::open(builder_for(root));
      ASSERT_TRUE(db.ok());
      for (uint64_t n = 0; n < 3; ++n) ASSERT_TRUE((*db)->append_block(key_of(n), block_of(n, 200)).ok());
      ASSERT_TRUE((*db)->flush().ok());
    }
    fs::resize_file(root / "w.global_writer/1/1/blockdata.rerid", row.size);
    auto db = DB::open(builder_for(root));
    ASSERT_TRUE(db.ok()) << row.size << ": " << util::render_error_chain(db.error(), false);
    auto first = (*db)->read_block(key_of(0));
    ASSERT_TRUE(first.ok() && first->has_value()) << row.size;
    EXPECT_EQ(**first, block_of(0, 200));
    auto& scs = (*db)->own_writer()->superchunks();
    ASSERT_EQ(scs.size(), 1u);
    ASSERT_FALSE(scs.back()->chunks().empty());
    EXPECT_EQ(scs.back()->chunks().front()->sealed(), row.sealed_on_raise) << row.size;
    // Nothing fits below the threshold any more, so the next block starts a new chunk.
    ASSERT_TRUE((*db)->append_block(key_of(3), block_of(3, 200)).ok()) << row.size;
    ASSERT_TRUE((*db)->flush().ok());
    EXPECT_TRUE(fs::exists(root / "w.global_writer/1/2/blockdata.rerid")) << row.size;
    EXPECT_LT(fs::file_size(root / "w.global_writer/1/2/blockdata.rerid"), 1024u);
    for (uint64_t n = 0; n < 4; ++n) {
      auto r = (*db)->read_block(key_of(n));
      ASSERT_TRUE(r.ok() && r->has_value()) << row.size << " block " << n;
      EXPECT_EQ(**r, block_of(n, 200));
    }
  }
}

}  // namespace
}  // namespace rerid::testing
