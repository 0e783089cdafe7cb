// The C layer over a recording in-memory store: what reaches the store from the builder (paths,
// master key, compression, retry and canceler), where bad values surface, and the data calls'
// argument handling.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "capi/rerid.h"
#include "capi/store_backend.h"
#include "capi/store_settings.h"
#include "primitives/log.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/paths/machine_root.h"
#include "winsim/shares/net_shares.h"

namespace rerid::capi {
namespace {

// One record shared by the backend and the stores it opens. It lives in MemoryBackend, so
// settings, blocks and the batch count outlast a closed store and carry over to the next open in
// the same test.
struct Seen {
  std::optional<StoreSettings> settings;
  std::map<BlockKey, std::vector<uint8_t>> blocks;
  int batches = 0;
  bool fail_close = false;
};

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(Seen& s) : s_(s) {}
  Result<void, db::ReridError> write_batch(std::span<const BlockWrite> blocks) override {
    // Counted before the blocks are looked at, so a batch that gets this far shows up whatever it
    // holds.
    ++s_.batches;
    for (auto& b : blocks) {
      BlockKey k;
      std::copy(b.key, b.key + 32, k.begin());
      // A key written twice keeps the later data, since assign replaces the old bytes. The copy
      // also lets the caller reuse its buffers after the call.
      s_.blocks[k].assign(b.data.begin(), b.data.end());
    }
    return {};
  }
  Result<void, db::ReridError> flush() override { return {}; }
  Result<std::vector<std::pair<BlockKey, uint64_t>>, db::ReridError> present(std::span<const BlockKey> keys) override {
    std::vector<std::pair<BlockKey, uint64_t>> out;
    // Missing keys are left out rather than reported with a zero size, so a stored empty block
    // (size 0) stays distinct from an absent one. Hits come back in the order asked.
    for (auto& k : keys)
      if (auto it = s_.blocks.find(k); it != s_.blocks.end()) out.emplace_back(k, it->second.size());
    return out;
  }
  Result<std::optional<std::vector<uint8_t>>, db::ReridError> read(const BlockKey& k) override {
    auto it = s_.blocks.find(k);
    // Absence is a success holding an empty optional; an error result would mean that the read
    // itself failed.
    if (it == s_.blocks.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second);
  }
  Result<void, db::ReridError> verification_start(uint32_t) override { return {}; }
  Result<void, db::ReridError> verification_stop() override { return {}; }
  Result<void, db::ReridError> verification_pause() override { return {}; }
  Result<void, db::ReridError> verification_resume() override { return {}; }
  Result<void, db::ReridError> save_verification_results() override { return {}; }
  Result<CompactionCounts, db::ReridError> verification_stop_and_compact(uint64_t) override {
    return CompactionCounts{2, 3};
  }
  Result<uint32_t, db::ReridError> writers_number() override { return 1u; }
  Result<uint64_t, db::ReridError> size() override { return uint64_t{42}; }
  Result<void, db::ReridError> rescan(bool) override { return {}; }
  // Echoes the target as the size reached, which lets a test see that the argument came through
  // the C layer.
  Result<uint64_t, db::ReridError> trim(uint64_t t, uint64_t, uint64_t) override { return t; }
  Result<void, db::ReridError> close() override {
    if (s_.fail_close) return err(db::ReridError::leaf_error("close", "disk gone"));
    return {};
  }

