// The C layer over the real engine: blocks round-trip through every codec, plain and encrypted;
// an encrypted store's data file holds no plaintext; a damaged or moved record reads as absent;
// a full disk fails the batch with "not enough space" and leaves no key of it half-written; a
// hostile hash companion fails its copy, never the process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "capi/engine_backend.h"
#include "capi/handles.h"
#include "capi/rerid.h"
#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/temp_dir/temp_dir.h"
#include "util/digest.h"
#include "util/faulty_file_ops.h"
#include "util/file_set.h"

namespace rerid::capi {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The engine with the test's file operations.
class SeamBackend final : public StoreBackend {
 public:
  Result<std::optional<std::string>, db::ReridError> master_key_fingerprint(const StoreSettings& s) override {
    // The settings arrive as a const reference, so a copy carries the test's file operations. The
    // fingerprint lookup thus uses the same operations as the open.
    StoreSettings with = s;
    with.file_ops = &ops;
    return engine->master_key_fingerprint(with);
  }
  Result<std::unique_ptr<Store>, db::ReridError> open_or_create(StoreSettings s) override {
    s.file_ops = &ops;
    return engine->open_or_create(std::move(s));
  }
  // The engine gets only a pointer to this, so it must outlive the stores. Declared before engine,
  // it is destroyed after it.
  util::FaultyFileOps ops;
  std::shared_ptr<StoreBackend> engine = make_engine_backend();
};

std::mutex g_log_mu;
std::vector<std::string> g_warnings;
void collect(uint32_t level, const char* text) {
  std::lock_guard lock(g_log_mu);
  // Registering at level 10 lets errors (level 0) through as well; only warnings are kept, so
  // tests can check for exactly those.
  if (level == 10) g_warnings.emplace_back(text);
}

std::string text_of(rerid_error* e) {
  // Null means success and becomes "", so callers can compare with "" and see the error text when
  // that fails.
  if (e == nullptr) return "";
  char buf[65536];
  rerid_error_print(e, buf, sizeof buf);
  rerid_error_free(e);
  return buf;
}

// The same n gives the same key each time, so tests can rebuild keys later, or ask for ones that
// were never written.
BlockKey key_of(uint32_t n) {
  BlockKey k{};
  std::mt19937 gen(n + 17);
  for (auto& b : k) b = static_cast<uint8_t>(gen());
  return k;
}

// The seed fixes the bytes, and their randomness leaves a compressor nothing to gain.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

Bytes text_like(size_t n) {
  const std::string words = "the quick brown fox jumps over the lazy dog; ";
  Bytes v(n);
  // Steps through the words at 7/5 speed, so some letters are skipped: i = 0 to 5 picks letters 0,
  // 1, 2, 4, 5, 7. With 45 letters the output repeats every 225 bytes, which compresses well.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(words[(i * 7 / 5) % words.size()]);
  return v;
}

// A 64-byte pattern no codec output contains by chance.
const Bytes kPattern = random_bytes(64, 4242);

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> data_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename() == "blockdata.rerid") out.push_back(e.path());
  return out;
}

bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct Block {
  BlockKey key;
  Bytes data;
};

class StoreCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_store_backend(backend);
    rerid_register_logging_callback(10, collect);
    g_warnings.clear();
  }
  void TearDown() override {
    rerid_register_logging_callback(0, nullptr);
    // Puts back an engine backend of its own, so the C layer no longer holds this fixture's file
    // operations.
    set_store_backend(make_engine_backend());
  }

  // The agent's calls up to open; slot null: no key ring. Null and a test failure on an error.
  rerid_store* open(const fs::path& root, const char* slot, const char* compression) {
    rerid_store* store = nullptr;
    // An EXPECT does not stop the test, so store may still be null here; callers assert on it
    // before use.
    EXPECT_EQ(try_open(root, slot, compression, &store), "");
    return store;
  }

  // The error text of the first failing step, "" when the store opened.
  static std::string try_open(const fs::path& root, const char* slot, const char* compression, rerid_store** store) {
    rerid_builder* b = rerid_builder_new();
    b = rerid_builder_path(b, root.c_str());
    b = rerid_builder_writer_id(b, "ps-1");
    std::string failed;
    // Without a slot no key ring is given at all, which makes a plain store or tests opening an
    // encrypted one without its key.
    if (slot != nullptr) {
      rerid_keyring* kr = rerid_keyring_create();
      failed = text_of(rerid_keyring_add_slot(kr, slot));
      if (failed.empty()) failed = text_of(rerid_builder_keyring(b, kr, 1));
      // The key ring is freed before the open below, so the builder must not need the handle any
      // more by then.
      rerid_keyring_free(kr);
    }
    if (failed.empty()) failed = text_of(rerid_builder_compression_algorithm(b, compression, 1));
    if (failed.empty()) failed = text_of(rerid_builder_open_or_create(b, store));
    // Closed on every path, including after a failed step.
    rerid_builder_close(b);
    return failed;
  }

  static std::string write(rerid_store* s, const std::vector<Block>& blocks) {
    std::vector<uint8_t> keys;
    std::vector<const uint8_t*> data;
    std::vector<uint32_t> lengths;
    for (const auto& b : blocks) {
      keys.insert(keys.end(), b.key.begin(), b.key.end());
      // Only pointers are collected, so the blocks must stay alive until the call returns. For an
      // empty block data() may be null, with a length of 0.
      data.push_back(b.data.data());
      lengths.push_back(static_cast<uint32_t>(b.data.size()));
    }
    return text_of(rerid_write_batch(s, keys.data(), data.data(), lengths.data(), blocks.size(), 3, 0, 0));
  }

  static std::set<BlockKey> present(rerid_store* s, const std::vector<BlockKey>& keys) {
    std::vector<uint8_t> flat;
    for (const auto& k : keys) flat.insert(flat.end(), k.begin(), k.end());
    rerid_read_result* r = nullptr;
    EXPECT_EQ(text_of(rerid_read_data(s, flat.data(), keys.size(), 3, &r)), "");
    std::set<BlockKey> out;
    for (size_t i = 0; i < rerid_read_result_len(r); ++i) {
      uintptr_t key = 0, len = 0;
      EXPECT_EQ(rerid_read_result_get(r, i, &key, &len), nullptr);
      BlockKey k;
      // Copied out because the address belongs to the result, which is freed below.
      std::memcpy(k.data(), reinterpret_cast<const uint8_t*>(key), k.size());
      out.insert(k);
    }
    rerid_read_result_free(r);
    return out;
  }

  static std::optional<Bytes> read(rerid_store* s, const BlockKey& key) {
    // Goes past the C functions to the store in the handle: the C read yields keys and lengths,
    // while these tests compare the bytes.
    auto r = s->store->read(key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  static std::vector<BlockKey> keys_of(const std::vector<Block>& blocks) {
    std::vector<BlockKey> keys;
    for (const auto& b : blocks) keys.push_back(b.key);
    return keys;
  }

  std::shared_ptr<SeamBackend> backend = std::make_shared<SeamBackend>();
  const testbed::TempDir scratch_dir{"rerid-store-codec"};
  // Initialised from scratch_dir, so it has to be declared after it.
  const fs::path scratch = scratch_dir.path();
};

TEST_F(StoreCodecTest, BlocksRoundTripThroughEveryCodecPlainAndEncrypted) {
  Bytes patterned;
  // 16 copies of 64 bytes, a 1024-byte block.
  for (int i = 0; i < 16; ++i) patterned.insert(patterned.end(), kPattern.begin(), kPattern.end());
  std::vector<Block> blocks = {{key_of(1), {}},
                               {key_of(2), text_like(13000)},
                               {key_of(3), random_bytes(65536, 3)},  // incompressible
                               {key_of(4), Bytes(65536, 0)},
                               {key_of(5), patterned}};
  // Enough blocks in the batch for its encoding to be spread over several threads.
  for (uint32_t n = 10; n < 50; ++n) blocks.push_back({key_of(n), text_like(4000 + 100 * n)});
  size_t raw = 0;
  // The blocks add up to 423,096 bytes, the size that the data file is compared with below.
  for (const auto& b : blocks) raw += b.data.size();
  for (const char* compression : {"none", "lz4", "snappy"})
    for (const char* slot : {static_cast<const char*>(nullptr), "ckms=round trip"}) {
      SCOPED_TRACE(std::string(compression) + (slot ? " encrypted" : " plain"));
      const fs::path root = scratch / (std::string(compression) + (slot ? "-enc" : "-plain"));
      rerid_store* s = open(root, slot, compression);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(write(s, blocks), "");
      ASSERT_EQ(text_of(rerid_flush(s)), "");
      ASSERT_EQ(text_of(rerid_close(s)), "");

      // Reopened so that the answers come from what was saved to disk and not from the first
      // store's memory.
      s = open(root, slot, compression);
      ASSERT_NE(s, nullptr);
      auto asked = keys_of(blocks);
      // Keys 100 to 102 were never written and must not be reported.
      for (uint32_t n = 100; n < 103; ++n) asked.push_back(key_of(n));
      const auto keys = keys_of(blocks);
      EXPECT_EQ(present(s, asked), std::set<BlockKey>(keys.begin(), keys.end()));
      for (const auto& b : blocks) EXPECT_EQ(read(s, b.key), b.data);
      ASSERT_EQ(text_of(rerid_close(s)), "");

      auto files = data_files(root);
      ASSERT_EQ(files.size(), 1u);
      const Bytes on_disk = file_bytes(files[0]);
      if (std::string(compression) == "none") {
        // Uncompressed records hold every byte of their blocks, so the file cannot be smaller than
        // the data.
        EXPECT_GE(on_disk.size(), raw);
      } else {
        // Half of the raw size is 211,548 bytes. The random block takes 65,536 of them, so the
        // remaining blocks must shrink enough to fit in what is left.
        EXPECT_LT(on_disk.size(), raw / 2);  // the zeros and the text shrink, the random block stays
      }
      if (slot != nullptr) {
        EXPECT_FALSE(contains(on_disk, kPattern));
        // Without its key the store does not open, so nothing unencrypted can be written to it.
        rerid_store* keyless = nullptr;
        EXPECT_NE(try_open(root, nullptr, compression, &keyless).find("encrypted"), std::string::npos);
        EXPECT_EQ(keyless, nullptr);
      } else if (std::string(compression) == "none") {
        // Checked only without compression, where the block lies in the file byte for byte. It
        // also proves that the search finds the pattern when it is there, which gives the
        // encrypted check its meaning.
        EXPECT_TRUE(contains(on_disk, kPattern));
      }
      // front() is evaluated only when the check fails, that is, when there is a warning to show.
      EXPECT_TRUE(g_warnings.empty()) << g_warnings.front();
    }
}

TEST_F(StoreCodecTest, DamagedOrMovedRecordReadsAsAbsentAndIsStoredAgain) {
  const Block block{key_of(7), random_bytes(5000, 7)};
  // Two stores with the same passphrase, block and codec, so a record from one fits the other's
  // layout and differs only in how it was sealed.
  const fs::path a = scratch / "a", b = scratch / "b";
  for (const auto& root : {a, b}) {
    rerid_store* s = open(root, "ckms=same passphrase", "none");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write(s, {block}), "");
    ASSERT_EQ(text_of(rerid_flush(s)), "");
    ASSERT_EQ(text_of(rerid_close(s)), "");
  }
  // a: one ciphertext byte flipped (behind the record header and the nonce).
  // b: its data file replaced by a's, an intact record sealed under a's key.
  const fs::path a_file = data_files(a).at(0), b_file = data_files(b).at(0);
  // Must come before the damage below, so that b receives an intact record and fails for the key
  // alone.
  fs::copy_file(a_file, b_file, fs::copy_options::overwrite_existing);
  Bytes damaged = file_bytes(a_file);
  // Byte 152 of the file, well inside a record of 5000 data bytes. at() throws if the file is
  // shorter than that.
  damaged.at(40 + 12 + 100) ^= 0x01;
  std::ofstream(a_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));

  const std::string hex_key = util::to_hex(block.key);
  // The first 16 plaintext bytes in hex: a warning should name the key but never show the data.
  const std::string hex_data = util::to_hex(std::span(block.data).first(16));
  for (const auto& root : {a, b}) {
    SCOPED_TRACE(root.filename().string());
    // Cleared per store, so each is judged by its own warnings.
    g_warnings.clear();
    rerid_store* s = open(root, "ckms=same passphrase", "none");
    ASSERT_NE(s, nullptr);
    // present() also expects the read call to succeed, so a bad record has to count as missing
    // rather than fail the call.
    EXPECT_TRUE(present(s, {block.key}).empty());
    ASSERT_FALSE(g_warnings.empty());
    EXPECT_NE(g_warnings.front().find(hex_key), std::string::npos) << g_warnings.front();
    for (const auto& w : g_warnings) EXPECT_EQ(w.find(hex_data), std::string::npos) << w;
    // The agent writes the block again: it is stored anew and reads back.
    ASSERT_EQ(write(s, {block}), "");
    // Holds only if the batch did not skip the key as already held.
    EXPECT_EQ(present(s, {block.key}).size(), 1u);
    EXPECT_EQ(read(s, block.key), block.data);
    ASSERT_EQ(text_of(rerid_close(s)), "");
  }
}

