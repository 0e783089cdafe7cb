// The block path of an open store: append, flush, find and read back.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "db/db.h"
#include "primitives/byte_order.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "records/index_kinds.h"
#include "records/kindex_len.h"

namespace rerid::db {
namespace {

using chunk::Chunk;
using chunk::ChunkError;
using superchunk::SuperChunk;
using superchunk::SuperChunkError;
using writer::WriterError;

// Wraps the error in two layers, the superchunk's name inside the writer's directory; from_chunk
// adds a third for the chunk. `e` is consumed.
ReridError from_superchunk(const char* op, writer::Writer& w, SuperChunk& s, SuperChunkError e) {
  return ReridError::general_writer_error(
      op, w.dir(), "superchunk operation failed",
      WriterError::general_super_chunk_error(op, util::path(s.name()), "superchunk operation failed", std::move(e)));
}

ReridError from_chunk(const char* op, writer::Writer& w, SuperChunk& s, Chunk& c, ChunkError e) {
  return from_superchunk(op, w, s,
                         SuperChunkError::general_chunk_error(op, util::path(c.dir_name()), "chunk operation failed",
                                                              std::move(e)));
}

// Where records may end in one chunk: the seal threshold, and offsets must fit the 32-bit values.
uint64_t data_limit(const DBOptions& o) { return std::min<uint64_t>(o.chunk_seal_threshold, 0xFFFFFFFFULL); }

}  // namespace

// Appends go only to the last superchunk of the list. If that one is sealed or there is none, a
// new one is made; it is raised to Full before use, and since the raise itself may seal it, the
// check is repeated and the loop tries again.
Result<SuperChunk*, ReridError> DB::current_superchunk() {
  const char* op = "append block";
  writer::Writer& w = *own_writer_;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto& list = w.superchunks();
    SuperChunk* s = nullptr;
    if (!list.empty() && !list.back()->sealed()) {
      s = list.back().get();
    } else {
      auto made = w.create_superchunk(metadata_.config.superchunk);
      if (!made.ok()) {
        // A directory of that number appeared: pick it up and try the next number.
        if (auto r = w.rescan_superchunks(false); !r.ok())
          return err(ReridError::general_writer_error(op, w.dir(), "failed to rescan the writer", std::move(r).error()));
        // The last try reports why the creation failed, not the rescan, which succeeded.
        if (attempt == 3)
          return err(ReridError::general_writer_error(op, w.dir(), "failed to create a superchunk", std::move(made).error()));
        continue;
      }
      s = *made;
    }
    if (auto r = s->move_load_level(LoadLevel::Full); !r.ok()) return err(from_superchunk(op, w, *s, std::move(r).error()));
    if (!s->sealed()) return s;  // a raise that found no room sealed it
  }
  return err(ReridError::leaf_error(op, "no unsealed superchunk could be made"));
}

