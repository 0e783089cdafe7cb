/*
 * Moves one on-disk chunk between load levels and keeps its indexes, seal flag and data file
 * consistent. Callers go through move_load_level, which passes to raise to load the presence
 * index, then the key index and data file, or to lower, which flushes before it drops them.
 * Sealing builds on the same steps: compact, flush, save the flag, fall to Open. The modified_
 * flag ties these paths together, since it decides whether a flush writes and whether refresh may
 * reload. Failures come back as Result values, mostly wrapped with the name of the outer step.
 */
#include "db/chunk.h"

#include <utility>

#include "db/level_files.h"
#include "primitives/debug_text.h"
#include "records/index_files.h"
#include "records/kindex_len.h"
#include "records/kindex_ops.h"
#include "util/error_chain.h"
#include "util/file_set_io.h"

namespace rerid::db {

uint64_t windows_file_time(util::FileTime unix_nanos) {
  // The constant is the span from 1601 to 1970 in 100-ns ticks, so a file time of 0 gives
  // 116444736000000000 and one second (1000000000 ns) gives 116444736010000000. The division drops
  // any remainder below 100 ns.
  constexpr int64_t kEpochDifferenceTicks = 11644473600LL * 10000000LL;
  return static_cast<uint64_t>(unix_nanos / 100 + kEpochDifferenceTicks);
}

}  // namespace rerid::db

