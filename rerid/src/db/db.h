// DB: an open chunk store (root "dbconfig", the own writer "w." + writer id, every other writer,
// the shared options and the I/O runtime), plus the block path built on it: appending a block
// (32-byte key + bytes) to the own writer's current chunk, flushing it, and finding and reading a
// block back by key. The own writer's directory is locked (non-blocking, exclusive) for as long as
// the store is open, so a second process cannot own the same writer. Used by one thread at a time.
// Log target "rerid::db".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/async_runtime.h"
#include "db/options.h"
#include "db/unreadable.h"
#include "db/writer.h"
#include "primitives/codec_error.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "records/pindex.h"
#include "records/records.h"

namespace rerid::db {

inline constexpr const char kLogTarget[] = "rerid::db";
// Each block in "blockdata.rerid" is a record: the 32-byte key, the byte count (u32 little-endian),
// the format word (u32 little-endian: how the bytes are encoded, given by the layer above; 0 for
// bytes stored as given), then the bytes. Key-index values are the record's offset.
inline constexpr uint32_t kBlockHeaderSize = 40;
inline constexpr uint32_t kMaxBlockSize = 64u << 20;

// A block as the store holds it: its format word and stored bytes.
struct StoredBlock {
  uint32_t format = 0;
  std::vector<uint8_t> bytes;
};

// Where the record of a block is: its writer, superchunk and chunk (left at Full), the record's
// offset in the chunk's data file and its header fields.
struct BlockLocation {
  writer::Writer* writer = nullptr;
  superchunk::SuperChunk* superchunk = nullptr;
  chunk::Chunk* chunk = nullptr;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t format = 0;
  // Whether the chunk's key-index entries are in key order (see index_kinds::kindex_position).
  bool index_sorted = true;
};

// A key looked up in one or more writers: where its newest readable record is, and the first (the
// newest) part of the store that could not be read and may hold a record of it. A key found
// nowhere readable while such a part exists is not absent: its answer is that part's error.
struct BlockLookup {
  std::optional<BlockLocation> found;
  std::optional<UnreadablePart> unreadable;
};

// One whole record: the key from its header and the block as stored.
struct BlockRecord {
  Key32 key{};
  StoredBlock block;
};

class DB {
 public:
  static Result<std::unique_ptr<DB>, ReridError> open(const DBBuilder& builder);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<void, ReridError> close();
  Result<void, ReridError> rescan_writers();
  // Never fails: writers, superchunks and chunks that cannot be read are logged and left out; with
  // `unreadable`, they are also appended there, together with those the scans skipped.
  std::vector<ChunkTrimInfo> collect_info_for_trimming(std::vector<UnreadablePart>* unreadable = nullptr);
  DBConfig config() const { return metadata_.config; }
  const DBMetaData& metadata() const { return metadata_; }
  static Result<void, ReridError> save_metadata_and_config(const DBOptions& options, const util::path& root,
                                                           const DBMetaData& metadata);
  static util::path config_path(const util::path& root) { return root / "dbconfig.rerid"; }

  // Appends a block to the current chunk, rolling over to a new chunk and superchunk at the seal
  // thresholds. The block is durable after the next flush.
  Result<void, ReridError> append_block(const Key32& key, std::span<const uint8_t> data, uint32_t format = 0);
  // append_block of a record made by the caller: kBlockHeaderSize bytes of room for the header,
  // which this fills in, then the block's bytes. Best taken from runtime().record_buffers().
  Result<void, ReridError> append_record(const Key32& key, std::vector<uint8_t> record, uint32_t format);
  // A batch of appends that readers see whole or not at all: begin_batch, append_block for each
  // block, commit_batch, which waits until the batch's bytes are in the data file (durable only
  // after flush). When an append or that wait fails, abort_batch (commit_batch calls it itself)
  // lets the queued writes end, drops the failed ones, takes the batch's records in the chunk it
  // was filling out of the key index and moves the append position back, so no key of the batch
  // reads back half-written. Records in chunks the batch sealed on its way are durable and stay.
  // The presence index keeps the keys: a "maybe" that the key index then answers.
  void begin_batch();
  Result<void, ReridError> commit_batch();
  void abort_batch();
  // Writes the own writer's current chunk and superchunk to disk.
  Result<void, ReridError> flush();
  // The block as stored, newest writer data first (in a chunk, its newest record of the key); none
  // when no writer holds the key. A part of the store that cannot be read limits the failure to
  // itself: the other parts are searched, and only a key found nowhere readable that the part may
  // hold fails, with the error naming the part.
  Result<std::optional<StoredBlock>, ReridError> read_stored_block(const Key32& key);
  // The stored bytes alone.
  Result<std::optional<std::vector<uint8_t>>, ReridError> read_block(const Key32& key);