// Returns the last chunk of the current superchunk once `record_size` bytes fit, with
// append_offset_ and append_entries_ describing it. Each turn makes one step: seal a full chunk,
// seal a full superchunk or create a chunk. A chunk made in one turn is raised and checked in the
// next, so a normal rollover takes two turns.
Result<Chunk*, ReridError> DB::current_chunk(uint32_t record_size) {
  const char* op = "append block";
  writer::Writer& w = *own_writer_;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto s = current_superchunk();
    if (!s.ok()) return err(std::move(s).error());
    SuperChunk& sc = **s;
    auto& chunks = sc.chunks();
    Chunk* c = (!chunks.empty() && !chunks.back()->sealed()) ? chunks.back().get() : nullptr;
    if (c != nullptr) {
      if (auto r = c->move_load_level(LoadLevel::Full); !r.ok()) return err(from_chunk(op, w, sc, *c, std::move(r).error()));
      if (c->sealed()) continue;  // sealed while raised: its data file passed the threshold
      const std::string id = sc.name() + "/" + c->dir_name();
      // While writes are queued the file on disk can be shorter than append_offset_, so its size
      // is read only when the chunk changed or append_chunk_ was cleared. Code that seals a chunk
      // or may reload its indexes must clear append_chunk_, or stale counts would be used.
      if (append_chunk_ != id) {
        auto st = options_->files().stat(c->dir_path() / "blockdata.rerid");
        append_offset_ = st.ok() ? st->size : 0;
        append_entries_ = capacity_entries(*c->kindex());
        append_chunk_ = id;
      }
      // The record may end exactly at the limit. With a limit of 1000 and an offset of 900, a
      // record of 100 bytes fits (1000 <= 1000), while one of 101 bytes seals the chunk and goes
      // to the next.
      const bool room = append_entries_ < c->metadata().config.maxblocks &&
                        append_offset_ + record_size <= data_limit(*options_);
      if (room) return c;
      if (auto r = c->seal(); !r.ok()) return err(from_chunk(op, w, sc, *c, std::move(r).error()));
      append_chunk_.clear();
    }
    // Reached when there is no chunk yet or the last one is sealed. A superchunk without room for
    // another chunk is sealed, so the next turn makes a new superchunk.
    if (superchunk_room_for_blocks(sc.metadata().config, sc.metadata().state, chunks.size()) == 0) {
      if (auto r = sc.seal(); !r.ok()) return err(from_superchunk(op, w, sc, std::move(r).error()));
      continue;
    }
    auto made = sc.create_chunk();
    if (!made.ok()) {
      // The number exists on disk: rescan picks it up (and seals extras), then try again.
      if (auto r = sc.refresh(); !r.ok()) return err(from_superchunk(op, w, sc, std::move(r).error()));
      if (attempt == 7) return err(from_superchunk(op, w, sc, std::move(made).error()));
      continue;
    }
    append_chunk_.clear();
  }
  return err(ReridError::leaf_error(op, "no chunk with room could be made"));
}

Result<void, ReridError> DB::append_block(const Key32& key, std::span<const uint8_t> data, uint32_t format) {
  const char* op = "append block";
  if (!own_writer_) return err(ReridError::read_only_error(op));
  if (data.size() > kMaxBlockSize) return err(ReridError::leaf_error(op, "block larger than the block size limit"));
  // Header room, then the bytes, each written once (no zero fill first).
  std::vector<uint8_t> record = runtime_->record_buffers().take(kBlockHeaderSize + data.size());
  // These bytes only reserve the header's place; append_record fills in the key, length and
  // format.
  record.resize(kBlockHeaderSize);
  record.insert(record.end(), data.begin(), data.end());
  return append_record(key, std::move(record), format);
}

// `record` must begin with kBlockHeaderSize spare bytes, which are overwritten here: the key
// first, the data length at bytes 32 to 35 and the format at 36 to 39, both little-endian.
// read_header reads the same layout, so the two must change together.
Result<void, ReridError> DB::append_record(const Key32& key, std::vector<uint8_t> record, uint32_t format) {
  const char* op = "append block";
  if (!own_writer_) return err(ReridError::read_only_error(op));
  if (record.size() < kBlockHeaderSize) return err(ReridError::leaf_error(op, "a record without room for its header"));
  const size_t length = record.size() - kBlockHeaderSize;
  if (length > kMaxBlockSize) return err(ReridError::leaf_error(op, "block larger than the block size limit"));
  const uint32_t record_size = static_cast<uint32_t>(record.size());
  // Such a record would not fit even an empty chunk, and current_chunk would seal one chunk after
  // another until its attempts ran out.
  if (record_size > data_limit(*options_)) return err(ReridError::leaf_error(op, "block larger than a chunk may hold"));
  auto c = current_chunk(record_size);
  if (!c.ok()) return err(std::move(c).error());
  Chunk& chunk = **c;
  std::memcpy(record.data(), key.data(), key.size());
  put_le(static_cast<uint32_t>(length), std::span(record).subspan(32, 4));
  put_le(format, std::span(record).subspan(36, 4));
  const uint64_t offset = append_offset_;
  // A batch that runs on into another chunk starts a new segment there, so commit and abort act on
  // the newest chunk. `offset` is where abort_batch rewinds to.
  if (batch_ && batch_->chunk != append_chunk_) batch_ = BatchSegment{append_chunk_, offset, {}};
  SuperChunk& sc = *own_writer_->superchunks().back();
  // The write is queued before the offset and the indexes change, so a refused write leaves them
  // as they were. Once queued, the block can be read at once, because read_at serves bytes in
  // flight from the pending map.
  if (auto r = chunk.data_file()->write_at(offset, std::move(record), true); !r.ok())
    return err(from_chunk(op, *own_writer_, sc, chunk,
                          ChunkError::data_file_io_error(op, "failed to queue the block write", std::move(r).error())));
  append_offset_ = offset + record_size;
  // The cast loses nothing, as data_limit keeps the end of each record within 32 bits. A key
  // written twice gets two entries, and lookups try the higher offset first.
  index_kinds::kindex_insert(*chunk.kindex(), key, static_cast<uint32_t>(offset));
  ++append_entries_;
  index_kinds::pindex_insert(*chunk.pindex(), key);
  chunk.mark_modified();
  if (batch_) batch_->records.emplace_back(key, static_cast<uint32_t>(offset));
  return {};
}

