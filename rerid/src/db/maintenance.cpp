/*
 * Deletes sealed chunks of the store's own writer to meet an age or a size limit. trim first
 * clears leftovers through clean_removed, raises the superchunks to Full, gathers their sealed
 * chunks into one list sorted oldest first, and passes the chosen ones to remove_chunk, which
 * renames the directory away before it drops the chunk from memory. The size comes from walking
 * the disk before and after, with a running estimate in between. The other functions do the time
 * arithmetic and wrap lower-layer errors as store errors.
 */
#include "db/maintenance.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>
#include <vector>

#include "primitives/debug_text.h"
#include "primitives/log.h"

namespace rerid::db::maintenance {
namespace {

using chunk::Chunk;
using chunk::ChunkError;
using superchunk::SuperChunk;

constexpr uint64_t kTicksPerSecond = 10'000'000;  // block-data timestamps count 100 ns

void log_at(log::Level level, const std::string& m) { RERID_LOG(level, kLogTarget, m); }

}  // namespace

// Wraps `e` twice, first as a writer error naming the superchunk, then as a store error naming the
// writer's directory, so the chain leads from the store down to the cause.
ReridError superchunk_error(const char* op, writer::Writer& w, SuperChunk& sc, superchunk::SuperChunkError e) {
  return ReridError::general_writer_error(
      op, w.dir(), "superchunk operation failed",
      writer::WriterError::general_super_chunk_error(op, util::path(sc.name()), "superchunk operation failed",
                                                     std::move(e)));
}

ReridError chunk_error(const char* op, writer::Writer& w, SuperChunk& sc, Chunk& c, ChunkError e) {
  return superchunk_error(op, w, sc,
                          superchunk::SuperChunkError::general_chunk_error(op, util::path(c.dir_name()),
                                                                           "chunk operation failed", std::move(e)));
}

std::string chunk_id(const SuperChunk& sc, const Chunk& c) { return sc.name() + "/" + c.dir_name(); }

uint64_t now_file_time() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return windows_file_time(static_cast<util::FileTime>(ns.count()));
}

bool older_than(uint64_t timestamp, uint64_t now, uint64_t seconds) {
  // Beyond about 1.8 trillion seconds the multiplication below would wrap and make young data look
  // old, so such an age counts as never reached.
  if (seconds > std::numeric_limits<uint64_t>::max() / kTicksPerSecond) return false;
  // Testing now > timestamp first keeps the unsigned subtraction from wrapping for a stamp in the
  // future. With seconds = 1, a difference of 10,000,000 ticks is not older, 10,000,001 is.
  return now > timestamp && now - timestamp > seconds * kTicksPerSecond;
}

Result<uint64_t, ReridError> store_size(const util::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so that a file which vanishes between listing and sizing is left out of
    // the total without ending the walk.
    std::error_code fec;
    if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
      auto n = it->file_size(fec);
      if (!fec) total += n;
    }
  }
  // A failure to open or advance the walk ends the loop through ec; the partial total is then
  // discarded.
  if (ec) return err(ReridError::leaf_error("get size", "failed to walk the store directory: " + ec.message()));
  return total;
}

// The caller must have made sure that there is an own writer, as trim does. Failures here are
// logged at most, so they never stop a trim.
void clean_removed(DB& db) {
  const util::path dir = db.path() / kRemovingDir;
  auto entries = db.options().files().list_dir(dir);
  if (!entries.ok()) return;
  // The trailing dot keeps a writer named "a" from matching the entries of a writer named "ab".
  const std::string prefix = db.own_writer()->name() + ".";
  for (const auto& e : *entries) {
    if (e.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir / e.name, ec);
    if (ec) log_at(log::Level::warn, "Failed to delete " + util::quote_path(dir / e.name) + ": " + ec.message());
  }
}