TEST_F(StoreCodecTest, FullDiskFailsTheBatchWithoutHalfWrittenKeys) {
  struct Case {
    int error;
    const char* slot;
    const char* os_error;
  };
  // Disk full and quota exceeded must both be reported as "not enough space" while keeping their
  // own system error number. One case runs encrypted, the other plain.
  for (const Case& c : {Case{ENOSPC, "ckms=full disk", "(os error 28)"}, Case{EDQUOT, nullptr, "(os error 122)"}}) {
    SCOPED_TRACE(c.os_error);
    const fs::path root = scratch / std::to_string(c.error);
    auto batch = [](uint32_t first) {
      std::vector<Block> blocks;
      // n seeds both key and data. The batches start at 0, 10 and 20 with 8 blocks each, so no key
      // appears in two of them.
      for (uint32_t n = first; n < first + 8; ++n) blocks.push_back({key_of(n), random_bytes(4096, n)});
      return blocks;
    };
    const auto before = batch(0), failed = batch(10), after = batch(20);
    auto expect_whole = [](rerid_store* s, const std::vector<Block>& blocks) {
      EXPECT_EQ(present(s, keys_of(blocks)).size(), blocks.size());
      for (const auto& b : blocks) EXPECT_EQ(read(s, b.key), b.data);
    };
    auto expect_none_half_written = [](rerid_store* s, const std::vector<Block>& blocks) {
      const auto found = present(s, keys_of(blocks));
      for (const auto& b : blocks) {
        auto got = read(s, b.key);
        // A key of the failed batch may be there or not, but presence and reading must agree, and
        // a block that is found must be complete.
        EXPECT_EQ(found.count(b.key) == 1, got.has_value());
        if (got) {
          EXPECT_EQ(*got, b.data);
        }
      }
    };

    rerid_store* s = open(root, c.slot, "lz4");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write(s, before), "");
    ASSERT_EQ(text_of(rerid_flush(s)), "");

    // Set only after the first batch is flushed, so that batch is on disk in full. The fault stays
    // until clear_faults.
    backend->ops.fail_errno(util::FileCall::pwrite, 3, c.error, "", 0);  // the disk fills mid-batch
    const std::string text = write(s, failed);
    EXPECT_NE(text.find("not enough space"), std::string::npos) << text;
    EXPECT_NE(text.find(c.os_error), std::string::npos) << text;
    expect_none_half_written(s, failed);
    expect_whole(s, before);
    // A flush while the disk is still full persists no entry of the failed batch.
    EXPECT_EQ(text_of(rerid_flush(s)), "");

    backend->ops.clear_faults();
    // The same open store must take new batches once there is space again, without a reopen.
    ASSERT_EQ(write(s, after), "");
    ASSERT_EQ(text_of(rerid_flush(s)), "");
    ASSERT_EQ(text_of(rerid_close(s)), "");

    // Repeats the checks on what reached the disk; an index entry saved without its data would
    // show up here.
    s = open(root, c.slot, "lz4");
    ASSERT_NE(s, nullptr);
    expect_whole(s, before);
    expect_whole(s, after);
    expect_none_half_written(s, failed);
    ASSERT_EQ(text_of(rerid_close(s)), "");
  }
}