// Searches from the newest chunk, where a batch's chunk normally is. An empty id matches nothing,
// since each compared name contains a slash, and gives two null pointers.
std::pair<SuperChunk*, Chunk*> DB::own_chunk(const std::string& id) {
  if (!own_writer_) return {nullptr, nullptr};
  auto& list = own_writer_->superchunks();
  for (auto sit = list.rbegin(); sit != list.rend(); ++sit)
    for (auto cit = (*sit)->chunks().rbegin(); cit != (*sit)->chunks().rend(); ++cit)
      if ((*sit)->name() + "/" + (*cit)->dir_name() == id) return {sit->get(), cit->get()};
  return {nullptr, nullptr};
}

// Notes the position to rewind to. If no chunk is current yet, append_chunk_ is empty and the
// first append replaces this segment with one for the real chunk.
void DB::begin_batch() { batch_ = BatchSegment{append_chunk_, append_offset_, {}}; }

// Waits for the batch's queued writes but does not sync the file; that is left to flush. Without
// an open batch it does nothing and succeeds.
Result<void, ReridError> DB::commit_batch() {
  const char* op = "write batch";
  if (!batch_) return {};
  auto [sc, c] = own_chunk(batch_->chunk);
  if (c != nullptr && c->data_file() != nullptr) {
    if (auto r = c->data_file()->flush_pending_writes(); !r.ok()) {
      auto e = from_chunk(op, *own_writer_, *sc, *c,
                          ChunkError::data_file_io_error(op, "failed to write the batch's blocks", std::move(r).error()));
      // The writer keeps a failed write for its next sync, so the abort must also drop it there,
      // not only take back the index entries.
      abort_batch();
      return err(std::move(e));
    }
  }
  batch_.reset();
  return {};
}

// Undoes the appends of the open segment in a fixed order: wait for its writes, drop the failed
// ones, take back the index entries, then rewind the offset. Rewinding before the wait could queue
// new writes over ranges still in flight, which the pending map must not hold.
void DB::abort_batch() {
  if (!batch_) return;
  BatchSegment seg = std::move(*batch_);
  batch_.reset();
  auto [sc, c] = own_chunk(seg.chunk);
  if (c != nullptr && c->load_level() == LoadLevel::Full) {
    if (auto* file = c->data_file()) {
      // No write of the batch may land later, nor be written again by the next sync.
      (void)file->flush_pending_writes();
      if (file->failed_writes() > 0) {
        if (auto r = file->reopen_blockdata_file(true); !r.ok())
          RERID_LOG(log::Level::warn, kLogTarget,
                    "Failed to reopen the data file after a failed batch: " + r.error().display());
      }
    }
    if (auto* kindex = c->kindex()) {
      // Removes by key and offset, so an older record of the same key stays findable. The key
      // remains in the pindex, which only says that a chunk may hold it; a leftover there costs a
      // search that finds nothing.
      for (const auto& [key, offset] : seg.records) index_kinds::kindex_remove(*kindex, key, offset);
      if (append_chunk_ == seg.chunk) append_entries_ = capacity_entries(*kindex);
    }
  }
  // Later appends overwrite the aborted bytes. A batch that started at 5000 and added records of
  // 140 and 60 bytes moves the offset from 5200 back to 5000. If another chunk is current or the
  // cache was cleared, the offset does not belong to this segment and stays.
  if (append_chunk_ == seg.chunk) append_offset_ = seg.start;
}