 private:
  // Points at MemoryBackend::seen, so the backend must outlive its stores; the fixture's
  // shared_ptr keeps it alive while a test runs.
  Seen& s_;
};

class MemoryBackend final : public StoreBackend {
 public:
  Seen seen;
  // Empty until a store is opened with a master key. Later opens in the same test then have a
  // fingerprint to be compared with, as they would against an existing store.
  std::optional<std::string> fingerprint;
  Result<std::optional<std::string>, db::ReridError> master_key_fingerprint(const StoreSettings&) override {
    return fingerprint;
  }
  Result<std::unique_ptr<Store>, db::ReridError> open_or_create(StoreSettings s) override {
    // Has to come before the move on the next line, which empties s.
    if (s.master_key) fingerprint = s.master_key->fingerprint;
    seen.settings = std::move(s);
    return std::unique_ptr<Store>(std::make_unique<MemoryStore>(seen));
  }
};

// Takes over the error: the handle is freed here and must not be used again. The returned string
// is a copy, so the local buffer may go.
std::string text_of(rerid_error* e) {
  char buf[65536];
  rerid_error_print(e, buf, sizeof buf);
  rerid_error_free(e);
  return buf;
}

class CapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<MemoryBackend>();
    set_store_backend(backend);
    // ctest runs the cases side by side: each gets its own machine root (share table).
    root.emplace();
    // Runs once the new root is in place, so the table being emptied is this test's own.
    winsim::ClearNetShares();
  }
  void TearDown() override {
    set_store_backend(nullptr);
    root.reset();
  }

  // The agent's order of calls up to open; returns the error text of the first failing step.
  std::string open(const char* path, const char* slot, const char* compression, rerid_store** store) {
    rerid_keyring* kr = rerid_keyring_create();
    std::string failed;
    // A failure is only noted here. The builder is still set up, and the later fallible steps are
    // skipped, so the returned prefix names the first step that failed.
    if (auto e = rerid_keyring_add_slot(kr, slot)) failed = "add_slot: " + text_of(e);
    rerid_builder* b = rerid_builder_new();
    // Each setter hands back the builder to go on with, so b is reassigned every time.
    b = rerid_builder_path(b, path);
    b = rerid_builder_writer_id(b, "ps-1");
    b = rerid_builder_retry_settings(b, 5, 10);
    // The lambda captures nothing and so converts to a plain C function pointer; its state travels
    // as the context. That context is a fixture member because the callback is still called after
    // this function has returned.
    b = rerid_builder_canceler_callback(b, [](void* c) { return *static_cast<bool*>(c); }, &cancel);
    b = rerid_builder_set_connection_parameters(b, path, "user", "SharePw1");
    b = rerid_builder_chunk_freshness_duration(b, 3600);
    if (failed.empty())
      if (auto e = rerid_builder_keyring(b, kr, 1)) failed = "keyring: " + text_of(e);
    if (failed.empty())
      if (auto e = rerid_builder_compression_algorithm(b, compression, 1)) failed = "compression: " + text_of(e);
    if (failed.empty())
      if (auto e = rerid_builder_open_or_create(b, store)) failed = "open: " + text_of(e);
    // Reached on success and failure alike, so neither handle leaks. A store that was opened stays
    // usable after both are gone.
    rerid_keyring_free(kr);
    rerid_builder_close(b);
    return failed;
  }

  std::optional<testbed::TempMachineRoot> root;
  std::shared_ptr<MemoryBackend> backend;
  bool cancel = false;
};

