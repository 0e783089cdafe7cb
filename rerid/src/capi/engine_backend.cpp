// Store operations of the C interface on the engine's DB.
//
// - open-or-create: DB::open; on "does not exist" the root configuration is written (an existing
//   directory with other entries, such as the agent's "meta/", is accepted) and the store opened.
//   Creation is serialized by a lock on the root directory.
// - blocks: encoded by codec::BlockCodec (compressed with the store's codec when that helps, then
//   sealed with AES-GCM-SIV under a key derived from the master key when the store is encrypted;
//   the record's format word says how). An encrypted store is never opened for writing without
//   its key; a key given to a plain store is not used.
// - write_batch: every block's size is checked before the first append, so a batch fails only on
//   I/O or encoding. A key is not stored again when the own writer holds it readable in a fresh
//   chunk (the current chunk, or a sealed one whose block data is younger than the chunk
//   freshness duration, 24 h by default), nor a key repeated in the batch; a key held only in an
//   older chunk, unreadable, or only by other writers (whose owners may trim it) is stored again.
//   The batch runs as a DB batch: after a failure none of its keys reads back half-written.
// - present: a key counts only when the own writer holds its block and it decodes and
//   authenticates (other writers' chunks can go at their owners' trims); an unreadable one is
//   logged at warning by key (never its bytes) and counts as absent. A key found nowhere readable
//   that a part of the store which cannot be read (a superchunk or chunk whose files do not read)
//   may hold fails the query with that part's error; a batch stores such a key again. A store
//   opened without an own writer answers from every writer.
// - size: the total bytes of the regular files under the store root (configuration, indexes and
//   block data of every writer).
// - Verification epochs and compaction: db/verification.h; trimming and chunk removal:
//   db/maintenance.h (their rules keep live blocks). Reads and batches mark the keys they find
//   readable; a saved epoch is picked up at open, and flush and close save newer marks.
#include "capi/engine_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "codec/block_codec.h"
#include "db/db.h"
#include "db/maintenance.h"
#include "db/store_create.h"
#include "db/verification.h"
#include "primitives/log.h"
#include "util/digest.h"

namespace rerid::capi {
namespace {

using db::ReridError;

constexpr const char kTarget[] = "rerid::capi";
constexpr uint64_t kDefaultFreshnessSeconds = 86400;

db::DBBuilder builder_for(const StoreSettings& s, bool read_only) {
  db::DBOptions o;
  o.retry_settings = s.retry;
  o.read_only = read_only;
  o.allow_encrypted_without_key = read_only;
  o.file_ops = s.file_ops;
  if (s.master_key) {
    o.keyring = std::make_shared<db::Keyring>();
    o.keyring->master_key_fingerprint = s.master_key->fingerprint;
  }
  db::DBBuilder b;
  b.path(s.path.string());
  b.settings(std::move(o));
  b.writer_id = s.writer_id;
  if (s.compression) b.compression_change = db::CompressionChange{*s.compression, s.save_compression};
  return b;
}

ReridError codec_failure(const char* op, const char* reason, db::CodecError e) {
  using K = db::CodecError::Kind;
  const bool sealing = e.kind() != K::CodecGeneralError && e.kind() != K::CodecLeafError;
  return sealing ? ReridError::encryption_codec_error(op, reason, std::move(e))
                 : ReridError::compression_codec_error(op, reason, std::move(e));
}

class EngineStore final : public Store {
 public:
  EngineStore(std::unique_ptr<db::DB> db, codec::BlockCodec codec, std::filesystem::path root,
              uint64_t freshness_seconds)
      : db_(std::move(db)),
        codec_(std::move(codec)),
        root_(std::move(root)),
        freshness_seconds_(freshness_seconds),
        verification_(*db_) {
    verification_.load_saved();
  }

  Result<void, ReridError> write_batch(std::span<const BlockWrite> blocks) override {
    for (const auto& b : blocks)
      if (b.data.size() + codec::kBlockEncodingOverhead > db::kMaxBlockSize)
        return err(ReridError::leaf_error("write batch", "a block of " + std::to_string(b.data.size()) +
                                                             " bytes exceeds the largest block size"));
    std::set<db::Key32> seen;
    db_->begin_batch();
    auto written = [&]() -> Result<void, ReridError> {
      // The blocks to store, in batch order; a lookup failure ends the list and is reported after
      // the blocks before it, as if each block were looked up, encoded and appended in turn.
      std::vector<Pending> pending;
      std::optional<ReridError> lookup_failure;
      for (const auto& b : blocks) {
        db::Key32 key;
        std::copy(b.key, b.key + key.size(), key.begin());
        if (!seen.insert(key).second) continue;
        auto held = own_copy(key, Purpose::write);
        if (!held.ok()) {
          lookup_failure.emplace(std::move(held).error());
          break;
        }
        if (held->has_value() && (*held)->fresh) {
          verification_.mark(key, (*held)->at);
          continue;
        }
        pending.push_back({key, b.data, std::nullopt});
      }
      if (auto r = encode_and_append(pending); !r.ok()) return r;
      if (lookup_failure) return err(std::move(*lookup_failure));
      return db_->commit_batch();
    }();
    if (!written.ok()) db_->abort_batch();
    return written;
  }

