/*
 * Manages one superchunk: its metadata, its presence index and the list of chunks in its
 * directory. Raising to Full loads the index and runs rescan_chunks, which matches the list to the
 * disk and reports whether the superchunk is full and should be sealed; lowering flushes and
 * closes the chunks. flush, seal and create_chunk rely on the order the scan sets up, with
 * unsealed chunks at the back of chunks_. modified_ marks unsaved index or metadata changes, and
 * seal_save_pending_ marks a seal that is set in memory but not yet written. Closed is final.
 */
#include "db/superchunk.h"

#include <algorithm>

#include "db/level_files.h"
#include "db/store_create.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "records/index_files.h"
#include "util/error_chain.h"
#include "util/file_set_io.h"

namespace rerid::db::superchunk {
namespace {

using chunk::Chunk;
using chunk::ChunkError;
using util::SyncPolicy;

SuperChunkError nested(std::string op, std::string reason, SuperChunkError inner) {
  return SuperChunkError::nested_error(std::move(op), std::move(reason), std::move(inner));
}

void warn(const std::string& message) { RERID_LOG(log::Level::warn, kLogTarget, message); }

std::string deleted_text(std::string_view step, const util::path& dir, const std::string& chunk,
                         const ChunkError& e) {
  return "during superchunk(" + util::display_path(dir) + ")::" + std::string(step) + " detected that chunk " + chunk +
         " is deleted. Error: " + chunk::render_chunk_error(e);
}

}  // namespace

util::path file_path(const util::path& dir, std::string_view name) { return dir / (std::string(name) + ".rerid"); }

// Accepts one leading '+' and then digits only: "+7" and "007" both give 7, while "", "+", "7a"
// and "4294967296" give nothing. The range test after each digit also keeps the 64-bit accumulator
// from wrapping on long names.
std::optional<uint32_t> parse_dir_number(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// "12" gives 13 and a name that is not a number gives 1. 4294967295 wraps to 0, which has no
// effect in the caller's std::max.
uint32_t next_number_candidate(std::string_view name) {
  auto n = parse_dir_number(name);
  return n ? static_cast<uint32_t>(*n + 1u) : 1u;
}

// Numbers come first, by value, and other names follow by text. Equal values fall back to text,
// which gives the set's arbitrary order a fixed result: "tmp", "10", "9", "+9" become "+9", "9",
// "10", "tmp".
void sort_scan_names(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto na = parse_dir_number(a), nb = parse_dir_number(b);
    if (na && nb) return *na != *nb ? *na < *nb : a < b;
    if (na || nb) return na.has_value();
    return a < b;
  });
}

// Leaves the name and the parent path empty; the caller fills them in before opening, as
// rescan_chunks does.
ChunkOpenArgs ChunkOpenArgs::default_with_context(SharedOptions options, async_file::SharedRuntime runtime) {
  return {SuperChunkConfig::default_config().chunk, {}, {}, std::move(options), std::move(runtime)};
}

std::string render_superchunk_error(const SuperChunkError& e) { return util::render_error_chain(e, true); }

// Members are initialised in the order the class declares them, not the order written here.
// config_file_set_ reads the parameters and so must come before parent_path_ and name_ take them;
// pindex_file_set_ reads those two members and must come after. Both use `options` before it is
// moved away.
SuperChunk::SuperChunk(util::path parent_path, std::string name, SuperChunkMetaData metadata, SharedOptions options,
                       async_file::SharedRuntime runtime, bool owned)
    : metadata_(std::move(metadata)),
      config_file_set_(util::ResilientFileSet::create(file_path(parent_path / name, "dbconfig"), kConfigCopies,
                                                      options->files())),
      parent_path_(std::move(parent_path)),
      name_(std::move(name)),
      pindex_file_set_(util::ResilientFileSet::create(file_path(parent_path_ / name_, "p_index"), kPIndexCopies,
                                                      options->files())),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      owned_(owned) {}