TEST_F(CapiTest, BuilderSettingsReachTheStoreAndWrongKeyFailsAtKeyring) {
  rerid_store* store = nullptr;
  ASSERT_EQ(open("D:\\lc", "ckms=first", "lz4", &store), "");
  // Refers into the backend's record, which the next open overwrites, so the checks through s come
  // before it.
  const auto& s = *backend->seen.settings;
  EXPECT_EQ(s.path, winsim::MachineRoot() / "drives" / "d" / "lc");
  EXPECT_EQ(s.writer_id, "ps-1");
  // The 5 passed to the builder counts retries; with the first attempt that makes 6.
  EXPECT_EQ(s.retry.max_attempts, 6u);
  EXPECT_EQ(s.retry.retry_interval.secs, 10u);
  EXPECT_EQ(s.retry.login, "user");
  ASSERT_TRUE(s.retry.password);
  EXPECT_EQ(s.retry.password->reveal(), "SharePw1");
  ASSERT_TRUE(s.retry.cancel_callback);
  EXPECT_FALSE(s.retry.cancel_callback(s.retry.cancel_context));
  cancel = true;
  EXPECT_TRUE(s.retry.cancel_callback(s.retry.cancel_context));  // the canceler outlives the builder
  EXPECT_EQ(s.chunk_freshness_seconds, 3600u);
  ASSERT_TRUE(s.master_key);
  EXPECT_TRUE(s.save_encryption);
  EXPECT_EQ(s.compression, db::CompressionAlgorithm::lz4);
  EXPECT_EQ(rerid_close(store), nullptr);

  // The store now has a fingerprint: another passphrase is refused at the keyring step.
  store = nullptr;
  std::string failed = open("D:\\lc", "ckms=second", "lz4", &store);
  // rfind with position 0 matches only at the start, so this tests for the prefix that names the
  // step.
  EXPECT_EQ(failed.rfind("keyring: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("fingerprint"), std::string::npos);
  // The refused passphrase must not be repeated in the error text.
  EXPECT_EQ(failed.find("second"), std::string::npos);
  EXPECT_EQ(store, nullptr);
  // The first passphrase still works, so the refused attempt did not replace the fingerprint.
  ASSERT_EQ(open("D:\\lc", "ckms=first", "none", &store), "");
  EXPECT_EQ(rerid_close(store), nullptr);

  // Each row spoils one argument, the slot prefix or the algorithm name, and gives the step
  // expected to report it.
  for (auto [slot, compression, step] : {std::tuple{"kms=first", "none", "add_slot: "},
                                         std::tuple{"ckms=first", "gzip", "compression: "}}) {
    store = nullptr;
    failed = open("D:\\lc", slot, compression, &store);
    EXPECT_EQ(failed.rfind(step, 0), 0u) << failed;
    EXPECT_EQ(store, nullptr);
  }
}

TEST_F(CapiTest, SharePathsResolveOnlyOnceConnected) {
  auto folder = winsim::MachineRoot() / "share-folder";
  std::filesystem::create_directories(folder);
  winsim::AddNetShare({"\\\\srv\\share", folder, "user", "SharePw1", {}});
  rerid_store* store = nullptr;
  std::string failed = open("\\\\srv\\share\\lc", "ckms=p", "snappy", &store);
  EXPECT_EQ(failed.rfind("keyring: ", 0), 0u) << failed;  // the keyring step reads the store first
  EXPECT_NE(failed.find("cannot be reached"), std::string::npos);

  char buf[1024] = {};
  auto e = rerid_setup_remote_connection("\\\\srv\\share\\lc", "user", "wrong", buf, sizeof buf);
  ASSERT_NE(e, nullptr);
  // The rejected password is itself the word searched for, so the message may not contain "wrong"
  // in any sense.
  EXPECT_EQ(text_of(e).find("wrong"), std::string::npos);
  ASSERT_EQ(rerid_setup_remote_connection("\\\\srv\\share\\lc", "user", "SharePw1", buf, sizeof buf), nullptr);
  ASSERT_EQ(open("\\\\srv\\share\\lc", "ckms=p", "snappy", &store), "");
  // The share's prefix is replaced by its folder and the remaining "lc" is appended.
  EXPECT_EQ(backend->seen.settings->path, folder / "lc");
  EXPECT_EQ(rerid_close(store), nullptr);
}

TEST_F(CapiTest, DataCallsCheckArgumentsAndOwnResults) {
  rerid_store* store = nullptr;
  ASSERT_EQ(open("/tmp/rerid-capi-test", "ckms=p", "none", &store), "");
  // Null arrays are accepted because the count is 0.
  EXPECT_EQ(rerid_write_batch(store, nullptr, nullptr, nullptr, 0, 3, 0, 0), nullptr);
  EXPECT_EQ(backend->seen.batches, 0);  // an empty batch never reaches the store

  // Keys are packed end to end, 32 bytes each: key 1 starts at offset 0 and key 2 at offset 32.
  uint8_t keys[2 * 32] = {};
  keys[0] = 1;
  keys[32] = 2;
  const uint8_t a[] = {1, 2, 3};
  const uint8_t* data[] = {a, a};
  // The second block is empty, yet it must be stored and found again below.
  uint32_t lengths[] = {3, 0};
  EXPECT_EQ(rerid_write_batch(store, keys, data, lengths, 2, 3, 0, 0), nullptr);
  EXPECT_NE(text_of(rerid_write_batch(store, keys, data, lengths, 2, 4, 0, 0)).find("key kind"), std::string::npos);
  const uint8_t* bad[] = {a, nullptr};
  // A null pointer is paired with a length of 5. The whole batch is refused, good first block
  // included, so the batch count stays at 1.
  uint32_t bad_len[] = {3, 5};
  EXPECT_NE(text_of(rerid_write_batch(store, keys, bad, bad_len, 2, 3, 0, 0)).find("data pointer"), std::string::npos);
  EXPECT_EQ(backend->seen.batches, 1);

  // Asks for keys 1, 9 and 2. Key 9 was never written, so two entries come back.
  uint8_t query[3 * 32] = {};
  query[0] = 1;
  query[32] = 9;
  query[64] = 2;
  rerid_read_result* r = nullptr;
  ASSERT_EQ(rerid_read_data(store, query, 3, 3, &r), nullptr);
  ASSERT_EQ(rerid_read_result_len(r), 2u);
  uintptr_t key = 0, value = 0;
  ASSERT_EQ(rerid_read_result_get(r, 0, &key, &value), nullptr);
  // The key comes back as an address in an integer, and is read before the result is freed.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(key)[0], 1);
  EXPECT_EQ(value, 3u);
  // With two entries, index 2 is the first one past the end.
  EXPECT_NE(text_of(rerid_read_result_get(r, 2, &key, &value)).find("out of range"), std::string::npos);
  rerid_read_result_free(r);
  EXPECT_NE(text_of(rerid_read_data(store, query, 1, 1, &r)).find("read mode"), std::string::npos);

  uint64_t removed = 0, compacted = 0, size = 0, reached = 0;
  uint32_t writers = 0;
  EXPECT_EQ(rerid_verification_stop_and_compact(store, 0, &removed, &compacted), nullptr);
  EXPECT_EQ(removed + compacted, 5u);
  EXPECT_EQ(rerid_get_writers_number(store, &writers), nullptr);
  EXPECT_EQ(rerid_get_size(store, &size), nullptr);
  EXPECT_EQ(rerid_trim(store, 7, 0, 0, &reached), nullptr);
  // 1 writer, a size of 42 and the trim target 7 add up to 50.
  EXPECT_EQ(writers + size + reached, 50u);

  // A failing close still frees the handle (the sanitizer build checks for the leak).
  backend->seen.fail_close = true;
  EXPECT_NE(text_of(rerid_close(store)).find("disk gone"), std::string::npos);
}

// The callback has no context argument, so its destination has to be a global, set before the
// callback is registered.
std::vector<std::pair<uint32_t, std::string>>* g_lines;
void collect(uint32_t level, const char* text) { g_lines->emplace_back(level, text); }

TEST_F(CapiTest, LogCallbackGetsLevelsUpToTheRegisteredOne) {
  std::vector<std::pair<uint32_t, std::string>> lines;
  g_lines = &lines;
  ASSERT_NE(rerid_register_logging_callback(100, collect), 0);
  RERID_LOG(log::Level::error, "rerid::db", "e");
  RERID_LOG(log::Level::warn, "rerid::db", "w");
  RERID_LOG(log::Level::info, "rerid::db", "i");
  RERID_LOG(log::Level::debug, "rerid::db", "d");
  // Unregisters the callback, which also keeps it from reaching the local vector through g_lines
  // once the test ends.
  rerid_register_logging_callback(0, nullptr);
  RERID_LOG(log::Level::error, "rerid::db", "after");
  // Error, warn and info arrive as 0, 10 and 100. Debug lies beyond the registered 100 and is
  // dropped, and "after" came too late.
  std::vector<std::pair<uint32_t, std::string>> want = {{0, "rerid::db: e"}, {10, "rerid::db: w"}, {100, "rerid::db: i"}};
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace rerid::capi