// Flushes the last chunk and then its superchunk, the only ones that take appends. It succeeds
// without doing anything when there is no own writer, no superchunk or the last one is sealed.
Result<void, ReridError> DB::flush() {
  const char* op = "flush";
  if (!own_writer_) return {};
  auto& list = own_writer_->superchunks();
  if (list.empty() || list.back()->sealed()) return {};
  SuperChunk& sc = *list.back();
  if (sc.load_level() == LoadLevel::Full && !sc.chunks().empty()) {
    Chunk& c = *sc.chunks().back();
    if (auto r = c.flush(); !r.ok()) {
      append_chunk_.clear();  // a failed flush reloads or drops the chunk's indexes
      return err(from_chunk(op, *own_writer_, sc, c, std::move(r).error()));
    }
  }
  if (auto r = sc.flush(); !r.ok()) return err(from_superchunk(op, *own_writer_, sc, std::move(r).error()));
  return {};
}

namespace {

struct RecordHeader {
  Key32 key{};
  uint32_t length = 0;
  uint32_t format = 0;
};

// The header of the record at `offset`; none when fewer bytes are there.
Result<std::optional<RecordHeader>, ReridError> read_header(const char* op, writer::Writer& w, SuperChunk& sc, Chunk& c,
                                                            uint64_t offset) {
  auto head = c.data_file()->read_at(offset, kBlockHeaderSize);
  if (!head.ok())
    return err(from_chunk(op, w, sc, c,
                          ChunkError::data_file_io_error(op, "failed to read a block header", std::move(head).error())));
  if (head->size() != kBlockHeaderSize) return std::optional<RecordHeader>();
  RecordHeader h;
  std::memcpy(h.key.data(), head->data(), h.key.size());
  // The length is passed on unchecked; read_body tests it against the block size limit before any
  // read uses it.
  h.length = static_cast<uint32_t>(get_le(std::span(*head).subspan(32, 4)));
  h.format = static_cast<uint32_t>(get_le(std::span(*head).subspan(36, 4)));
  return std::optional<RecordHeader>(h);
}

// A damaged header's byte count must not size the read (up to 4 GiB): no record holds more than a
// block.
Result<std::vector<uint8_t>, ReridError> read_body(const char* op, writer::Writer& w, SuperChunk& sc, Chunk& c,
                                                   uint64_t offset, uint32_t length) {
  if (length > kMaxBlockSize)
    return err(from_chunk(op, w, sc, c, ChunkError::leaf_error(op, "block header gives a length past the block size limit")));
  auto body = c.data_file()->read_at(offset + kBlockHeaderSize, length);
  if (!body.ok())
    return err(from_chunk(op, w, sc, c, ChunkError::data_file_io_error(op, "failed to read a block", std::move(body).error())));
  // A short body is an error, unlike a short header, which read_header reports as no record.
  if (body->size() != length)
    return err(from_chunk(op, w, sc, c, ChunkError::leaf_error(op, "block data is shorter than its header says")));
  return std::move(body).value();
}

}  // namespace

