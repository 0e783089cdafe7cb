// Chunk: the in-memory object of one chunk directory inside a superchunk directory, with its
// metadata ("dbconfig", 3 copies), presence index ("p_index", 2 copies), key index ("k_index",
// 2 copies) and block-data file ("blockdata.rerid", held by an AsyncWriter at Full). It moves
// between load levels, seals itself, flushes its indexes after the data file, reports its size and
// timestamp for trimming and re-reads what other processes changed. Owned by its superchunk and
// used by one thread at a time; it takes no locks. Log target "rerid::db::chunk".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/async_file.h"
#include "db/async_runtime.h"
#include "db/load_level.h"
#include "db/options.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "records/kindex.h"
#include "records/pindex.h"
#include "records/records.h"
#include "util/file_set.h"
#include "util/file_set_io.h"

namespace rerid::db {

// One chunk's trimming record. The chunk sets `chunk_path`; the superchunk and the writer fill in
// their names. `blockdata_timestamp` is in 100-ns units since 1601-01-01 UTC.
struct ChunkTrimInfo {
  uint64_t size = 0;
  std::string writer_path;
  std::string superchunk_path;
  std::string chunk_path;
  uint64_t blockdata_timestamp = 0;
  bool sealed = false;
};

// A file time in nanoseconds since the Unix epoch as 100-ns ticks since 1601-01-01 UTC.
uint64_t windows_file_time(util::FileTime unix_nanos);

}  // namespace rerid::db

namespace rerid::db::chunk {

inline constexpr const char kLogTarget[] = "rerid::db::chunk";
inline constexpr uint32_t kKIndexCopies = 2;
inline constexpr uint32_t kConfigCopies = 3;
inline constexpr uint32_t kPIndexCopies = 2;

// superchunk_dir / dir_name / (file_name + ".rerid")
util::path file_path(const util::path& superchunk_dir, std::string_view dir_name, std::string_view file_name);

class Chunk {
 public:
  // Reads the metadata; the chunk starts at Open. A directory without "dbconfig" copies fails
  // with a not-found error (ChunkError::is_not_found).
  static Result<std::unique_ptr<Chunk>, ChunkError> open_existing(std::string dir_name, util::path superchunk_dir,
                                                                  SharedOptions options,
                                                                  async_file::SharedRuntime runtime, bool owned);
  // Moves to Closed unless the thread is unwinding; a failure is logged, never reported.
  ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  Result<void, ChunkError> move_load_level(LoadLevel target);
  // Ends at Open. A seal whose save failed stays sealed in memory and is saved by the next seal.
  Result<void, ChunkError> seal();
  // Syncs the data file, then writes the key index, then the presence index; nothing when
  // unmodified.
  Result<void, ChunkError> flush();
  Result<uint32_t, ChunkError> available_capacity();
  Result<ChunkTrimInfo, ChunkError> get_info_for_trimming();
  Result<void, ChunkError> update_in_memory_timestamp();
  Result<void, ChunkError> refresh();
  // Closes the data file and drops everything without flushing or reporting; destroys the chunk.
  static void unload(std::unique_ptr<Chunk> chunk);

  static Result<ChunkMetaData, ChunkError> load_metadata(const util::path& superchunk_dir, std::string_view dir_name,
                                                         const DBOptions& options);
  Result<void, ChunkError> load_pindex();
  Result<void, ChunkError> load_kindex();
  Result<void, ChunkError> load_to_index_level();
  // After a failed data-file sync: reopen the file and read both indexes back; when that fails,
  // drop to Open and discard the unflushed changes.
  void reopen_after_failed_flush();

  const std::string& dir_name() const { return dir_name_; }
  const util::path& superchunk_dir() const { return superchunk_dir_; }
  util::path dir_path() const { return superchunk_dir_ / dir_name_; }
  const ChunkMetaData& metadata() const { return metadata_; }
  bool sealed() const { return metadata_.state.sealed; }
  bool owned() const { return owned_; }
  // The options allow writing and the chunk belongs to the store's own writer.
  bool writable() const { return !options_->read_only && owned_; }
  LoadLevel load_level() const { return load_level_; }
  bool modified() const { return modified_; }
  const std::optional<uint64_t>& blockdata_file_timestamp() const { return blockdata_file_timestamp_; }

  // For the block-appending layer, at Full: the indexes and data file it adds to, and the mark
  // that there is something to flush.
  KIndexContainer* kindex() { return kindex_ ? &*kindex_ : nullptr; }
  PIndex* pindex() { return pindex_ ? &*pindex_ : nullptr; }
  async_file::AsyncWriter* data_file() { return data_file_.get(); }
  void mark_modified() {
    if (load_level_ == LoadLevel::Full) modified_ = true;
  }

 private:
  Chunk(std::string dir_name, util::path superchunk_dir, ChunkMetaData metadata, SharedOptions options,
        async_file::SharedRuntime runtime, bool owned);
  Result<void, ChunkError> raise(LoadLevel target);
  Result<void, ChunkError> load_to_full_level();
  Result<void, ChunkError> open_data_file();
  Result<void, ChunkError> lower(LoadLevel target);
  Result<void, ChunkError> save_config();
  Result<void, ChunkError> save_kindex();
  Result<void, ChunkError> save_pindex();
  Result<uint64_t, ChunkError> get_size();
  util::FileOps& ops() const { return options_->files(); }

  std::unique_ptr<async_file::AsyncWriter> data_file_;
  std::optional<KIndexContainer> kindex_;
  util::ResilientFileSet kindex_file_set_;
  std::string dir_name_;
  ChunkMetaData metadata_;
  util::ResilientFileSet config_file_set_;
  util::path superchunk_dir_;
  std::optional<PIndex> pindex_;
  util::ResilientFileSet pindex_file_set_;
  SharedOptions options_;
  async_file::SharedRuntime runtime_;
  std::optional<uint64_t> blockdata_file_timestamp_;
  bool modified_ = false;
  bool owned_ = false;
  // The sealed flag is set in memory but not yet on disk: the next seal saves it.
  bool seal_save_pending_ = false;
  LoadLevel load_level_ = LoadLevel::Open;
};

// The chain of a chunk error as render_error_chain gives it (backtraces allowed).
std::string render_chunk_error(const ChunkError& error);

// "no error" for a success (with or without a value), else the error's chain.
template <class T>
std::string error_text(const Result<T, ChunkError>& outcome) {
  return outcome.ok() ? std::string("no error") : render_chunk_error(outcome.error());
}

ChunkError leaf_error(std::string operation, std::string reason);

}  // namespace rerid::db::chunk