// Reads the metadata alone, so a superchunk with unreadable metadata yields no object. The index
// and the chunks wait for raise_load_level.
Result<std::unique_ptr<SuperChunk>, SuperChunkError> SuperChunk::open_existing(util::path parent_path,
                                                                               std::string name,
                                                                               SharedOptions options,
                                                                               async_file::SharedRuntime runtime,
                                                                               bool owned) {
  auto m = load_metadata(parent_path / name, *options);
  if (!m.ok()) return err(nested("open an existing superchunk", "failed to load metadata", std::move(m).error()));
  return std::unique_ptr<SuperChunk>(new SuperChunk(std::move(parent_path), std::move(name), std::move(m).value(),
                                                    std::move(options), std::move(runtime), owned));
}

Result<SuperChunkMetaData, SuperChunkError> SuperChunk::load_metadata(const util::path& dir,
                                                                      const DBOptions& options) {
  return load_metadata_set<SuperChunkError, SuperChunkMetaData>(kConfigCopies, file_path(dir, "dbconfig"), options,
                                                                "load metadata file",
                                                                "failed to read config from resilient file set");
}

Result<void, SuperChunkError> SuperChunk::load_pindex() {
  return load_pindex_set<SuperChunkError>(pindex_, pindex_file_set_, *options_);
}

Result<void, SuperChunkError> SuperChunk::save_config() {
  return save_metadata_set<SuperChunkError>(metadata_, kConfigCopies, config_file_set_.nominal_path(),
                                            SyncPolicy::SyncLast, *options_, "save config",
                                            "failed to write config to resilient file set");
}

// Without a loaded index there is nothing valid to write, so this fails and leaves the files on
// disk as they are.
Result<void, SuperChunkError> SuperChunk::save_pindex() {
  if (!pindex_) return err(SuperChunkError::leaf_error("save pindex", "no pindex is loaded"));
  return save_pindex_set<SuperChunkError>(*pindex_, pindex_file_set_, *options_, "failed to serialize pindex");
}

// A destructor cannot return an error, so the helper gets a log target and a message prefix
// instead.
SuperChunk::~SuperChunk() {
  close_in_destructor<SuperChunkError>(*this, kLogTarget, "Failed to close rerid superchunk: ");
}

// Staying at the same level succeeds here, whereas raise_load_level and lower_load_level both
// reject it.
Result<void, SuperChunkError> SuperChunk::move_load_level(LoadLevel target) {
  if (target == load_level_) return {};
  return target > load_level_ ? raise_load_level(target) : lower_load_level(target);
}

Result<void, SuperChunkError> SuperChunk::raise_load_level(LoadLevel target) {
  const char* op = "raise load level";
  if (target <= load_level_)
    return err(SuperChunkError::leaf_error(op, "attempting to raise load level to a level lower than our current level"));
  // Nothing reopens a closed superchunk; a new object has to be made through open_existing.
  if (load_level_ == LoadLevel::Closed)
    return err(SuperChunkError::leaf_error(
        op, std::string("superchunk cannot transition to ") + load_level_name(target) + " when already closed"));
  // An index already in memory is kept, since it may hold additions that are not saved yet.
  if (target >= LoadLevel::Index && !pindex_) {
    if (auto r = load_pindex(); !r.ok()) return err(nested(op, "loading pindex failed", std::move(r).error()));
  }
  if (target <= LoadLevel::Index) {
    load_level_ = target;
    return {};
  }
  auto full = rescan_chunks();
  if (!full.ok()) return err(nested(op, "rescan failed", std::move(full).error()));
  // Set before sealing: seal would otherwise try to raise the level again, and its flush needs
  // Full for modified data. If the seal fails, the superchunk is still at Full.
  load_level_ = LoadLevel::Full;
  if (*full) {
    if (auto r = seal(); !r.ok()) return err(nested(op, "failed to seal superchunk during chunks rescan", std::move(r).error()));
  }
  return {};
}

