// Store maintenance on the own writer of an open DB: removing sealed chunks, trimming by age and
// size, and the store size. Functions borrow the DB and run on the thread that uses it; no locks.
// Verification epochs, which remove chunks through these, are in verification.h. Log target
// "rerid::db::maintenance".
//
// Removal rules:
// - Only sealed chunks of the own writer without unflushed blocks are removed; the unsealed current
//   chunk never is.
// - A chunk is removed by renaming its directory out of the writer (into "removing.rerid" under
//   the root), so readers see it vanish at once, then deleting it there; what an interrupted
//   removal leaves is deleted by the next trim or compaction of the same writer.
// - Chunk numbers are never handed out again and superchunk directories are kept, so a chunk name
//   always means one chunk.
#pragma once

#include <cstdint>
#include <string>

#include "db/db.h"

namespace rerid::db::maintenance {

inline constexpr const char kLogTarget[] = "rerid::db::maintenance";
// Under the store root: chunk directories on their way out.
inline constexpr const char kRemovingDir[] = "removing.rerid";

// The total bytes of the regular files under `root` (configuration, indexes, block data of every
// writer, and anything else kept there); links are not followed.
Result<uint64_t, ReridError> store_size(const util::path& root);

// Now as a block-data timestamp (100-ns ticks since 1601-01-01 UTC).
uint64_t now_file_time();
// Whether block data stamped `timestamp` is strictly older than `seconds` at `now`.
bool older_than(uint64_t timestamp, uint64_t now, uint64_t seconds);

// "<superchunk>/<chunk>", the name of a chunk within its writer.
std::string chunk_id(const superchunk::SuperChunk& sc, const chunk::Chunk& c);
// Errors of the own writer's superchunks and chunks as store errors.
ReridError superchunk_error(const char* op, writer::Writer& w, superchunk::SuperChunk& sc, superchunk::SuperChunkError e);
ReridError chunk_error(const char* op, writer::Writer& w, superchunk::SuperChunk& sc, chunk::Chunk& c, chunk::ChunkError e);

// Removes one sealed chunk of the own writer from disk and from its superchunk.
Result<void, ReridError> remove_chunk(DB& db, superchunk::SuperChunk& sc, chunk::Chunk& c);
// Deletes what interrupted removals of the own writer left behind.
void clean_removed(DB& db);

// Removes own sealed chunks, oldest block data first: every chunk older than `max_age_seconds`
// (0: none), then the oldest chunks older than `min_age_seconds` while the store size is above
// `target_bytes`. Returns the store size reached.
Result<uint64_t, ReridError> trim(DB& db, uint64_t target_bytes, uint64_t min_age_seconds, uint64_t max_age_seconds);

}  // namespace rerid::db::maintenance