// A companion nested 50,000 levels deep used to overflow the stack of the store open.
TEST_F(StoreCodecTest, HostileHashCompanionsFailTheirCopyNeverTheProcess) {
  const fs::path root = scratch / "s";
  const std::vector<Block> blocks = {{key_of(1), random_bytes(3000, 1)}, {key_of(2), random_bytes(3000, 2)}};
  rerid_store* s = open(root, nullptr, "none");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(write(s, blocks), "");
  ASSERT_EQ(text_of(rerid_flush(s)), "");
  ASSERT_EQ(text_of(rerid_close(s)), "");
  auto reopens_whole = [&] {
    rerid_store* again = nullptr;
    EXPECT_EQ(try_open(root, nullptr, "none", &again), "");
    // Returning instead of asserting lets the loop go on to the remaining companions after a
    // failure.
    if (again == nullptr) return;
    for (const auto& b : blocks) EXPECT_EQ(read(again, b.key), b.data);
    EXPECT_EQ(text_of(rerid_close(again)), "");
  };

  // One copy's companion of every file set (root, superchunk and chunk configuration, indexes):
  // the other copies serve.
  std::vector<fs::path> first_companions;
  // Paths are collected first and the files overwritten afterwards, so the tree does not change
  // during the walk.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("001.") && name.ends_with(".hash")) first_companions.push_back(e.path());
  }
  // Keeps the loop below from passing with little or nothing to damage.
  ASSERT_GE(first_companions.size(), 5u);
  for (const auto& companion : first_companions) {
    SCOPED_TRACE(companion.string());
    testbed::WriteAll(companion, testbed::NestedJson(50000));
    reopens_whole();
  }

  // Every companion of the root configuration: the open fails and says why.
  std::vector<fs::path> root_companions;
  for (uint32_t i = 1; i <= 10; ++i) root_companions.push_back(util::hash_file_path(util::copy_path(root / "dbconfig.rerid", i)));
  // Taken from the second copy, because the loop above overwrote the first copy's companion with
  // nested JSON.
  const std::string valid = testbed::ReadAll(root_companions[1]);
  auto replace_all = [&](const std::string& text) {
    // All ten get the same text, so no copy is left with a good companion to fall back on.
    for (const auto& companion : root_companions) testbed::WriteAll(companion, text);
  };
  for (const auto& c : testbed::HostileJsonCases(valid, {.maxBytes = 4096})) {
    SCOPED_TRACE(c.name);
    replace_all(c.text);
    rerid_store* refused = nullptr;
    const std::string error = try_open(root, nullptr, "none", &refused);
    EXPECT_EQ(refused, nullptr);
    // Invalid UTF-8 is refused as the file's contents, before any parsing.
    const bool utf8 = c.refusal == "not valid UTF-8";
    EXPECT_NE(error.find(utf8 ? "failed reading hash file contents" : "failed parsing hash json"), std::string::npos) << error;
    EXPECT_NE(error.find(utf8 ? "stream did not contain valid UTF-8" : c.refusal), std::string::npos) << error;
  }
  // Nesting of 64 is still accepted. This also gives every copy a usable companion again, so the
  // reopen shows that the refused opens left the blocks intact.
  replace_all(testbed::WithNestedMember(valid, 64));  // at the bound
  reopens_whole();
}

}  // namespace
}  // namespace rerid::capi