// Used for a chunk that failed to open. The validator lets read_level_set judge a copy by whether
// it deserializes, and the chosen bytes are then decoded again because the validator returns only
// a bool. Any failure gives an empty result, so the caller can still record the chunk.
std::optional<PIndex> SuperChunk::readable_chunk_pindex(const std::string& name) const {
  auto bytes = read_level_set(chunk::kPIndexCopies, chunk::file_path(path(), name, "p_index"), *options_,
                              [](std::span<const uint8_t> b) { return pindex::deserialize(b).ok(); });
  if (!bytes.ok()) return std::nullopt;
  auto index = pindex::deserialize(*bytes);
  if (!index.ok()) return std::nullopt;
  return std::move(index).value();
}

// Decides what a missing chunk directory means. Without unflushed blocks nothing is lost, so it
// warns and returns nothing; otherwise it returns an error for the caller to pass on.
// `was_modified` has to be read before the operation that failed, because that operation may
// change the flag.
std::optional<SuperChunkError> SuperChunk::chunk_vanished(std::string_view step, const Chunk& c, bool was_modified,
                                                          const ChunkError& error) {
  const util::path dir = path();
  if (!was_modified) {
    warn(deleted_text(step, dir, c.dir_name(), error));
    return std::nullopt;
  }
  RERID_LOG(log::Level::error, kLogTarget,
            "Chunk " + util::quote_path(dir / c.dir_name()) + " vanished with unflushed blocks; they are lost");
  return SuperChunkError::general_chunk_error(std::string(step), dir / c.dir_name(),
                                              "chunk directory vanished while it held unflushed data",
                                              ChunkError::does_not_exist());
}

Result<void, SuperChunkError> SuperChunk::lower_load_level(LoadLevel target) {
  const char* op = "lower load level";
  if (target >= load_level_)
    return err(SuperChunkError::leaf_error(op, "attempted to lower load level to a level that is higher than our current level"));
  // Has to run while the level is still Full, since flushing modified data below Full is refused.
  // If it fails, the level stays as it was.
  if (auto r = flush(); !r.ok()) return err(nested(op, "failed to flush before lowering below index level", std::move(r).error()));
  std::optional<SuperChunkError> pending;
  // The list is emptied first, so chunks_ holds none of these chunks whatever happens while they
  // are closed.
  auto chunks = std::move(chunks_);
  chunks_.clear();
  for (auto& c : chunks) {
    const bool was_modified = c->modified();
    auto r = c->move_load_level(LoadLevel::Closed);
    if (r.ok()) continue;
    ChunkError e = ChunkError::nested_error("close", "failed moving load level to closed", std::move(r).error());
    if (ChunkError::is_not_found(e)) {
      if (auto lost = chunk_vanished("lower_load_level", *c, was_modified, e)) pending = std::move(*lost);
      continue;
    }
    // The loop goes on, so one failing chunk does not keep the others open. If several fail, the
    // last error is the one reported.
    pending = SuperChunkError::general_chunk_error(op, path(), "failed to close chunk before lowering below index level",
                                                   std::move(e));
  }
  chunks.clear();
  unreadable_chunks_.clear();
  // Going from Full to Index drops the chunks but keeps the presence index; Open and Closed give
  // up both.
  if (target < LoadLevel::Index) pindex_.reset();
  load_level_ = target;
  // By now the level has been lowered, so an error from this point reports trouble in closing and
  // not an unchanged state.
  if (pending) return err(std::move(*pending));
  return {};
}