  Result<void, ReridError> flush() override {
    if (auto r = db_->flush(); !r.ok()) return r;
    return verification_.save_if_changed();
  }

  Result<std::vector<std::pair<BlockKey, uint64_t>>, ReridError> present(std::span<const BlockKey> keys) override {
    std::vector<std::pair<BlockKey, uint64_t>> out;
    for (const auto& k : keys) {
      if (!db_->own_writer()) {
        auto held = read(k);
        if (!held.ok()) return err(std::move(held).error());
        if (held->has_value()) out.emplace_back(k, (*held)->size());
        continue;
      }
      auto held = own_copy(k, Purpose::presence);
      if (!held.ok()) return err(std::move(held).error());
      if (held->has_value()) {
        out.emplace_back(k, (*held)->length);
        verification_.mark(k, (*held)->at);
      }
    }
    return out;
  }

  // A block's record as the data file takes it: room for the header, then the encoded bytes.
  struct EncodedRecord {
    uint32_t format = 0;
    std::vector<uint8_t> record;
  };
  struct Pending {
    db::Key32 key;
    std::span<const uint8_t> data;
    std::optional<Result<EncodedRecord, db::CodecError>> encoded;
  };

  // Encodes the pending blocks (compression and sealing, the batch's CPU work) on the runtime's
  // worker threads and this one, and appends each in batch order as soon as it is encoded, so its
  // write starts while later blocks are still encoding. Stops at the first failure.
  Result<void, ReridError> encode_and_append(std::vector<Pending>& pending) {
    const size_t n = pending.size();
    if (codec_.stores_as_given()) {
      // Nothing to encode: each block is appended from the caller's bytes (the one copy it needs).
      for (Pending& p : pending)
        if (auto r = db_->append_block(p.key, p.data, 0); !r.ok()) return r;
      return {};
    }
    std::unique_ptr<std::atomic<uint8_t>[]> done(new std::atomic<uint8_t>[n]());
    std::vector<std::exception_ptr> thrown(n);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    auto claim = [&]() -> std::optional<size_t> {
      if (stop.load(std::memory_order_relaxed)) return std::nullopt;
      const size_t j = next.fetch_add(1);
      return j < n ? std::optional<size_t>(j) : std::nullopt;
    };
    auto& runtime = db_->runtime();
    auto encode = [&](size_t j) {
      try {
        Pending& p = pending[j];
        EncodedRecord out{0, runtime.record_buffers().take(db::kBlockHeaderSize + p.data.size() +
                                                           codec::kBlockEncodingOverhead)};
        out.record.resize(db::kBlockHeaderSize);
        auto format = codec_.encode_to(p.key, p.data, out.record);
        if (format.ok()) {
          out.format = *format;
          p.encoded.emplace(std::move(out));
        } else {
          p.encoded.emplace(err(std::move(format).error()));
        }
      } catch (...) {
        thrown[j] = std::current_exception();
      }
      done[j].store(1, std::memory_order_release);
      done[j].notify_all();
    };
    const size_t helpers = std::min<size_t>(runtime.worker_threads(), n / kBlocksPerHelper);
    std::vector<db::async_file::TaskHandle> tasks;
    for (size_t i = 0; i < helpers; ++i)
      tasks.push_back(runtime.spawn([&]() -> db::async_file::TaskResult {
        while (auto j = claim()) encode(*j);
        return {};
      }));
    Result<void, ReridError> outcome;
    std::exception_ptr rethrow;
    try {
      for (size_t i = 0; i < n; ++i) {
        // Every block is claimed by a thread that finishes it: help while there is work left.
        while (done[i].load(std::memory_order_acquire) == 0) {
          if (auto j = claim())
            encode(*j);
          else
            done[i].wait(0, std::memory_order_acquire);
        }
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        Pending& p = pending[i];
        if (!p.encoded->ok()) {
          outcome = err(codec_failure("write batch", "failed to encode a block", std::move(*p.encoded).error()));
          break;
        }
        if (auto r = db_->append_record(p.key, std::move((*p.encoded)->record), (*p.encoded)->format); !r.ok()) {
          outcome = std::move(r);
          break;
        }
        p.encoded.reset();
      }
    } catch (...) {
      rethrow = std::current_exception();
    }
    stop = true;
    // Every task is waited for, however the loop ended: they refer to this frame.
    auto joined = runtime.wait_all(std::move(tasks), false);
    if (rethrow) std::rethrow_exception(rethrow);
    if (!outcome.ok()) return outcome;
    if (joined.join_error)
      return err(ReridError::leaf_error("write batch", "the block encoding stopped: " + joined.join_error->display()));
    return {};
  }
  static constexpr size_t kBlocksPerHelper = 4;

