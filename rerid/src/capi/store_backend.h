// The store operations behind the C interface, and the process-wide backend that opens stores.
// The C layer owns one Store per store handle and calls it from one thread at a time (the
// caller's contract); a Backend is called from any thread. Until an engine is installed with
// set_store_backend, every open fails with a clear error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/keyring.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "primitives/retryable_processor.h"
#include "records/records.h"
#include "util/file_ops.h"

namespace rerid::capi {

using BlockKey = std::array<uint8_t, 32>;

struct BlockWrite {
  const uint8_t* key;  // 32 bytes
  std::span<const uint8_t> data;
};

// Everything the builder gathered, with the path already resolved to the host.
struct StoreSettings {
  std::filesystem::path path;
  std::string writer_id = "global_writer";
  db::retryable_processor::RetrySettings retry;
  std::optional<uint64_t> chunk_freshness_seconds;
  // Present when a key ring unlocked (or made) the master key; the store is then encrypted.
  std::optional<codec::MasterKey> master_key;
  bool save_encryption = false;
  std::optional<db::CompressionAlgorithm> compression;
  bool save_compression = false;
  // Test seam: the store's file operations (null: the real ones).
  util::FileOps* file_ops = nullptr;
};

struct CompactionCounts {
  uint64_t chunks_removed = 0;
  uint64_t blocks_compacted = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // All or nothing for readers: after an error no key of the batch reads back half-written.
  virtual Result<void, db::ReridError> write_batch(std::span<const BlockWrite> blocks) = 0;
  virtual Result<void, db::ReridError> flush() = 0;
  // The given keys whose data the store holds readable (it decodes and authenticates), with the
  // blocks' original lengths; marks them live while a verification epoch runs.
  virtual Result<std::vector<std::pair<BlockKey, uint64_t>>, db::ReridError> present(
      std::span<const BlockKey> keys) = 0;
  // The original bytes of the key's block; none when it is absent or unreadable (as present).
  virtual Result<std::optional<std::vector<uint8_t>>, db::ReridError> read(const BlockKey& key) = 0;
  virtual Result<void, db::ReridError> verification_start(uint32_t threshold_blocks) = 0;
  virtual Result<void, db::ReridError> verification_stop() = 0;
  virtual Result<void, db::ReridError> verification_pause() = 0;
  virtual Result<void, db::ReridError> verification_resume() = 0;
  virtual Result<void, db::ReridError> save_verification_results() = 0;
  virtual Result<CompactionCounts, db::ReridError> verification_stop_and_compact(uint64_t max_age_seconds) = 0;
  virtual Result<uint32_t, db::ReridError> writers_number() = 0;
  virtual Result<uint64_t, db::ReridError> size() = 0;
  virtual Result<void, db::ReridError> rescan(bool refresh) = 0;
  virtual Result<uint64_t, db::ReridError> trim(uint64_t target_bytes, uint64_t min_age_seconds,
                                                uint64_t max_age_seconds) = 0;
  virtual Result<void, db::ReridError> close() = 0;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // The master-key fingerprint of the store at `path`; nullopt when there is no store there or
  // it is not encrypted.
  virtual Result<std::optional<std::string>, db::ReridError> master_key_fingerprint(
      const StoreSettings& settings) = 0;
  virtual Result<std::unique_ptr<Store>, db::ReridError> open_or_create(StoreSettings settings) = 0;
};

// Replaces the process's backend (null: none).
void set_store_backend(std::shared_ptr<StoreBackend> backend);
std::shared_ptr<StoreBackend> store_backend();

}  // namespace rerid::capi