Result<void, SuperChunkError> SuperChunk::flush() {
  // modified_ alone decides whether anything is written: a change marked only in the last chunk is
  // not flushed by this call.
  if (!modified_) return {};
  if (auto e = modified_outside_full<SuperChunkError>(load_level_)) return err(std::move(*e));
  // Flushing the last chunk is enough because the scan puts unsealed chunks at the back and, in an
  // owned superchunk, leaves at most one.
  if (!chunks_.empty()) {
    Chunk& last = *chunks_.back();
    const bool was_modified = last.modified();
    if (auto r = last.flush(); !r.ok()) {
      if (!ChunkError::is_not_found(r.error()))
        return err(SuperChunkError::general_chunk_error("flush", util::path(last.dir_name()), "failed flushing chunk",
                                                        std::move(r).error()));
      auto lost = chunk_vanished("flush", last, was_modified, r.error());
      chunks_.pop_back();
      // A lost chunk ends the flush with modified_ still set, so the next call saves the index and
      // the configuration without it.
      if (lost) return err(std::move(*lost));
    }
  }
  // The chunk goes first, then the index, then the configuration, and modified_ is cleared after
  // all three. A failure on the way makes the next flush repeat the sequence.
  if (auto r = save_pindex(); !r.ok()) return err(nested("flush", "failed saving pindex", std::move(r).error()));
  if (auto r = save_config(); !r.ok()) return err(nested("flush", "failed to save config", std::move(r).error()));
  modified_ = false;
  return {};
}

Result<void, SuperChunkError> SuperChunk::seal() {
  // A superchunk sealed in memory whose configuration did not reach the disk passes this test, so
  // calling seal again retries the save.
  if (sealed() && !seal_save_pending_) return {};
  if (load_level_ < LoadLevel::Full) {
    if (auto r = move_load_level(LoadLevel::Full); !r.ok())
      return err(nested("seal", "failed to ensure we're at the open level", std::move(r).error()));
    // The raise may have sealed the superchunk already (its scan found it full).
    if (sealed() && !seal_save_pending_) return {};
  }
  if (auto r = flush(); !r.ok()) return err(nested("seal", "flush failed", std::move(r).error()));
  // The last chunk is sealed before the superchunk, so a sealed configuration is never written
  // while sealing that chunk has failed.
  if (!chunks_.empty()) {
    Chunk& last = *chunks_.back();
    const bool was_modified = last.modified();
    if (auto r = last.seal(); !r.ok()) {
      if (!ChunkError::is_not_found(r.error()))
        return err(SuperChunkError::general_chunk_error("seal", util::path(last.dir_name()),
                                                        "failed to seal unsealed chunk", std::move(r).error()));
      auto lost = chunk_vanished("seal", last, was_modified, r.error());
      chunks_.pop_back();
      if (lost) return err(std::move(*lost));
    }
  }
  metadata_.state.sealed = true;
  // Raised before the save and cleared after it. If save_config fails, the flag lets seal retry
  // and makes refresh keep the seal when it reloads an older file.
  seal_save_pending_ = true;
  if (auto r = save_config(); !r.ok()) return err(nested("seal", "failed to save config", std::move(r).error()));
  seal_save_pending_ = false;
  return {};
}

Result<void, SuperChunkError> SuperChunk::refresh() {
  // A modified index is not reloaded, because the copy on disk would replace additions that are
  // not saved yet.
  if (load_level_ >= LoadLevel::Index && !modified_ && pindex_file_set_.is_modified()) {
    if (auto r = load_pindex(); !r.ok()) return err(nested("refresh", "loading pindex failed", std::move(r).error()));
  }
  if (load_level_ == LoadLevel::Full) {
    auto full = rescan_chunks();
    if (!full.ok()) return err(nested("refresh", "rescan chunks failed", std::move(full).error()));
    if (*full) {
      if (auto r = seal(); !r.ok()) return err(nested("refresh", "failed to seal superchunk during chunks rescan", std::move(r).error()));
    }
  }
  if (config_file_set_.is_modified()) {
    auto m = load_metadata(path(), *options_);
    if (!m.ok()) return err(nested("refresh", "loading metadata failed", std::move(m).error()));
    // Taken before the reload overwrites it. If the scan raised the counter to 12 and the file
    // still says 9, the larger 12 is kept.
    const uint32_t repaired = metadata_.state.total_chunks_created;
    const bool keep_seal = seal_save_pending_;
    metadata_ = std::move(m).value();
    // A counter the scan repaired and not yet saved stays repaired: the stale value would let a
    // later chunk take an existing number.
    if (modified_) metadata_.state.total_chunks_created = std::max(metadata_.state.total_chunks_created, repaired);
    if (keep_seal) metadata_.state.sealed = true;
    // Reached only after a successful load, so a failed one leaves the change pending for the next
    // refresh.
    config_file_set_.refresh_last_modified();
  }
  return {};
}

