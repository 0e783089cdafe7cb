/*
 * Finds chunks of the own writer that hold few or no live blocks and reclaims them. start() seals
 * the current chunk and lists the sealed chunks as candidates, mark() then sets one bit per live
 * block by its index position, and stop_and_compact() copies the remaining live blocks out of
 * sparse candidates before removing them. The epoch lives in epoch_, with changed_ telling whether
 * it differs from the saved copies and unreadable_ holding why a saved one was rejected. Whenever
 * a mark is uncertain, the chunk or the whole epoch is kept from removal. Saved epochs come back
 * paused through load_saved().
 */
#include "db/verification.h"

#include <bit>
#include <chrono>
#include <limits>

#include "db/maintenance.h"
#include "primitives/byte_order.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "records/index_kinds.h"
#include "records/kindex_len.h"
#include "util/error_chain.h"
#include "util/file_set.h"
#include "util/file_set_io.h"
#include "util/versioned_data.h"

namespace rerid::db::maintenance {
namespace {

using chunk::Chunk;
using superchunk::SuperChunk;

void log_at(log::Level level, const std::string& m) { RERID_LOG(level, kLogTarget, m); }

uint64_t now_unix_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The own chunk of that id and its superchunk; nulls when it is gone.
Result<std::pair<SuperChunk*, Chunk*>, ReridError> find_chunk(DB& db, const std::string& id) {
  // Callers hold an open epoch, and both load_saved() and start() open one only when there is an
  // own writer, so the pointer is set here.
  writer::Writer& w = *db.own_writer();
  // Chunks are listed at Full, so the superchunks are raised before the id is looked up.
  for (auto& sc : w.superchunks())
    if (auto r = sc->move_load_level(LoadLevel::Full); !r.ok())
      return err(superchunk_error("find chunk", w, *sc, std::move(r).error()));
  return db.own_chunk(id);
}

// Builds the saved form in a growing buffer. Text is written without its length, so the caller
// writes the length first.
class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void text(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void le(uint64_t v, size_t n) {
    out_.resize(out_.size() + n);
    put_le(v, std::span(out_).last(n));
  }
  std::vector<uint8_t> out_;
};

// Reads what ByteWriter wrote. A read that does not fit returns false and moves nothing, so reads
// chained with || stop at the first short field. It only borrows the bytes, which must outlive it.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  bool u8(uint8_t& v) { return le(v, 1); }
  bool u16(uint16_t& v) { return le(v, 2); }
  bool u32(uint32_t& v) { return le(v, 4); }
  bool u64(uint64_t& v) { return le(v, 8); }
  bool text(size_t n, std::string& s) {
    if (remaining() < n) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  template <class T>
  bool le(T& v, size_t n) {
    if (remaining() < n) return false;
    v = static_cast<T>(get_le(in_.subspan(pos_, n)));
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Both lines hold byte values of the saved form that decode_epoch() compares against; renumbering
// them would make epochs saved earlier decode wrongly under the same kEpochVersion.
constexpr uint8_t kRunning = 1, kPaused = 2;
constexpr uint8_t kUnmarked = 0, kPositions = 1, kWhole = 2;

}  // namespace

// Gives 0 for a chunk marked whole as well, because its bits are empty; plan() therefore tests
// whole before it trusts this count.
uint32_t ChunkMarks::live() const {
  uint32_t n = 0;
  for (uint64_t w : bits) n += static_cast<uint32_t>(std::popcount(w));
  return n;
}

// Writes an 18-byte header (state, flags, threshold, start time, candidate count), then the
// candidates. One with a 7-byte name and 100 entries takes 2 + 7 + 1 + 4 + 16 = 30 bytes. Field
// order and widths must match decode_epoch().
std::vector<uint8_t> encode_epoch(const Epoch& e) {
  ByteWriter w;
  w.u8(e.paused ? kPaused : kRunning);
  w.u8(e.unreliable ? 1 : 0);
  w.u32(e.threshold);
  w.u64(e.started_unix_seconds);
  w.u32(static_cast<uint32_t>(e.chunks.size()));
  for (const auto& [name, m] : e.chunks) {
    w.u16(static_cast<uint16_t>(name.size()));
    w.text(name);
    if (m.whole) {
      w.u8(kWhole);
    } else if (m.bits.empty()) {
      w.u8(kUnmarked);
    } else {
      w.u8(kPositions);
      w.u32(m.entries);
      // The number of words is not written; the decoder derives it from the entry count.
      for (uint64_t word : m.bits) w.u64(word);
    }
  }
  return w.take();
}

// Strict inverse of encode_epoch(): a short field, unknown value, duplicate name or trailing byte
// rejects the whole body, since a half-read epoch could show live chunks as unmarked. The error is
// the reason as text, which load_saved() keeps.
Result<Epoch, std::string> decode_epoch(std::span<const uint8_t> body) {
  ByteReader r(body);
  Epoch e;
  uint8_t state = 0, flags = 0;
  uint32_t count = 0;
  if (!r.u8(state) || !r.u8(flags) || !r.u32(e.threshold) || !r.u64(e.started_unix_seconds) || !r.u32(count))
    return err(std::string("the header is cut short"));
  if (state != kRunning && state != kPaused) return err("unknown state " + std::to_string(state));
  // Bit 0 is the unreliable flag; any other set bit is refused instead of being dropped silently.
  if ((flags & ~1u) != 0) return err("unknown flags " + std::to_string(flags));
  e.paused = state == kPaused;
  e.unreliable = (flags & 1u) != 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t len = 0;
    std::string name;
    uint8_t kind = 0;
    if (!r.u16(len) || !r.text(len, name) || !r.u8(kind)) return err("candidate " + std::to_string(i) + " is cut short");
    if (name.find('/') == std::string::npos) return err("candidate " + std::to_string(i) + " has no chunk name");
    ChunkMarks m;
    if (kind == kWhole) {
      m.whole = true;
    } else if (kind == kPositions) {
      if (!r.u32(m.entries) || m.entries == 0) return err("candidate " + name + " has no entry count");
      // Rounds up to whole 64-bit words: 100 entries need (100 + 63) / 64 = 2.
      const size_t words = (size_t{m.entries} + 63) / 64;
      // Compared before the resize, so a damaged entry count cannot cause a huge allocation, and
      // the reads below cannot run short.
      if (r.remaining() / 8 < words) return err("the marks of " + name + " are cut short");
      m.bits.resize(words);
      for (auto& word : m.bits) r.u64(word);
      // With 100 entries the tail is 36, so bits 36 to 63 of the last word must be zero. Otherwise
      // live() would count positions that do not exist.
      if (const unsigned tail = m.entries % 64; tail != 0 && (m.bits.back() >> tail) != 0)
        return err("the marks of " + name + " go past its entries");
    } else if (kind != kUnmarked) {
      return err("candidate " + name + " has unknown kind " + std::to_string(kind));
    }
    if (!e.chunks.emplace(std::move(name), std::move(m)).second) return err(std::string("a candidate is listed twice"));
  }
  if (r.remaining() != 0) return err(std::string("bytes follow the last candidate"));
  return e;
}

util::path Verification::saved_path() const { return db_.own_writer()->dir() / kEpochFile; }

ReridError Verification::no_epoch(const char* op) const {
  if (unreadable_)
    return ReridError::leaf_error(op, "no verification epoch is open (the saved one could not be read: " + *unreadable_ + ")");
  return ReridError::leaf_error(op, "no verification epoch is open");
}

// Replaces the state in memory with the saved epoch. Missing files simply mean no epoch; any other
// failure leaves no epoch open but keeps its reason in unreadable_, which no_epoch() adds to later
// errors.
void Verification::load_saved() {
  epoch_.reset();
  unreadable_.reset();
  changed_ = false;
  if (!db_.own_writer()) return;
  const DBOptions& o = db_.options();
  auto bytes = util::read_from_resilient_file_set(kEpochCopies, saved_path(), std::nullopt, false, o.retry_settings,
                                                  util::ReadRepair::Allowed, o.files(), o.retry_sleeper());
  if (!bytes.ok()) {
    if (util::UtilError::is_not_found(bytes.error())) return;
    unreadable_ = util::render_error_chain(bytes.error(), false);
  } else if (auto framed = util::read_versioned_data(*bytes); !framed.ok()) {
    unreadable_ = framed.error().display();
  } else if (framed->version != kEpochVersion) {
    unreadable_ = "unknown version " + std::to_string(framed->version);
  } else if (auto e = decode_epoch(framed->body); !e.ok()) {
    unreadable_ = e.error();
  } else {
    epoch_ = std::move(e).value();
    epoch_->paused = true;  // nothing was marked while the store was closed
    log_at(log::Level::info, "Picked up the saved verification epoch with " + std::to_string(epoch_->chunks.size()) +
                                 " candidate chunks");
    return;
  }
  // Reached only with unreadable_ filled, as success and missing files have returned above.
  log_at(log::Level::error, "The saved verification state " + util::quote_path(saved_path()) +
                                " could not be read; it is ignored: " + *unreadable_);
}

// The unmarked block could be in any candidate, so the whole epoch loses its right to remove
// chunks. The flag is saved with the epoch and resume() does not clear it; without candidates
// there is nothing to protect.
void Verification::mark_failed(const ReridError& error) {
  if (!epoch_ || epoch_->unreliable || epoch_->chunks.empty()) return;
  epoch_->unreliable = true;
  changed_ = true;
  log_at(log::Level::warn, "A live block could not be marked, so this verification epoch will remove nothing: " +
                               util::render_error_chain(error, false));
}

// Records that the block at this location is live. Blocks outside the candidates are ignored, and
// a paused epoch still takes marks, because the paused state is not tested here.
void Verification::mark(const Key32& key, const BlockLocation& l) {
  if (!epoch_ || epoch_->unreliable || epoch_->chunks.empty()) return;
  auto it = epoch_->chunks.find(chunk_id(*l.superchunk, *l.chunk));
  if (it == epoch_->chunks.end() || it->second.whole) return;
  ChunkMarks& m = it->second;
  // The position first: an index without stable positions is not counted (counting it is linear).
  const auto pos = index_kinds::kindex_position(*l.chunk->kindex(), key, l.offset, l.index_sorted);
  const size_t entries = pos ? capacity_entries(*l.chunk->kindex()) : 0;
  // Position marks need a stable position inside the index and the same capacity as at the chunk's
  // first mark. When either is lacking, the chunk is marked whole; dropping its earlier bits loses
  // nothing, since plan() keeps such chunks.
  if (!pos || *pos >= entries || entries > std::numeric_limits<uint32_t>::max() ||
      (!m.bits.empty() && m.entries != entries)) {
    m = ChunkMarks{0, true, {}};
    changed_ = true;
    return;
  }
  // The bitmap is made at the first mark, so empty bits on a chunk that is not whole mean that no
  // live block was seen in it.
  if (m.bits.empty()) {
    m.entries = static_cast<uint32_t>(entries);
    m.bits.assign((entries + 63) / 64, 0);
  }
  // Position 70, for example, is bit 6 of word 1.
  uint64_t& word = m.bits[*pos / 64];
  const uint64_t bit = uint64_t{1} << (*pos % 64);
  // Marking the same block again leaves changed_ alone, so save_if_changed() has nothing new to
  // write.
  if ((word & bit) == 0) {
    word |= bit;
    changed_ = true;
  }
}

// Needs an open epoch. changed_ is cleared only after the write succeeded, so after a failed save
// of changed marks save_if_changed() tries again.
Result<void, ReridError> Verification::save(const char* op) {
  const DBOptions& o = db_.options();
  auto framed = util::write_versioned_data(kEpochVersion, encode_epoch(*epoch_));
  if (!framed.ok())
    return err(ReridError::general_util_error(op, "failed to frame the verification state", std::move(framed).error()));
  auto w = util::write_resilient_file_set(kEpochCopies, saved_path(), *framed, util::SyncPolicy::SyncAll, std::nullopt,
                                          std::nullopt, o.retry_settings, o.files(), o.retry_sleeper());
  if (!w.ok())
    return err(ReridError::general_util_error(op, "failed to save the verification state", std::move(w).error()));
  changed_ = false;
  return {};
}

// Deletes the copies and their hash files. Files that are already missing count as deleted, so it
// can run when nothing was saved or after a partial removal.
Result<void, ReridError> Verification::remove_saved(const char* op) {
  util::FileOps& ops = db_.options().files();
  for (uint32_t i = 1; i <= kEpochCopies; ++i) {
    const util::path copy = util::copy_path(saved_path(), i);
    for (const util::path& p : {copy, util::hash_file_path(copy)}) {
      if (auto r = ops.remove_file(p); !r.ok() && !r.error().is_not_found())
        return err(ReridError::general_io_error(op, "failed to delete the saved verification state", p, std::move(r).error()));
    }
  }
  (void)ops.sync_dir(db_.own_writer()->dir());
  return {};
}

Result<void, ReridError> Verification::start(uint32_t threshold) {
  const char* op = "verification start";
  writer::Writer* w = db_.own_writer();
  if (!w) return err(ReridError::read_only_error(op));
  if (epoch_ || unreadable_)
    log_at(log::Level::warn, "A verification epoch was still open; it is discarded and a new one begins");
  epoch_.reset();
  unreadable_.reset();
  changed_ = false;
  // Removed before the new epoch exists, so a later load_saved() cannot bring back the discarded
  // one.
  if (auto r = remove_saved(op); !r.ok()) return r;
  // Only sealed chunks become candidates below, so sealing first brings the blocks written so far
  // into the epoch.
  if (auto r = db_.seal_current_chunk(); !r.ok())
    return err(ReridError::nested_error(op, "failed to seal the current chunk", std::move(r).error()));
  Epoch e;
  e.threshold = threshold;
  e.started_unix_seconds = now_unix_seconds();
  for (auto& sc : w->superchunks()) {
    if (auto r = sc->move_load_level(LoadLevel::Full); !r.ok()) return err(superchunk_error(op, *w, *sc, std::move(r).error()));
    for (auto& c : sc->chunks())
      if (c->sealed()) e.chunks.emplace(chunk_id(*sc, *c), ChunkMarks{});
  }
  log_at(log::Level::info, "Verification started with " + std::to_string(e.chunks.size()) +
                               " candidate chunks and a threshold of " + std::to_string(threshold) + " blocks");
  // Set last, so a failure above leaves no epoch open. changed_ is still false, and
  // save_if_changed() writes nothing until something changes.
  epoch_ = std::move(e);
  return {};
}

Result<void, ReridError> Verification::pause() {
  const char* op = "verification pause";
  if (!epoch_) return err(no_epoch(op));
  if (epoch_->paused) return err(ReridError::leaf_error(op, "the verification epoch is already paused"));
  // Paused even when the save fails: marking goes on and the next flush or close saves again.
  epoch_->paused = true;
  changed_ = true;
  return save(op);
}

Result<void, ReridError> Verification::resume() {
  const char* op = "verification resume";
  if (!epoch_) return err(no_epoch(op));
  if (!epoch_->paused) return err(ReridError::leaf_error(op, "the verification epoch is not paused"));
  // The change needs no save, because load_saved() sets paused whatever the saved state says.
  epoch_->paused = false;
  return {};
}

Result<void, ReridError> Verification::save_results() {
  // Writes even when changed_ is false, unlike save_if_changed().
  const char* op = "save verification results";
  if (!epoch_) return err(no_epoch(op));
  return save(op);
}

Result<void, ReridError> Verification::save_if_changed() {
  if (!epoch_ || !changed_) return {};
  return save("save verification marks");
}

// Ends the epoch without removing any chunk; the marks are discarded.
Result<void, ReridError> Verification::stop() {
  const char* op = "verification stop";
  if (!epoch_) return err(no_epoch(op));
  epoch_.reset();
  changed_ = false;
  return remove_saved(op);
}

// Picks the chunks to remove without changing any of them. Needs an open epoch and an own writer.
// The result holds ids, which stay usable while copying adds chunks.
Result<std::vector<Verification::Planned>, ReridError> Verification::plan(uint64_t max_age_seconds) {
  const char* op = "plan compaction";
  writer::Writer& w = *db_.own_writer();
  const Epoch& e = *epoch_;
  const uint64_t now = now_file_time();
  std::vector<Planned> out;
  for (auto& sc : w.superchunks()) {
    if (auto r = sc->move_load_level(LoadLevel::Full); !r.ok()) return err(superchunk_error(op, w, *sc, std::move(r).error()));
    for (auto& c : sc->chunks()) {
      auto it = e.chunks.find(chunk_id(*sc, *c));
      if (it == e.chunks.end() || !c->sealed() || it->second.whole) continue;
      const uint32_t live = it->second.live();
      // With a threshold of 10, a chunk with 9 live blocks is planned and one with 10 is kept. A
      // chunk with no live block is planned even at threshold 0, where any live block keeps a
      // chunk.
      if (live != 0 && live >= e.threshold) continue;
      // An age of 0 turns this check off. A chunk whose timestamp cannot be read is kept, and
      // planning goes on with the others.
      if (max_age_seconds != 0) {
        if (auto r = c->update_in_memory_timestamp(); !r.ok()) {
          log_at(log::Level::warn, "Chunk " + util::quote_path(c->dir_path()) + " is kept: " + r.error().display());
          continue;
        }
        if (!older_than(*c->blockdata_file_timestamp(), now, max_age_seconds)) continue;
      }
      // The second field asks for copying first; a chunk without live blocks needs none.
      out.push_back({it->first, live != 0});
    }
  }
  return out;
}

// Appends the marked blocks of one chunk to the store again. False means the chunk must be kept or
// is gone; blocks copied before that point stay copied and counted.
Result<bool, ReridError> Verification::copy_live(const std::string& id, const ChunkMarks& m, CompactionResult& result) {
  const char* op = "compact chunk";
  writer::Writer& w = *db_.own_writer();
  auto found = find_chunk(db_, id);
  if (!found.ok()) return err(std::move(found).error());
  auto [sc, c] = *found;
  if (c == nullptr) return false;
  if (auto r = c->move_load_level(LoadLevel::Full); !r.ok()) return err(chunk_error(op, w, *sc, *c, std::move(r).error()));
  const auto offsets = index_kinds::kindex_offsets_by_position(*c->kindex(), index_kinds::kindex_is_sorted(*c->kindex()));
  // Marks are index positions, so they fit only an index with the same number of positions as when
  // they were made.
  if (!offsets || offsets->size() != m.entries) {
    log_at(log::Level::warn, "Chunk " + util::quote_path(c->dir_path()) + " changed since it was marked; it is kept");
    return false;
  }
  for (uint32_t pos = 0; pos < m.entries; ++pos) {
    if (!m.marked(pos)) continue;
    // Appending may add chunks and superchunks: find the source again each time.
    auto again = find_chunk(db_, id);
    if (!again.ok()) return err(std::move(again).error());
    if (again->second == nullptr) return false;
    auto rec = db_.read_record_at(*again->first, *again->second, (*offsets)[pos]);
    if (!rec.ok()) return err(std::move(rec).error());
    // Removing the chunk now would lose this live block, so the chunk stays.
    if (!rec->has_value()) {
      log_at(log::Level::warn, "A live block of chunk " + id + " could not be read back; the chunk is kept");
      return false;
    }
    if (auto r = db_.append_block((*rec)->key, (*rec)->block.bytes, (*rec)->block.format); !r.ok())
      return err(ReridError::nested_error(op, "failed to copy a live block", std::move(r).error()));
    ++result.blocks_compacted;
  }
  return true;
}

// Plans, copies, flushes and then removes, in that order. An error in any of these steps returns
// with the epoch still open, so the call can be repeated. An unreliable epoch removes nothing but
// is still ended.
Result<CompactionResult, ReridError> Verification::stop_and_compact(uint64_t max_age_seconds) {
  const char* op = "verification stop and compact";
  if (!epoch_) return err(no_epoch(op));
  CompactionResult result;
  if (epoch_->unreliable) {
    log_at(log::Level::warn, "Some live blocks of this verification epoch could not be marked; no chunk is removed");
  } else {
    clean_removed(db_);
    auto planned = plan(max_age_seconds);
    if (!planned.ok()) return err(std::move(planned).error());
    std::vector<std::string> removable;
    for (const auto& p : *planned) {
      if (p.copy_live) {
        auto copied = copy_live(p.id, epoch_->chunks.at(p.id), result);
        if (!copied.ok()) return err(std::move(copied).error());
        if (!*copied) continue;
      }
      removable.push_back(p.id);
    }
    // The copies are durable before anything is removed.
    if (auto r = db_.flush(); !r.ok())
      return err(ReridError::nested_error(op, "failed to flush the copied blocks", std::move(r).error()));
    for (const auto& id : removable) {
      // Looked up again by id, because copying and earlier removals change the chunk lists; a
      // chunk that is already gone is not counted.
      auto found = find_chunk(db_, id);
      if (!found.ok()) return err(std::move(found).error());
      if (found->second == nullptr) continue;
      if (auto r = remove_chunk(db_, *found->first, *found->second); !r.ok())
        return err(ReridError::nested_error(op, "failed to remove a chunk", std::move(r).error()));
      ++result.chunks_removed;
    }
  }
  log_at(log::Level::info, "Verification stopped: " + std::to_string(result.chunks_removed) + " chunks removed, " +
                               std::to_string(result.blocks_compacted) + " blocks compacted");
  epoch_.reset();
  changed_ = false;
  if (auto r = remove_saved(op); !r.ok()) return err(std::move(r).error());
  return result;
}

}  // namespace rerid::db::maintenance