  // The newest readable record of `key` in the own writer, and the part of it that could not be
  // read and may hold the key. Fails only on errors of the record's own data file.
  Result<BlockLookup, ReridError> lookup_own_block(const Key32& key);
  // The newest record of `key` in the own writer; none when the own writer does not hold it; the
  // part's error when it is found nowhere readable and an unreadable part may hold it.
  Result<std::optional<BlockLocation>, ReridError> locate_own_block(const Key32& key);
  // The record at `offset` of a chunk of the own writer (raised to Full); none when no whole record
  // starts there.
  Result<std::optional<BlockRecord>, ReridError> read_record_at(superchunk::SuperChunk& sc, chunk::Chunk& c,
                                                                uint32_t offset);
  // Seals the own writer's current chunk when it holds a block (after flushing it), so blocks
  // appended later go to a new chunk.
  Result<void, ReridError> seal_current_chunk();
  // The own writer's chunk whose id ("<superchunk>/<chunk>") is given, with its superchunk, among
  // the chunks listed now (superchunks below Full list none); nulls when there is none.
  std::pair<superchunk::SuperChunk*, chunk::Chunk*> own_chunk(const std::string& id);

  writer::Writer* own_writer() { return own_writer_.get(); }
  // The store's I/O runtime; its worker threads are free for CPU work such as block encoding.
  async_file::AsyncIoRuntime& runtime() { return *runtime_; }
  const DBOptions& options() const { return *options_; }
  std::vector<std::unique_ptr<writer::Writer>>& other_writers() { return other_writers_; }
  // Writer directories the last rescan could not open.
  const std::vector<UnreadablePart>& unreadable_writers() const { return unreadable_writers_; }
  const util::path& path() const { return path_; }

 private:
  DB() = default;
  Result<superchunk::SuperChunk*, ReridError> current_superchunk();
  Result<chunk::Chunk*, ReridError> current_chunk(uint32_t record_size);
  Result<BlockLookup, ReridError> lookup_in_writer(writer::Writer& w, const Key32& key);

  DBMetaData metadata_;
  util::path path_;
  std::vector<std::unique_ptr<writer::Writer>> other_writers_;
  std::vector<UnreadablePart> unreadable_writers_;
  std::unique_ptr<writer::Writer> own_writer_;
  SharedOptions options_;
  async_file::SharedRuntime runtime_;
  int writer_lock_fd_ = -1;
  // Where the next record goes in the current chunk (its data file's end when it was raised).
  std::string append_chunk_;
  uint64_t append_offset_ = 0;
  // Its key-index entries as its capacity counts them: counted when the chunk is picked, then one
  // more per append (never below the true count, so the capacity check holds without a recount).
  size_t append_entries_ = 0;
  // The open batch's records in the chunk it is filling, and where they begin in its data file.
  struct BatchSegment {
    std::string chunk;
    uint64_t start = 0;
    std::vector<std::pair<Key32, uint32_t>> records;
  };
  std::optional<BatchSegment> batch_;
};

namespace db_config {
// Validates a requested encryption change and applies it to metadata.config.
Result<void, DBConfigError> check_encryption_change(DBMetaData& metadata, std::optional<EncryptionAlgorithm> requested);
}  // namespace db_config

// A writer id becomes a directory name: it must be one plain component (not empty, no "/", "\",
// ":" or NUL, not "." or "..").
bool valid_writer_id(std::string_view id);

}  // namespace rerid::db
