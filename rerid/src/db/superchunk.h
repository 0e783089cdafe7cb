// SuperChunk: the in-memory object of one numbered superchunk directory inside a writer directory,
// with its metadata ("dbconfig", 3 copies), its own presence index ("p_index", 2 copies) and the
// list of its chunks. It moves between load levels, scans its chunk directories, flushes, seals
// itself and gathers trimming information. Owned by its writer and used by one thread at a time;
// it takes no locks. Log target "rerid::db::superchunk".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/async_runtime.h"
#include "db/chunk.h"
#include "db/load_level.h"
#include "db/options.h"
#include "db/unreadable.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "records/pindex.h"
#include "records/records.h"
#include "util/file_set.h"

namespace rerid::db::superchunk {

inline constexpr const char kLogTarget[] = "rerid::db::superchunk";
inline constexpr uint32_t kConfigCopies = 3;
inline constexpr uint32_t kPIndexCopies = 2;

// dir / (name + ".rerid")
util::path file_path(const util::path& dir, std::string_view name);

// A directory name read as a number: an optional "+" and 1..n decimal digits, at most
// 4294967295. Anything else (empty, signs, blanks, invalid text) is no number.
std::optional<uint32_t> parse_dir_number(std::string_view name);
// The next number a directory name asks for: its number + 1 in 32-bit arithmetic (so 4294967295
// gives 0), or 1 for a name that is no number.
uint32_t next_number_candidate(std::string_view name);
// Subdirectory names of `dir` in scan order: numbered names by value, then the others by bytes,
// so the newest numbered directory is discovered last.
void sort_scan_names(std::vector<std::string>& names);

// The arguments a chunk is opened with: the default chunk configuration (only the name, the parent
// path and the handles are read by the chunk), the chunk name and the superchunk directory.
struct ChunkOpenArgs {
  ChunkConfig config;
  std::string name;
  util::path parent_path;
  SharedOptions options;
  async_file::SharedRuntime runtime;

  static ChunkOpenArgs default_with_context(SharedOptions options, async_file::SharedRuntime runtime);
};

class SuperChunk {
 public:
  static Result<std::unique_ptr<SuperChunk>, SuperChunkError> open_existing(util::path parent_path, std::string name,
                                                                            SharedOptions options,
                                                                            async_file::SharedRuntime runtime,
                                                                            bool owned);
  static Result<SuperChunkMetaData, SuperChunkError> load_metadata(const util::path& dir, const DBOptions& options);

  // Moves to Closed unless the thread is unwinding; a failure is logged, never reported.
  ~SuperChunk();
  SuperChunk(const SuperChunk&) = delete;
  SuperChunk& operator=(const SuperChunk&) = delete;

  Result<void, SuperChunkError> load_pindex();
  Result<void, SuperChunkError> save_config();
  Result<void, SuperChunkError> save_pindex();

  Result<void, SuperChunkError> move_load_level(LoadLevel target);
  Result<void, SuperChunkError> raise_load_level(LoadLevel target);
  Result<void, SuperChunkError> lower_load_level(LoadLevel target);
  // Writes the last chunk, the presence index and the metadata; nothing when unmodified.
  Result<void, SuperChunkError> flush();
  // A seal whose metadata save failed stays sealed in memory and is saved by the next seal.
  Result<void, SuperChunkError> seal();
  Result<void, SuperChunkError> refresh();
  // Returns "full": no room for another block.
  Result<bool, SuperChunkError> rescan_chunks();
  // Chunks that cannot be read are logged and skipped; with `unreadable`, they are also appended
  // there, together with those the chunk scan skipped.
  Result<void, SuperChunkError> collect_info_for_trimming(std::vector<ChunkTrimInfo>& out,
                                                          std::vector<UnreadablePart>* unreadable = nullptr);
  // Takes the chunks out without closing them, drops the presence index, ends Closed; no file access.
  void unload_all_chunks();
  // Takes one chunk whose directory is gone (removed by maintenance or by another process) out of
  // the list and closes it without flushing; no file access. The chunk counter is kept, so its
  // number is never given to a new chunk.
  void drop_chunk(const chunk::Chunk* c);

  // For the block-appending layer (owned superchunks at Full): makes the next chunk directory
  // exclusively and opens it. Its number is max(next chunk number, total created + 1); an existing
  // directory of that number fails (the caller rescans), it is never reused. Sets `modified`.
  Result<chunk::Chunk*, SuperChunkError> create_chunk();

  util::path path() const { return parent_path_ / name_; }
  const std::string& name() const { return name_; }
  const SuperChunkMetaData& metadata() const { return metadata_; }
  bool sealed() const { return metadata_.state.sealed; }
  bool owned() const { return owned_; }
  bool modified() const { return modified_; }
  LoadLevel load_level() const { return load_level_; }
  uint32_t next_chunk_number() const { return next_chunk_number_; }
  const std::optional<PIndex>& pindex() const { return pindex_; }
  std::vector<std::unique_ptr<chunk::Chunk>>& chunks() { return chunks_; }
  // Chunk directories the last chunk scan could not open (except those without any "dbconfig"
  // copy, which a chunk being made leaves for a moment), each with its presence index when that
  // still reads. Kept while the chunks are listed (at Full).
  const std::vector<UnreadablePart>& unreadable_chunks() const { return unreadable_chunks_; }

 private:
  SuperChunk(util::path parent_path, std::string name, SuperChunkMetaData metadata, SharedOptions options,
             async_file::SharedRuntime runtime, bool owned);
  util::FileOps& ops() const { return options_->files(); }
  // The presence index of a chunk directory that did not open, when it still reads.
  std::optional<PIndex> readable_chunk_pindex(const std::string& name) const;
  // Logs the "is deleted" warning of `step` for the chunk; fails instead when it held unflushed
  // changes, which are lost with its directory.
  std::optional<SuperChunkError> chunk_vanished(std::string_view step, const chunk::Chunk& c, bool was_modified,
                                                const chunk::ChunkError& error);

  SuperChunkMetaData metadata_;
  std::optional<PIndex> pindex_;
  std::vector<std::unique_ptr<chunk::Chunk>> chunks_;
  std::vector<UnreadablePart> unreadable_chunks_;
  util::ResilientFileSet config_file_set_;
  util::path parent_path_;
  std::string name_;
  uint32_t next_chunk_number_ = 1;
  util::ResilientFileSet pindex_file_set_;
  SharedOptions options_;
  async_file::SharedRuntime runtime_;
  bool modified_ = false;
  bool owned_ = false;
  bool seal_save_pending_ = false;
  LoadLevel load_level_ = LoadLevel::Open;
};

using SuperChunkList = std::vector<std::unique_ptr<SuperChunk>>;

// (sealed, unsealed), each in input order; no file access.
std::pair<SuperChunkList, SuperChunkList> split_by_sealed(SuperChunkList list);
// Keeps the superchunks whose name is in `found`; the others are unloaded and destroyed. Returns
// the paths of removed superchunks that held unflushed changes (they are lost).
std::vector<util::path> retain_found(SuperChunkList& list, const std::unordered_set<std::string>& found);

std::string render_superchunk_error(const SuperChunkError& e);

}  // namespace rerid::db::superchunk