  // The own writer's newest copy of a key, when it decodes: its length and whether its chunk is
  // fresh. A key found nowhere readable that an unreadable part may hold is an error for a
  // presence query; a batch stores it again.
  struct OwnCopy {
    uint64_t length = 0;
    bool fresh = false;
    db::BlockLocation at;
  };
  enum class Purpose { presence, write };
  Result<std::optional<OwnCopy>, ReridError> own_copy(const BlockKey& key, Purpose purpose) {
    // A failed lookup may hide a live block from the verification epoch.
    auto lookup = db_->lookup_own_block(key);
    if (!lookup.ok()) {
      verification_.mark_failed(lookup.error());
      return err(std::move(lookup).error());
    }
    if (!lookup->found) {
      if (!lookup->unreadable) return std::optional<OwnCopy>();
      ReridError e = db::block_in_unreadable_part(*lookup->unreadable);
      verification_.mark_failed(e);
      if (purpose == Purpose::write) return std::optional<OwnCopy>();
      return err(std::move(e));
    }
    const db::BlockLocation& at = *lookup->found;
    auto record = db_->read_record_at(*at.superchunk, *at.chunk, at.offset);
    if (!record.ok()) {
      verification_.mark_failed(record.error());
      return err(std::move(record).error());
    }
    if (!record->has_value()) return std::optional<OwnCopy>();
    auto block = codec_.decode(key, (*record)->block.format, (*record)->block.bytes);
    if (!block.ok()) {
      RERID_LOG(log::Level::warn, kTarget,
                "Block " + util::to_hex(key) + " is not readable and counts as absent: " + block.error().display());
      return std::optional<OwnCopy>();
    }
    return std::optional<OwnCopy>(OwnCopy{block->size(), fresh(*at.chunk), at});
  }

  // The current chunk is fresh; a sealed one while its block data is younger than the freshness
  // duration. A chunk whose time cannot be read is not.
  bool fresh(db::chunk::Chunk& c) {
    if (!c.sealed()) return true;
    if (!c.blockdata_file_timestamp()) {
      if (auto r = c.update_in_memory_timestamp(); !r.ok()) return false;
    }
    return !db::maintenance::older_than(*c.blockdata_file_timestamp(), db::maintenance::now_file_time(),
                                        freshness_seconds_);
  }

  Result<std::optional<std::vector<uint8_t>>, ReridError> read(const BlockKey& key) override {
    using Block = std::optional<std::vector<uint8_t>>;
    auto stored = db_->read_stored_block(key);
    if (!stored.ok()) return err(std::move(stored).error());
    if (!stored->has_value()) return Block();
    auto block = codec_.decode(key, (*stored)->format, (*stored)->bytes);
    if (!block.ok()) {
      RERID_LOG(log::Level::warn, kTarget,
                "Block " + util::to_hex(key) + " is not readable and counts as absent: " + block.error().display());
      return Block();
    }
    return Block(std::move(block).value());
  }

  Result<void, ReridError> verification_start(uint32_t threshold) override { return verification_.start(threshold); }
  Result<void, ReridError> verification_stop() override { return verification_.stop(); }
  Result<void, ReridError> verification_pause() override { return verification_.pause(); }
  Result<void, ReridError> verification_resume() override { return verification_.resume(); }
  Result<void, ReridError> save_verification_results() override { return verification_.save_results(); }
  Result<CompactionCounts, ReridError> verification_stop_and_compact(uint64_t max_age_seconds) override {
    auto r = verification_.stop_and_compact(max_age_seconds);
    if (!r.ok()) return err(std::move(r).error());
    return CompactionCounts{r->chunks_removed, r->blocks_compacted};
  }

  Result<uint32_t, ReridError> writers_number() override {
    return static_cast<uint32_t>((db_->own_writer() ? 1 : 0) + db_->other_writers().size());
  }

  Result<uint64_t, ReridError> size() override { return db::maintenance::store_size(root_); }

  Result<void, ReridError> rescan(bool) override { return db_->rescan_writers(); }