// Matches chunks_ to the directory and returns true when this is an owned superchunk with no room
// left. Loaded chunks whose directory still exists keep their objects and addresses. The caller
// does the sealing.
Result<bool, SuperChunkError> SuperChunk::rescan_chunks() {
  const char* op = "rescan chunks";
  const util::path dir = path();
  if (!chunks_.empty() && !chunks_.back()->sealed()) {
    Chunk& last = *chunks_.back();
    if (auto r = last.refresh(); !r.ok()) {
      if (ChunkError::is_not_found(r.error())) {
        warn(deleted_text("rescan_chunks", dir, last.dir_name(), r.error()));
      } else {
        return err(SuperChunkError::general_chunk_error(op, dir / last.dir_name(), "failed to refresh chunk",
                                                        std::move(r).error()));
      }
    }
  }
  auto entries = ops().list_dir(dir);
  if (!entries.ok())
    return err(SuperChunkError::general_io_error(op, "failed to enumerate superchunk directory contents", dir,
                                                 std::move(entries).error()));
  std::unordered_set<std::string> found;
  for (const auto& e : *entries)
    if (e.type == util::FileType::directory) found.insert(e.name);
  std::unordered_set<std::string> known;
  for (const auto& c : chunks_) known.insert(c->dir_name());
  // Chunks whose directory has disappeared leave the list through Chunk::unload. `known` may still
  // name them, which does no harm because they are not in `found`.
  std::erase_if(chunks_, [&](std::unique_ptr<Chunk>& c) {
    if (found.contains(c->dir_name())) return false;
    Chunk::unload(std::move(c));
    return true;
  });
  std::vector<std::string> fresh;
  for (const auto& name : found)
    if (!known.contains(name)) fresh.push_back(name);
  sort_scan_names(fresh);
  unreadable_chunks_.clear();  // a chunk skipped before is tried again below
  for (const auto& name : fresh) {
    // Done before the open, so a directory that cannot be opened still reserves its number and a
    // later chunk does not collide with it.
    next_chunk_number_ = std::max(next_chunk_number_, next_number_candidate(name));
    auto args = ChunkOpenArgs::default_with_context(options_, runtime_);
    args.name = name;
    args.parent_path = dir;
    auto c = Chunk::open_existing(args.name, args.parent_path, std::move(args.options), std::move(args.runtime), owned_);
    if (c.ok()) {
      chunks_.push_back(std::move(c).value());
    } else {
      warn("Failed to open chunk " + util::quote_path(dir / name) + ", skip it. Error: " + c.error().display());
      // A chunk that exists but cannot be read may hold blocks: remember it, so that they are not
      // answered as absent.
      if (!ChunkError::is_not_found(c.error()))
        unreadable_chunks_.push_back(
            {"chunk", dir / name, util::SharedError::of(std::move(c).error()), readable_chunk_pindex(name)});
    }
  }
  // Rebuilds the list with sealed chunks first and keeps the order within each group. From sealed
  // 1, unsealed 2 and a new unsealed 3, the owner seals 2 and ends with 1, 2, 3, where 3 alone
  // takes new blocks.
  std::vector<std::unique_ptr<Chunk>> sealed_chunks, unsealed_chunks;
  for (auto& c : chunks_) (c->sealed() ? sealed_chunks : unsealed_chunks).push_back(std::move(c));
  chunks_.clear();
  if (unsealed_chunks.size() >= 2) {
    warn("Warning!  Multiple unsealed chunks were found on disk");
    // A superchunk that is not owned keeps all its unsealed chunks, since sealing them would write
    // to another writer's files.
    if (owned_) {
      for (size_t i = 0; i + 1 < unsealed_chunks.size(); ++i) {
        if (auto r = unsealed_chunks[i]->seal(); !r.ok()) {
          auto inner = SuperChunkError::general_chunk_error("enforce one unsealed chunk",
                                                            util::path(unsealed_chunks[i]->dir_name()),
                                                            "failed to seal extra unsealed chunks", std::move(r).error());
          // chunks_ was emptied above, so this failure leaves no chunk loaded. The next scan sees
          // every directory as new and opens it again.
          sealed_chunks.clear();
          unsealed_chunks.clear();
          return err(nested(op, "failed to seal multiple unsealed chunks", std::move(inner)));
        }
      }
    }
  }
  for (auto& c : sealed_chunks) chunks_.push_back(std::move(c));
  for (auto& c : unsealed_chunks) chunks_.push_back(std::move(c));
  // What follows repairs the counter and judges fullness for sealing, both of which are left to
  // the owner.
  if (!owned_) return false;
  // next_chunk_number_ - 1 is the highest number in use. With a directory "12" and a stored
  // counter of 9, the counter becomes 12 and modified_ gets it saved at the next flush.
  if (metadata_.state.total_chunks_created < next_chunk_number_ - 1) {
    metadata_.state.total_chunks_created = next_chunk_number_ - 1;
    modified_ = true;
  }
  // In 64 bits: a large configuration must not wrap to a false "full".
  uint64_t capacity = superchunk_room_for_blocks(metadata_.config, metadata_.state, chunks_.size());
  if (!chunks_.empty()) {
    Chunk& last = *chunks_.back();
    auto room = last.available_capacity();
    if (room.ok()) {
      capacity += *room;
    } else if (ChunkError::is_not_found(room.error())) {
      warn(deleted_text("available_capacity", dir, last.dir_name(), room.error()));
      chunks_.pop_back();
      // The room above was computed with this chunk in the count. Once it is dropped, a whole
      // chunk's worth of blocks is available again, not just what it had left.
      capacity += metadata_.config.chunk.maxblocks;
    } else {
      // The chunk's own indexes do not read: that failure belongs to the chunk (its blocks are
      // unreachable, the others are not). Whether the superchunk is full stays open, so nothing
      // is sealed on its account.
      warn("Failed to get the available capacity of chunk " + util::quote_path(dir / last.dir_name()) +
           "; the superchunk is not sealed for it. Error: " + room.error().display());
      return false;
    }
  }
  return capacity == 0;
}