Result<void, ReridError> remove_chunk(DB& db, SuperChunk& sc, Chunk& c) {
  const char* op = "remove chunk";
  if (!db.own_writer() || !sc.owned()) return err(ReridError::read_only_error(op));
  // Blocks not yet flushed would be lost with the directory, so a modified chunk is refused even
  // when it is sealed.
  if (!c.sealed() || c.modified())
    return err(ReridError::leaf_error(op, "chunk " + chunk_id(sc, c) + " is not sealed and flushed"));
  util::FileOps& ops = db.options().files();
  const util::path removing = db.path() / kRemovingDir;
  if (auto r = ops.create_dir(removing); !r.ok() && r.error().kind() != util::IoErrorKind::AlreadyExists)
    return err(ReridError::general_io_error(op, "failed to create the removing directory", removing, std::move(r).error()));
  // Writer, superchunk and chunk together make the name unique in the shared directory, for
  // example "global_writer.3.17"; the writer comes first because clean_removed selects by that
  // prefix.
  const util::path gone = removing / (db.own_writer()->name() + "." + sc.name() + "." + c.dir_name());
  std::error_code ec;
  std::filesystem::remove_all(gone, ec);  // left by an interrupted removal of the same chunk
  // Copied now because drop_chunk gives up `c`, while the last log line still needs the path.
  const util::path dir = c.dir_path();
  // The rename decides the outcome: if it fails, the chunk stays in the writer and in memory; once
  // it succeeds, later failures are logged and the removal still counts as done.
  if (auto r = ops.rename_replace(dir, gone); !r.ok())
    return err(ReridError::general_io_error(op, "failed to move the chunk directory out of the writer", dir,
                                            std::move(r).error()));
  if (auto r = ops.sync_dir(sc.path()); !r.ok())
    log_at(log::Level::warn, "Failed to flush " + util::quote_path(sc.path()) + " after removing a chunk: " + r.error().display());
  sc.drop_chunk(&c);
  // The file seam has no directory removal.
  std::filesystem::remove_all(gone, ec);
  if (ec) log_at(log::Level::warn, "Failed to delete " + util::quote_path(gone) + ": " + ec.message());
  log_at(log::Level::debug, "Removed chunk " + util::quote_path(dir));
  return {};
}

Result<uint64_t, ReridError> trim(DB& db, uint64_t target_bytes, uint64_t min_age_seconds, uint64_t max_age_seconds) {
  const char* op = "trim";
  writer::Writer* w = db.own_writer();
  if (!w) return err(ReridError::read_only_error(op));
  clean_removed(db);
  // The raw pointers outlive the removal of other chunks: drop_chunk erases one unique_ptr from
  // its list and does not move the remaining Chunk objects.
  struct Item {
    SuperChunk* sc;
    Chunk* c;
    uint64_t timestamp;
    uint64_t size;
  };
  std::vector<Item> items;
  for (auto& sc : w->superchunks()) {
    if (auto r = sc->move_load_level(LoadLevel::Full); !r.ok()) return err(superchunk_error(op, *w, *sc, std::move(r).error()));
    for (auto& c : sc->chunks()) {
      if (!c->sealed()) continue;
      // Read afresh: the file time may have changed since it was last read.
      auto stamped = c->update_in_memory_timestamp();
      // A failed timestamp update is carried into `info`, so both failures take the same path: the
      // chunk is skipped and trimming goes on.
      auto info = stamped.ok() ? c->get_info_for_trimming() : Result<ChunkTrimInfo, ChunkError>(err(std::move(stamped).error()));
      if (!info.ok()) {
        log_at(log::Level::warn, "Chunk " + util::quote_path(c->dir_path()) + " is not trimmed: " + info.error().display());
        continue;
      }
      items.push_back({sc.get(), c.get(), info->blockdata_timestamp, info->size});
    }
  }
  // Equal timestamps are ordered by number, so chunk 9 goes before chunk 10; a name that is not a
  // number counts as 0.
  auto number = [](const std::string& name) { return superchunk::parse_dir_number(name).value_or(0); };
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    return std::make_tuple(a.timestamp, number(a.sc->name()), number(a.c->dir_name())) <
           std::make_tuple(b.timestamp, number(b.sc->name()), number(b.c->dir_name()));
  });
  auto size = store_size(db.path());
  if (!size.ok()) return err(std::move(size).error());
  uint64_t left = *size, removed = 0;
  const uint64_t now = now_file_time();
  // Clearing `c` makes the size pass skip what the age pass removed. The estimate stops at 0
  // instead of wrapping.
  auto remove = [&](Item& it) -> Result<void, ReridError> {
    if (auto r = remove_chunk(db, *it.sc, *it.c); !r.ok()) return r;
    left = left > it.size ? left - it.size : 0;
    it.c = nullptr;
    ++removed;
    return {};
  };
  if (max_age_seconds != 0) {
    for (auto& it : items)
      if (older_than(it.timestamp, now, max_age_seconds))
        if (auto r = remove(it); !r.ok()) return err(std::move(r).error());
  }
  // With 100 bytes held, a target of 50 and three old chunks of 30, two are removed (70, then 40
  // left) and the third stays.
  for (auto& it : items) {
    if (left <= target_bytes) break;
    if (it.c == nullptr) continue;
    if (!older_than(it.timestamp, now, min_age_seconds)) break;  // the rest are younger still
    if (auto r = remove(it); !r.ok()) return err(std::move(r).error());
  }
  // Measured again because `left` is an estimate that misses other changes on disk.
  auto reached = store_size(db.path());
  if (!reached.ok()) return err(std::move(reached).error());
  log_at(log::Level::info, "Trimming removed " + std::to_string(removed) + " chunks; the store holds " +
                               std::to_string(*reached) + " bytes");
  return *reached;
}

}  // namespace rerid::db::maintenance