  Result<uint64_t, ReridError> trim(uint64_t target_bytes, uint64_t min_age_seconds, uint64_t max_age_seconds) override {
    return db::maintenance::trim(*db_, target_bytes, min_age_seconds, max_age_seconds);
  }

  Result<void, ReridError> close() override {
    auto saved = verification_.save_if_changed();
    if (auto r = db_->close(); !r.ok()) return r;
    return saved;
  }

 private:
  std::unique_ptr<db::DB> db_;
  codec::BlockCodec codec_;
  std::filesystem::path root_;
  uint64_t freshness_seconds_;
  db::maintenance::Verification verification_;
};

// The block codec of an open store, from its configuration and the key it was opened with.
Result<codec::BlockCodec, ReridError> codec_for(const db::DB& db, const StoreSettings& s) {
  const db::DBMetaData& m = db.metadata();
  const bool encrypted = m.state.encryption_master_key_fingerprint.has_value();
  if (encrypted && !s.master_key)
    return err(ReridError::encryption_leaf_error("open or create", "the store is encrypted and no key was given"));
  if (!encrypted && s.master_key)
    RERID_LOG(log::Level::warn, kTarget, "The store is not encrypted: its blocks are stored without encryption");
  auto c = codec::BlockCodec::create(m.config.compression.algorithm, encrypted ? &s.master_key->key : nullptr,
                                     m.state.id, db::kMaxBlockSize);
  if (!c.ok()) return err(codec_failure("open or create", "failed to set up the block codec", std::move(c).error()));
  return std::move(c).value();
}

class EngineBackend final : public StoreBackend {
 public:
  Result<std::optional<std::string>, ReridError> master_key_fingerprint(const StoreSettings& settings) override {
    StoreSettings plain = settings;
    plain.master_key.reset();
    plain.compression.reset();
    auto db = db::DB::open(builder_for(plain, true));
    if (!db.ok()) {
      if (db.error().kind() == ReridError::Kind::DoesNotExist) return std::optional<std::string>{};
      return err(std::move(db).error());
    }
    auto fp = (*db)->metadata().state.encryption_master_key_fingerprint;
    if (auto r = (*db)->close(); !r.ok()) return err(std::move(r).error());
    return fp;
  }

  Result<std::unique_ptr<Store>, ReridError> open_or_create(StoreSettings settings) override {
    auto db = db::DB::open(builder_for(settings, false));
    if (!db.ok() && db.error().kind() == ReridError::Kind::DoesNotExist) {
      // Creation runs under an exclusive lock on the root directory, and only if the store is
      // still absent once the lock is held: of two processes creating one store, one creates it
      // and the other opens what the first made.
      ::mkdir(settings.path.c_str(), 0755);
      int fd = ::open(settings.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return err(ReridError::general_io_error("open or create", "failed to lock the store directory for creation",
                                                settings.path, util::IoError::from_errno(e)));
      }
      auto created = [&]() -> Result<void, ReridError> {
        auto again = db::DB::open(builder_for(settings, true));
        if (again.ok()) return (*again)->close();
        if (again.error().kind() != ReridError::Kind::DoesNotExist) return {};  // the open below reports it
        return create(settings);
      }();
      ::close(fd);
      if (!created.ok()) return err(std::move(created).error());
      db = db::DB::open(builder_for(settings, false));
    }
    if (!db.ok()) return err(std::move(db).error());
    auto codec = codec_for(**db, settings);
    if (!codec.ok()) {
      (void)(*db)->close();
      return err(std::move(codec).error());
    }
    return std::unique_ptr<Store>(new EngineStore(std::move(db).value(), std::move(codec).value(), settings.path,
                                                  settings.chunk_freshness_seconds.value_or(kDefaultFreshnessSeconds)));
  }

 private:
  static Result<void, ReridError> create(const StoreSettings& s) {
    db::DBConfig config;
    if (s.compression) config.compression.algorithm = *s.compression;
    config.encryption.algorithm = s.master_key ? db::EncryptionAlgorithm::aes_gcm_siv : db::EncryptionAlgorithm::none;
    db::DBOptions o;
    o.retry_settings = s.retry;
    auto meta = db::store_create::create_store_root(s.path, config, o);
    if (!meta.ok()) return err(std::move(meta).error());
    if (s.master_key) {
      meta->state.encryption_master_key_fingerprint = s.master_key->fingerprint;
      if (auto r = db::DB::save_metadata_and_config(o, s.path, *meta); !r.ok()) return r;
    }
    RERID_LOG(log::Level::info, kTarget, "Created a new store at " + s.path.string());
    return {};
  }
};

}  // namespace

std::shared_ptr<StoreBackend> make_engine_backend() { return std::make_shared<EngineBackend>(); }

}  // namespace rerid::capi