namespace rerid::db::chunk {
namespace {

using util::SyncPolicy;

ChunkError nested(std::string op, std::string reason, ChunkError inner) {
  return ChunkError::nested_error(std::move(op), std::move(reason), std::move(inner));
}

std::string reopen_debug(const Result<void, async_file::AsyncWriterError>& r) {
  return r.ok() ? std::string("Ok(())") : "Err(" + r.error().debug() + ")";
}

}  // namespace

util::path file_path(const util::path& superchunk_dir, std::string_view dir_name, std::string_view file_name) {
  return superchunk_dir / util::path(std::string(dir_name)) / (std::string(file_name) + ".rerid");
}

ChunkError leaf_error(std::string operation, std::string reason) {
  return ChunkError::leaf_error(std::move(operation), std::move(reason));
}

std::string render_chunk_error(const ChunkError& error) { return util::render_error_chain(error, true); }

// Members are initialized in the order the class declares them, and the arguments depend on it:
// kindex_file_set_ reads the dir_name parameter before dir_name_ takes it over, while later
// members read dir_name_. The same holds for superchunk_dir and options. Moving a field in the
// class could make one of these read a moved-from value.
Chunk::Chunk(std::string dir_name, util::path superchunk_dir, ChunkMetaData metadata, SharedOptions options,
             async_file::SharedRuntime runtime, bool owned)
    : kindex_file_set_(util::ResilientFileSet::create(file_path(superchunk_dir, dir_name, "k_index"), kKIndexCopies,
                                                      options->files())),
      dir_name_(std::move(dir_name)),
      metadata_(std::move(metadata)),
      config_file_set_(util::ResilientFileSet::create(file_path(superchunk_dir, dir_name_, "dbconfig"), kConfigCopies,
                                                      options->files())),
      superchunk_dir_(std::move(superchunk_dir)),
      pindex_file_set_(util::ResilientFileSet::create(file_path(superchunk_dir_, dir_name_, "p_index"), kPIndexCopies,
                                                      options->files())),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      owned_(owned) {}

Result<std::unique_ptr<Chunk>, ChunkError> Chunk::open_existing(std::string dir_name, util::path superchunk_dir,
                                                                SharedOptions options,
                                                                async_file::SharedRuntime runtime, bool owned) {
  // Metadata is read before the object is built, so a failure here leaves no chunk to close. It
  // also has to precede the moves below, which empty dir_name, superchunk_dir and options.
  auto metadata = load_metadata(superchunk_dir, dir_name, *options);
  if (!metadata.ok())
    return err(nested("open an existing chunk", "failed to load metadata", std::move(metadata).error()));
  // The constructor is private, so std::make_unique cannot reach it and plain new is used.
  return std::unique_ptr<Chunk>(new Chunk(std::move(dir_name), std::move(superchunk_dir), std::move(metadata).value(),
                                          std::move(options), std::move(runtime), owned));
}

Chunk::~Chunk() { close_in_destructor<ChunkError>(*this, kLogTarget, "Failed to close rerid chunk: "); }

// Static because open_existing needs the metadata before a Chunk exists; refresh uses it again for
// later re-reads.
Result<ChunkMetaData, ChunkError> Chunk::load_metadata(const util::path& superchunk_dir, std::string_view dir_name,
                                                       const DBOptions& options) {
  return load_metadata_set<ChunkError, ChunkMetaData>(kConfigCopies, file_path(superchunk_dir, dir_name, "dbconfig"),
                                                      options, "load metadata",
                                                      "failed to read config from resilient file set");
}

Result<void, ChunkError> Chunk::load_pindex() {
  return load_pindex_set<ChunkError>(pindex_, pindex_file_set_, *options_);
}

// Replaces kindex_ only after reading and decoding have both succeeded, so a failed load leaves
// the index in memory as it was.
Result<void, ChunkError> Chunk::load_kindex() {
  auto read = read_decoded_level_set<KIndexContainer>(
      kindex_file_set_.copies(), kindex_file_set_.nominal_path(), *options_,
      [](std::span<const uint8_t> b) { return kindex::deserialize_versioned(b); });
  if (!read.ok())
    return err(file_set_error<ChunkError>("load kindex", "failed to load kindex from resilient file set",
                                          std::move(read).error()));
  // Without a decoded value the raw bytes are decoded here, which lets a decoding failure surface
  // as a key index error instead of a file set error.
  if (!read->value) {
    auto decoded = kindex::deserialize_versioned(read->bytes);
    if (!decoded.ok())
      return err(ChunkError::general_kindex_error("load kindex", "failed to deserialize kindex",
                                                  std::move(decoded).error()));
    read->value = std::move(decoded).value();
  }
  KIndexContainer& index = *read->value;
  // The in-memory form follows the seal state, whatever form was on disk: Compact for a sealed
  // chunk, Full for one that may still grow. Only the variant's alternative 1 is converted; others
  // are kept as read.
  if (auto* formats = std::get_if<1>(&index.index)) {
    if (sealed()) {
      to_compact(*formats);
    } else {
      to_full(*formats);
    }
  }
  kindex_ = std::move(index);
  // Resets the baseline that refresh compares against through is_modified, so this load is not
  // taken for an outside change.
  kindex_file_set_.refresh_last_modified();
  return {};
}

// Does nothing when the presence index is already loaded, and leaves load_level_ alone; raise sets
// the level once its steps have succeeded.
Result<void, ChunkError> Chunk::load_to_index_level() {
  if (pindex_) return {};
  if (auto r = load_pindex(); !r.ok()) return err(nested("load to index level", "failed to load pindex", std::move(r).error()));
  return {};
}

Result<void, ChunkError> Chunk::move_load_level(LoadLevel target) {
  if (target == load_level_) return {};
  if (target > load_level_) return raise(target);
  return lower(target);
}

Result<void, ChunkError> Chunk::raise(LoadLevel target) {
  // A closed chunk cannot be raised again, so using the directory once more takes a new Chunk.
  if (load_level_ == LoadLevel::Closed)
    return err(leaf_error("raise load level",
                          std::string("chunk cannot transition to ") + load_level_name(target) + " when closed"));
  if (auto r = load_to_index_level(); !r.ok())
    return err(nested("raise load level", "failed to load to the index level", std::move(r).error()));
  if (target == LoadLevel::Index) {
    load_level_ = LoadLevel::Index;
    return {};
  }
  // On failure load_level_ is not advanced, though indexes loaded so far may stay in memory; a
  // retry finds them and skips those reads.
  if (auto r = load_to_full_level(); !r.ok())
    return err(nested("raise load level", "failed to load to the full level", std::move(r).error()));
  load_level_ = LoadLevel::Full;
  return {};
}

Result<void, ChunkError> Chunk::load_to_full_level() {
  if (auto r = load_to_index_level(); !r.ok()) return r;
  if (!kindex_) {
    if (auto r = load_kindex(); !r.ok()) return err(nested("load to full level", "failed to load kindex", std::move(r).error()));
  }
  // The open writer is kept, so the size check below runs only when the data file is about to be
  // opened.
  if (data_file_) return {};
  const util::path data_path = file_path(superchunk_dir_, dir_name_, "blockdata");
  // A failing stat, as for a chunk that has no data file yet, skips the size check and leaves
  // open_data_file to create the file or report the error.
  if (ops().stat(data_path).ok()) {
    auto st = ops().stat(data_path);
    if (!st.ok())
      return err(ChunkError::general_io_error("load to full level", "failed to get existing blockdata file size.",
                                              data_path, std::move(st).error()));
    // The comparison is strict: with a threshold of 1000, a file of 1000 bytes stays open for
    // appending and one of 1001 is sealed. Sealing comes before the file is opened, so
    // open_data_file already sees the sealed state and opens it for reading.
    if (st->size > options_->chunk_seal_threshold && writable() && !sealed()) {
      if (auto r = seal(); !r.ok())
        return err(nested("load to full level",
                          "failed to seal the chunk once its size exceeds the threshold while opening.",
                          std::move(r).error()));
      // Sealing moved the chunk to Open; raised from Index that dropped both indexes, which Full
      // needs back (now in the sealed, Compact form).
      if (auto r = load_to_index_level(); !r.ok()) return r;
      if (!kindex_) {
        if (auto r = load_kindex(); !r.ok())
          return err(nested("load to full level", "failed to load kindex", std::move(r).error()));
      }
    }
  }
  return open_data_file();
}

Result<void, ChunkError> Chunk::open_data_file() {
  const util::path data_path = file_path(superchunk_dir_, dir_name_, "blockdata");
  bool read_only = true;
  // A placeholder, since Result needs a value or an error from the start; both branches below
  // overwrite it.
  Result<int, util::IoError> fd = err(util::IoError::from_errno(EBADF));
  if (sealed()) {
    fd = ops().open(data_path, util::OpenMode::read, {});
    // A sealed chunk normally opens its data file for reading only. If the file is missing and
    // this chunk is writable, it is created instead, and the writer is then told it is not
    // read-only. Other open errors are reported.
    if (!fd.ok() && fd.error().is_not_found() && writable()) {
      read_only = false;
      fd = ops().open(data_path, util::OpenMode::read_write_create, {});
    }
    if (!fd.ok())
      return err(ChunkError::general_io_error("load to full level",
                                              "failed to open the data file (read only) in a sealed chunk", data_path,
                                              std::move(fd).error()));
  } else {
    read_only = !writable();
    fd = ops().open(data_path, read_only ? util::OpenMode::read : util::OpenMode::read_write_create,
                    options_->blockdata_open_flags());
    if (!fd.ok())
      return err(ChunkError::general_io_error(
          "load to full level",
          std::string("failed to open or create the data file (read_only: ") + (read_only ? "true" : "false") +
              ") in an unsealed chunk",
          data_path, std::move(fd).error()));
  }
  auto config = async_file::AsyncWriterConfig::create(runtime_);
  config.write_limit = options_->async_writer_limit;
  auto writer = async_file::AsyncWriter::create(config, *fd, data_path, options_, read_only);
  // When no writer could be made, the descriptor still belongs to this function and must be closed
  // here or it would leak. The close result is ignored so that the caller gets the original error.
  if (!writer.ok()) {
    (void)ops().close(*fd);
    return err(ChunkError::data_file_io_error("load to full level", "failed to initialize an async data file",
                                              std::move(writer).error()));
  }
  data_file_ = std::move(writer).value();
  return {};
}

Result<void, ChunkError> Chunk::lower(LoadLevel target) {
  // Flushing must come first, while the level is still Full and the indexes and data file are
  // present. If it fails, lower stops before dropping anything itself.
  if (auto r = flush(); !r.ok()) return err(nested("lower load level", "flush failed", std::move(r).error()));
  std::optional<ChunkError> close_failure;
  // Moving the pointer out leaves data_file_ null whether or not the close succeeds. A close error
  // is held back so that the indexes are still dropped and the level still set; the caller gets
  // the error, but the chunk is already at the target level.
  if (auto writer = std::move(data_file_)) {
    if (auto r = writer->close(); !r.ok())
      close_failure.emplace(ChunkError::data_file_io_error("lower load level", "failed to close block data file",
                                                           std::move(r).error()));
  }
  kindex_.reset();
  // Going from Full to Index drops the key index and keeps the presence index; going to Open or
  // Closed drops both.
  if (target < LoadLevel::Index) pindex_.reset();
  load_level_ = target;
  if (close_failure) return err(std::move(*close_failure));
  return {};
}

Result<void, ChunkError> Chunk::save_config() {
  return save_metadata_set<ChunkError>(metadata_, kConfigCopies, config_file_set_.nominal_path(), SyncPolicy::SyncLast,
                                       *options_, "save config", "Failed to write config to resilient file set");
}

Result<void, ChunkError> Chunk::seal() {
  // A chunk that is sealed and saved skips to the final move to Open. The pending flag lets a
  // chunk whose earlier save failed come through here again, although sealed() is already true.
  if (!sealed() || seal_save_pending_) {
    if (load_level_ == LoadLevel::Closed) {
      if (auto r = move_load_level(LoadLevel::Open); !r.ok())
        return err(nested("seal", "failed to load to at least the open level", std::move(r).error()));
    }
    // Compacting before the flush means that a modified index is written in its compact form. For
    // an unmodified one the flush writes nothing, and load_kindex compacts it again on the next
    // load.
    if (kindex_) {
      if (auto* formats = std::get_if<1>(&kindex_->index)) to_compact(*formats);
    }
    if (auto r = flush(); !r.ok()) return err(nested("seal", "flush failed", std::move(r).error()));
    // The flag is set only after the flush, so a failed flush leaves the chunk unsealed. Pending
    // is set before the save and cleared after it, so it stays true exactly when the save fails.
    metadata_.state.sealed = true;
    seal_save_pending_ = true;
    if (auto r = save_config(); !r.ok()) return err(nested("seal", "failed to save config", std::move(r).error()));
    seal_save_pending_ = false;
  }
  if (auto r = move_load_level(LoadLevel::Open); !r.ok())
    return err(nested("seal", "failed to move to the open level", std::move(r).error()));
  return {};
}

// Needs kindex_ to be loaded, as it is dereferenced unchecked; save_pindex needs the same of
// pindex_. Serialization comes first, so a failure there leaves the files on disk untouched.
Result<void, ChunkError> Chunk::save_kindex() {
  auto bytes = kindex::serialize_versioned(*kindex_);
  if (!bytes.ok())
    return err(ChunkError::general_kindex_error("save kindex", "Failed to serialize kindex", std::move(bytes).error()));
  auto w = util::write_resilient_file_set(kKIndexCopies, kindex_file_set_.nominal_path(), *bytes, SyncPolicy::NoSync,
                                          std::nullopt, std::nullopt, options_->retry_settings, ops(),
                                          options_->retry_sleeper());
  if (!w.ok())
    return err(file_set_error<ChunkError>("save kindex", "Failed to write kindex to resilient file set",
                                          std::move(w).error()));
  return {};
}

Result<void, ChunkError> Chunk::save_pindex() {
  return save_pindex_set<ChunkError>(*pindex_, pindex_file_set_, *options_, "Failed to serialize pindex");
}

Result<void, ChunkError> Chunk::flush() {
  if (!modified_) return {};
  if (auto e = modified_outside_full<ChunkError>(load_level_)) return err(std::move(*e));
  // The data goes to disk before the indexes that describe it. In the other order, a crash in
  // between could leave index entries for blocks that were never stored.
  if (data_file_) {
    if (auto r = data_file_->sync_all(); !r.ok()) {
      reopen_after_failed_flush();
      return err(ChunkError::data_file_io_error("flush", "failed syncing data to disk", std::move(r).error()));
    }
  }
  if (auto r = save_kindex(); !r.ok()) return err(nested("flush", "failed saving kindex", std::move(r).error()));
  if (auto r = save_pindex(); !r.ok()) return err(nested("flush", "failed saving pindex", std::move(r).error()));
  // Cleared only after both indexes are written. If the presence index fails after the key index
  // succeeded, the next flush repeats the whole sequence.
  modified_ = false;
  return {};
}

void Chunk::reopen_after_failed_flush() {
  if (!data_file_) return;
  auto reopened = data_file_->reopen_blockdata_file(true);
  // The indexes in memory may describe blocks whose sync failed, so both are replaced by what is
  // on disk. The presence index is tried only if the key index loaded, because either failure
  // forces the drop to Open.
  auto loaded = load_kindex();
  if (loaded.ok()) loaded = load_pindex();
  if (!loaded.ok()) {
    RERID_LOG(log::Level::warn, kLogTarget,
              "Forcing load level to 'Open', because we were unable to re-open blockdata file and indexes");
    data_file_.reset();
    kindex_.reset();
    pindex_.reset();
    // The level is set directly because lower would begin with another flush, the very step that
    // has just failed.
    load_level_ = LoadLevel::Open;
    // The changes are gone with the indexes and the caller gets the flush error: nothing is left
    // to flush, and a later lowering or close must not fail for it.
    modified_ = false;
  }
  RERID_LOG(log::Level::warn, kLogTarget, "Unflushed data was dropped. Reopen file returned: " + reopen_debug(reopened));
}

void Chunk::unload(std::unique_ptr<Chunk> chunk) {
  if (auto writer = std::move(chunk->data_file_)) (void)writer->close();
  chunk->kindex_.reset();
  chunk->pindex_.reset();
  // With the flag cleared and the level set to Closed, the destructor that runs when the parameter
  // goes out of scope has nothing left to flush or close. The caller must pass a non-null chunk.
  chunk->modified_ = false;
  chunk->load_level_ = LoadLevel::Closed;
}

// A query with side effects: on an unsealed chunk below Full it raises the level, which opens the
// data file and can create it. A sealed chunk answers 0 without loading anything.
Result<uint32_t, ChunkError> Chunk::available_capacity() {
  if (sealed()) return 0u;
  if (load_level_ < LoadLevel::Full) {
    if (auto r = move_load_level(LoadLevel::Full); !r.ok())
      return err(nested("get available capacity", "failed to bring load level to full for non-sealed chunk",
                        std::move(r).error()));
  }
  // The raise may have sealed the chunk (its data file passed the threshold).
  if (sealed()) return 0u;
  const size_t count = capacity_entries(*kindex_);
  const uint32_t max = metadata_.config.maxblocks;
  // The comparison keeps the unsigned subtraction from wrapping: with a maximum of 100, 30 entries
  // leave 70, while 100 or 120 entries leave 0.
  return count >= max ? 0u : static_cast<uint32_t>(max - count);
}

// If stat fails, the timestamp stored earlier is kept.
Result<void, ChunkError> Chunk::update_in_memory_timestamp() {
  const util::path data_path = file_path(superchunk_dir_, dir_name_, "blockdata");
  auto st = ops().stat(data_path);
  if (!st.ok())
    return err(ChunkError::general_io_error("update_in_memory_timestamp", "failed to get blockdata file metadata",
                                            data_path, std::move(st).error()));
  blockdata_file_timestamp_ = windows_file_time(st->modified);
  return {};
}

// Adds up the regular files directly in the chunk directory, so index and config copies count
// along with the block data; subdirectories are not entered. One failed stat, for instance on a
// file removed after the listing, fails the whole call rather than giving a total that is too
// small.
Result<uint64_t, ChunkError> Chunk::get_size() {
  const util::path dir = dir_path();
  auto entries = ops().list_dir(dir);
  if (!entries.ok())
    return err(ChunkError::general_io_error("get_size", "failed to enumerate directory contents", dir,
                                            std::move(entries).error()));
  uint64_t total = 0;
  for (const util::DirEntry& e : *entries) {
    if (e.type != util::FileType::regular) continue;
    const util::path p = dir / e.name;
    auto st = ops().stat(p);
    if (!st.ok())
      return err(ChunkError::general_io_error("get_size", "failed to get file " + util::display_path(p) + " metadata",
                                              p, std::move(st).error()));
    total += st->size;
  }
  return total;
}

Result<ChunkTrimInfo, ChunkError> Chunk::get_info_for_trimming() {
  // The timestamp is read once and then reused until update_in_memory_timestamp or refresh renews
  // it, whereas the size is measured anew on every call.
  if (!blockdata_file_timestamp_) {
    if (auto r = update_in_memory_timestamp(); !r.ok()) return err(std::move(r).error());
  }
  auto size = get_size();
  if (!size.ok())
    return err(nested("get_info_for_trimming", "failed to get chunk size", std::move(size).error()));
  ChunkTrimInfo info;
  info.size = *size;
  info.chunk_path = dir_name_;
  info.blockdata_timestamp = *blockdata_file_timestamp_;
  info.sealed = sealed();
  return info;
}

Result<void, ChunkError> Chunk::refresh() {
  // Reloading would overwrite index changes that have not been flushed, so a modified chunk is
  // left as it is.
  if (modified_) return {};
  if (load_level_ >= LoadLevel::Index && pindex_file_set_.is_modified()) {
    if (auto r = load_pindex(); !r.ok()) return err(nested("refresh", "loading pindex failed", std::move(r).error()));
  }
  if (load_level_ == LoadLevel::Full && kindex_file_set_.is_modified()) {
    if (auto r = load_kindex(); !r.ok()) return err(nested("refresh", "loading kindex failed", std::move(r).error()));
  }
  if (config_file_set_.is_modified()) {
    auto m = load_metadata(superchunk_dir_, dir_name_, *options_);
    if (!m.ok()) return err(nested("refresh", "loading metadata failed", std::move(m).error()));
    metadata_ = std::move(m).value();
    // While a seal is unsaved, the config on disk may still say unsealed. Without this line the
    // reload would undo the seal in memory and the chunk would accept blocks again.
    if (seal_save_pending_) metadata_.state.sealed = true;
    config_file_set_.refresh_last_modified();
  }
  // Renewed only if it was fetched before; otherwise get_info_for_trimming reads it on first use.
  // A failure is only logged, so refresh still succeeds and the old value stays.
  if (blockdata_file_timestamp_) {
    if (auto r = update_in_memory_timestamp(); !r.ok())
      RERID_LOG(log::Level::error, kLogTarget, "Failed to refresh blockdata file timestamp: " + r.error().display());
  }
  return {};
}

}  // namespace rerid::db::chunk
