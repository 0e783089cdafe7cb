// DBOptions, the settings block of one open store, and DBBuilder, which gathers the store path,
// the own writer's id, requested configuration changes and the settings before open. Open copies
// the builder's settings into one SharedOptions cell that every object of the store holds; the
// cell is never changed afterwards, so any thread may read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "primitives/retryable_processor.h"
#include "records/records.h"
#include "util/file_ops.h"

namespace rerid::db {

// The key ring as far as the store needs it: its master-key fingerprint, read under `lock`.
struct Keyring {
  std::mutex lock;
  std::string master_key_fingerprint;
};

struct DBOptions {
  retryable_processor::RetrySettings retry_settings;
  std::shared_ptr<Keyring> keyring;
  // Absent: 4 worker threads. 0 cannot build a runtime and is refused there.
  std::optional<uint32_t> io_worker_threads;
  // Handed to every block-data AsyncWriter as its write limit.
  uint32_t async_writer_limit = 1024;
  // An unsealed chunk whose data file is larger than this (strictly) is sealed when it is raised
  // to Full: 0xECCCCCCC, the whole bytes of 92.5 % of 4 GiB.
  uint64_t chunk_seal_threshold = 3972844748ULL;
  bool unbuffered_io = false;
  bool write_through = false;
  // No own writer; every chunk is read-only; nothing is repaired or saved.
  bool read_only = false;
  // An encrypted store may be opened without a key ring.
  bool allow_encrypted_without_key = false;

  // Test seams: the file operations and the retry loop's sleeper (null: the real ones).
  util::FileOps* file_ops = nullptr;
  retryable_processor::Sleeper* sleeper = nullptr;

  util::FileOps& files() const { return file_ops ? *file_ops : util::default_file_ops(); }
  retryable_processor::Sleeper& retry_sleeper() const {
    return sleeper ? *sleeper : retryable_processor::real_sleeper();
  }

  static DBOptions default_options() { return {}; }
  // The custom flags of a block-data open of an unsealed chunk (write-through, unbuffered). A
  // reopen after a failure does not apply them.
  util::OpenFlags blockdata_open_flags() const { return {write_through, unbuffered_io}; }
};

using SharedOptions = std::shared_ptr<const DBOptions>;

struct CompressionChange {
  CompressionAlgorithm algorithm;
  bool save = false;
};

// An absent algorithm means "not set", a value of its own beside "none".
struct EncryptionChange {
  std::optional<EncryptionAlgorithm> algorithm;
  bool save = false;
};

class DBBuilder {
 public:
  // Every default: writer "global_writer", empty path, default configuration and settings.
  DBBuilder() = default;

  DBBuilder& path(std::string store_path) {
    store_path_ = std::move(store_path);
    return *this;
  }
  DBBuilder& settings(DBOptions options) {
    options_ = std::move(options);
    return *this;
  }

  const std::string& store_path() const { return store_path_; }
  const DBOptions& options() const { return options_; }

  // Read by no open step; kept for the embedding program.
  DBConfig config;
  std::string writer_id = "global_writer";
  std::optional<CompressionChange> compression_change;
  std::optional<EncryptionChange> encryption_change;

 private:
  DBOptions options_;
  std::string store_path_;
};

// The shared cell open makes: an exact copy of the builder's settings (the key ring is shared).
inline SharedOptions share_options(const DBOptions& options) { return std::make_shared<const DBOptions>(options); }

}  // namespace rerid::db