// Appends to `out` and does not clear it. A chunk whose details cannot be read is logged and, if
// the caller passed `unreadable`, reported there; the chunks that did not open in the last scan
// are added at the end.
Result<void, SuperChunkError> SuperChunk::collect_info_for_trimming(std::vector<ChunkTrimInfo>& out,
                                                                    std::vector<UnreadablePart>* unreadable) {
  if (load_level_ < LoadLevel::Full) {
    if (auto r = move_load_level(LoadLevel::Full); !r.ok())
      return err(nested("collect_info_for_trimming", "failed to move load level to full", std::move(r).error()));
  }
  for (auto& c : chunks_) {
    auto info = c->get_info_for_trimming();
    if (!info.ok()) {
      warn("Failed to get chunk info for trimming: " + info.error().display() + ".");
      if (unreadable)
        unreadable->push_back({"chunk", c->dir_path(), util::SharedError::of(std::move(info).error()), {}});
      continue;
    }
    // This is the bare directory name, not a full path.
    info->superchunk_path = name_;
    out.push_back(std::move(info).value());
  }
  if (unreadable) unreadable->insert(unreadable->end(), unreadable_chunks_.begin(), unreadable_chunks_.end());
  return {};
}

// Gives up everything without flushing, which suits a superchunk whose directory is gone. Clearing
// modified_ keeps a later flush from writing, and Closed makes the object unusable for further
// loading.
void SuperChunk::unload_all_chunks() {
  auto chunks = std::move(chunks_);
  chunks_.clear();
  for (auto& c : chunks) Chunk::unload(std::move(c));
  unreadable_chunks_.clear();
  pindex_.reset();
  modified_ = false;
  load_level_ = LoadLevel::Closed;
}