// Searches from the newest superchunk and chunk to the oldest and stops at the first record whose
// stored key matches, so the latest version of a key wins. Parts that cannot be loaded do not end
// the search, but a failed header read does. `found` and `unreadable` can both be set; callers
// look at `found` first.
Result<BlockLookup, ReridError> DB::lookup_in_writer(writer::Writer& w, const Key32& key) {
  const char* op = "read block";
  BlockLookup out;
  // A part that fails to load is remembered (the newest one) and passed over: the key may still
  // be found readable in another part.
  auto note = [&](const char* kind, const util::path& p, auto error) {
    if (!out.unreadable) out.unreadable = UnreadablePart{kind, p, util::SharedError::of(std::move(error)), {}};
  };
  auto gone = [&](const util::path& p) {
    auto st = options_->files().stat(p);
    return !st.ok() && st.error().is_not_found();
  };
  // A chunk directory that vanished (removed by the writer's owner) is dropped from the list and
  // the search goes on; a chunk that fails to load otherwise is noted.
  auto raise = [&](SuperChunk& sc, Chunk& c, LoadLevel level) -> bool {
    if (c.load_level() >= level) return true;
    auto r = c.move_load_level(level);
    if (r.ok()) return true;
    if (ChunkError::is_not_found(r.error()) && gone(c.dir_path())) {
      RERID_LOG(log::Level::warn, kLogTarget,
                "Chunk " + util::quote_path(c.dir_path()) + " vanished; it is no longer searched");
      sc.drop_chunk(&c);
      return false;
    }
    note("chunk", c.dir_path(), std::move(r).error());
    return false;
  };
  auto& list = w.superchunks();
  for (auto sit = list.rbegin(); sit != list.rend(); ++sit) {
    SuperChunk& sc = **sit;
    if (auto r = sc.move_load_level(LoadLevel::Full); !r.ok()) {
      // A superchunk that is gone from disk is passed over without a note and stays in the list.
      if (!(SuperChunkError::is_not_found(r.error()) && gone(sc.path())))
        note("superchunk", sc.path(), std::move(r).error());
      continue;
    }
    auto& chunks = sc.chunks();
    // Counts down by index because raise may drop the current chunk: that shifts only the chunks
    // after it, which were already visited, whereas an iterator could become invalid. Testing
    // before the decrement also ends the loop correctly for an empty list, as `i` is unsigned.
    for (size_t i = chunks.size(); i-- > 0;) {
      Chunk& c = *chunks[i];
      // Loads in two steps so that a chunk ruled out by its pindex never has to be raised to Full.
      // Without a pindex nothing can be ruled out and the chunk is searched.
      if (!raise(sc, c, LoadLevel::Index)) continue;
      if (c.pindex() && !index_kinds::pindex_may_contain(*c.pindex(), key)) continue;
      if (!raise(sc, c, LoadLevel::Full)) continue;
      // Entries of a sealed chunk were sorted when it was sealed; entries read from a file are
      // searched in order only when they are found sorted.
      const bool sorted = index_kinds::kindex_is_sorted(*c.kindex());
      auto candidates = index_kinds::kindex_candidates(*c.kindex(), key, sorted);
      // With candidates at 0 and 5000, the record at 5000 is tried first.
      std::sort(candidates.begin(), candidates.end(), std::greater<>());  // a later record supersedes
      for (uint32_t offset : candidates) {
        auto head = read_header(op, w, sc, c, offset);
        if (!head.ok()) return err(std::move(head).error());
        // The key in the data file decides, not the index. A candidate with another key or a
        // cut-off header is skipped and the next older one tried.
        if (!head->has_value() || (*head)->key != key) continue;
        out.found = BlockLocation{&w, &sc, &c, offset, (*head)->length, (*head)->format, sorted};
        return out;
      }
    }
    // Chunks that are not in the list because they could not be read count only if they may hold
    // this key, and only when no unreadable part was noted before.
    for (const auto& part : sc.unreadable_chunks())
      if (!out.unreadable && part.may_hold(key)) out.unreadable = part;
  }
  // No key test is made for a whole unreadable superchunk, so it is reported last, whatever the
  // key.
  if (!out.unreadable && !w.unreadable_superchunks().empty()) out.unreadable = w.unreadable_superchunks().front();
  return out;
}

Result<BlockLookup, ReridError> DB::lookup_own_block(const Key32& key) {
  if (!own_writer_) return BlockLookup{};
  return lookup_in_writer(*own_writer_, key);
}

// A found block is returned even if some part was unreadable. If nothing was found, an unreadable
// part turns the answer into an error, because the key might be in it; an empty result means that
// the whole search was possible.
Result<std::optional<BlockLocation>, ReridError> DB::locate_own_block(const Key32& key) {
  auto l = lookup_own_block(key);
  if (!l.ok()) return err(std::move(l).error());
  if (!l->found && l->unreadable) return err(block_in_unreadable_part(*l->unreadable));
  return l->found;
}

// `offset` must be the start of a record, since the bytes there are taken as a header. An empty
// result means that fewer bytes than a header are left, as at the end of the data.
Result<std::optional<BlockRecord>, ReridError> DB::read_record_at(SuperChunk& sc, Chunk& c, uint32_t offset) {
  const char* op = "read record";
  if (!own_writer_) return err(ReridError::read_only_error(op));
  writer::Writer& w = *own_writer_;
  if (auto r = c.move_load_level(LoadLevel::Full); !r.ok()) return err(from_chunk(op, w, sc, c, std::move(r).error()));
  auto head = read_header(op, w, sc, c, offset);
  if (!head.ok()) return err(std::move(head).error());
  if (!head->has_value()) return std::optional<BlockRecord>();
  auto body = read_body(op, w, sc, c, offset, (*head)->length);
  if (!body.ok()) return err(std::move(body).error());
  return std::optional<BlockRecord>(BlockRecord{(*head)->key, StoredBlock{(*head)->format, std::move(body).value()}});
}

// Seals the last chunk only if it has entries, so an empty chunk stays open for appends. Both
// raises come first because they may seal by themselves, which is checked again after each. Each
// successful path past the raises ends in flush.
Result<void, ReridError> DB::seal_current_chunk() {
  const char* op = "seal current chunk";
  if (!own_writer_) return {};
  auto& list = own_writer_->superchunks();
  if (list.empty() || list.back()->sealed()) return {};
  SuperChunk& sc = *list.back();
  if (auto r = sc.move_load_level(LoadLevel::Full); !r.ok()) return err(from_superchunk(op, *own_writer_, sc, std::move(r).error()));
  if (sc.sealed() || sc.chunks().empty() || sc.chunks().back()->sealed()) return flush();
  Chunk& c = *sc.chunks().back();
  if (auto r = c.move_load_level(LoadLevel::Full); !r.ok()) return err(from_chunk(op, *own_writer_, sc, c, std::move(r).error()));
  if (!c.sealed() && capacity_entries(*c.kindex()) > 0) {
    if (auto r = c.seal(); !r.ok()) {
      // Cleared after a failed seal as well, so the next append reads the chunk's size and entry
      // count again.
      append_chunk_.clear();
      return err(from_chunk(op, *own_writer_, sc, c, std::move(r).error()));
    }
    append_chunk_.clear();
  }
  return flush();
}

Result<std::optional<std::vector<uint8_t>>, ReridError> DB::read_block(const Key32& key) {
  auto r = read_stored_block(key);
  if (!r.ok()) return err(std::move(r).error());
  if (!r->has_value()) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move((*r)->bytes));
}

// Searches the own writer first, then the others in list order. The first block found or the first
// hard error ends the search; an unreadable part is only remembered, since a later writer may
// still have the key. It becomes an error once all writers were searched in vain.
Result<std::optional<StoredBlock>, ReridError> DB::read_stored_block(const Key32& key) {
  std::optional<UnreadablePart> unreadable;
  auto search = [&](writer::Writer& w) -> Result<std::optional<StoredBlock>, ReridError> {
    auto l = lookup_in_writer(w, key);
    if (!l.ok()) return err(std::move(l).error());
    if (!l->found) {
      if (!unreadable) unreadable = std::move(l->unreadable);
      return std::optional<StoredBlock>();
    }
    const BlockLocation& at = *l->found;
    auto body = read_body("read block", w, *at.superchunk, *at.chunk, at.offset, at.length);
    if (!body.ok()) return err(std::move(body).error());
    return std::optional<StoredBlock>(StoredBlock{at.format, std::move(body).value()});
  };
  if (own_writer_) {
    auto r = search(*own_writer_);
    if (!r.ok() || r->has_value()) return r;
  }
  for (auto& w : other_writers_) {
    auto r = search(*w);
    if (!r.ok() || r->has_value()) return r;
  }
  // A writer that could not be opened at all is named only when no unreadable part was noted
  // inside the searched ones.
  if (!unreadable && !unreadable_writers_.empty()) unreadable = unreadable_writers_.front();
  if (unreadable) return err(block_in_unreadable_part(*unreadable));
  return std::optional<StoredBlock>();
}

}  // namespace rerid::db