// Finds the chunk by address and ignores one that is not in the list. It is taken out before it is
// unloaded, so the list never holds an empty entry during the unload. The caller's pointer must
// not be used afterwards.
void SuperChunk::drop_chunk(const Chunk* c) {
  auto it = std::find_if(chunks_.begin(), chunks_.end(), [&](const std::unique_ptr<Chunk>& p) { return p.get() == c; });
  if (it == chunks_.end()) return;
  std::unique_ptr<Chunk> taken = std::move(*it);
  chunks_.erase(it);
  Chunk::unload(std::move(taken));
}

// The new chunk goes to the back of the list, where flush and seal look for the unsealed one, so
// the previous last chunk has to be sealed by then. The returned pointer is owned by chunks_ and
// stays valid while the list grows, until the chunk is dropped or unloaded.
Result<Chunk*, SuperChunkError> SuperChunk::create_chunk() {
  const char* op = "create chunk";
  if (!owned_ || options_->read_only) return err(SuperChunkError::leaf_error(op, "the superchunk is not writable"));
  if (load_level_ != LoadLevel::Full) return err(SuperChunkError::leaf_error(op, "the superchunk is not at the Full level"));
  // Computed in 64 bits so that running out shows: a counter of 4294967295 gives 4294967296, which
  // is refused, where 32 bits would wrap to 0. Taking the larger source covers both directories
  // found on disk and numbers recorded for chunks since removed.
  const uint64_t number = std::max<uint64_t>(next_chunk_number_, uint64_t{metadata_.state.total_chunks_created} + 1);
  if (number > 0xFFFFFFFFULL) return err(SuperChunkError::leaf_error(op, "no more chunk numbers"));
  const std::string name = std::to_string(number);
  if (auto r = store_create::create_chunk_dir(path(), name, metadata_.config.chunk, *options_); !r.ok())
    return err(SuperChunkError::general_chunk_error(op, path() / name, "failed to create the chunk directory",
                                                    std::move(r).error()));
  // Advanced before the open, so if the open fails the number is still used up and the next call
  // takes a new one.
  next_chunk_number_ = static_cast<uint32_t>(number) + 1;
  metadata_.state.total_chunks_created = static_cast<uint32_t>(number);
  modified_ = true;
  auto c = Chunk::open_existing(name, path(), options_, runtime_, owned_);
  if (!c.ok()) return err(SuperChunkError::general_chunk_error(op, path() / name, "failed to open the new chunk", std::move(c).error()));
  chunks_.push_back(std::move(c).value());
  return chunks_.back().get();
}

// `first` receives the sealed superchunks and `second` the others, each in the order of the input.
std::pair<SuperChunkList, SuperChunkList> split_by_sealed(SuperChunkList list) {
  std::pair<SuperChunkList, SuperChunkList> out;
  for (auto& s : list) (s->sealed() ? out.first : out.second).push_back(std::move(s));
  return out;
}

// Removes superchunks whose names are not in `found` and returns the paths of those that still had
// unsaved changes, so the caller can report the loss.
std::vector<util::path> retain_found(SuperChunkList& list, const std::unordered_set<std::string>& found) {
  std::vector<util::path> lost;
  std::erase_if(list, [&](std::unique_ptr<SuperChunk>& s) {
    if (found.contains(s->name())) return false;
    bool had_changes = s->modified();
    // The chunks are asked as well, because one can hold unflushed blocks while the superchunk's
    // own flag is clear. This has to come before unload_all_chunks, which discards both.
    for (auto& c : s->chunks()) had_changes = had_changes || c->modified();
    if (had_changes) lost.push_back(s->path());
    s->unload_all_chunks();
    return true;
  });
  return lost;
}

}  // namespace rerid::db::superchunk
