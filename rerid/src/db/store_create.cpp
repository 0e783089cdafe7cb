/*
 * Lays down the initial files of a store root, a superchunk and a chunk. The three functions share
 * one pattern: make the directory, build and serialize any empty indexes, write them as multi-copy
 * file sets through write_set, and finish with the metadata set. They return at the first failure
 * and undo nothing, so a directory can be left partly filled. Retry settings, file operations and
 * the sleeper come from the caller's DBOptions.
 */
#include "db/store_create.h"

#include <cstdio>

#include "db/level_files.h"
#include "primitives/key_hash.h"
#include "records/index_files.h"
#include "records/index_kinds.h"
#include "util/file_set.h"
#include "util/file_set_io.h"

namespace rerid::db::store_create {
namespace {

using util::SyncPolicy;

// Supplies the retry settings, file operations and sleeper from the options, so the index writes
// here differ in path, bytes, copies and sync policy alone.
Result<void, util::UtilError> write_set(const DBOptions& o, uint32_t copies, const util::path& nominal,
                                        const std::vector<uint8_t>& bytes, SyncPolicy sync) {
  return util::write_resilient_file_set(copies, nominal, bytes, sync, std::nullopt, std::nullopt, o.retry_settings,
                                        o.files(), o.retry_sleeper());
}

// Prints 16 random bytes as lower-case hex in groups of 8-4-4-4-12 digits. That is 36 characters
// and a terminator, which fits the 40-byte buffer.
std::string random_id() {
  uint8_t b[16];
  fill_random(b);
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

Result<DBMetaData, ReridError> create_store_root(const util::path& root, const DBConfig& config,
                                                 const DBOptions& options) {
  const char* op = "create store root";
  // The root may exist already, unlike superchunk and chunk directories; whether it is in use is
  // decided by the configuration copies below.
  if (auto r = options.files().create_dir(root); !r.ok() && r.error().kind() != util::IoErrorKind::AlreadyExists)
    return err(ReridError::general_io_error(op, "failed to create the store root", root, std::move(r).error()));
  const util::path nominal = root / "dbconfig.rerid";
  // One surviving copy out of the ten is enough to refuse, so a store whose other copies were lost
  // is not overwritten with a new id.
  for (uint32_t i = 1; i <= 10; ++i)
    if (options.files().stat(util::copy_path(nominal, i)).ok())
      return err(ReridError::leaf_error(op, "the directory already holds a store configuration"));
  DBMetaData m;
  m.config = config;
  m.state.id = random_id();
  // The returned metadata is the value just written, so the caller gets the new id without reading
  // the files back.
  if (auto r = save_metadata_set<ReridError>(m, 10, nominal, SyncPolicy::SyncAll, options, op,
                                             "failed to write config to resilient file set");
      !r.ok())
    return err(std::move(r).error());
  return m;
}

Result<void, superchunk::SuperChunkError> create_superchunk_dir(const util::path& writer_dir, const std::string& name,
                                                                const SuperChunkConfig& config,
                                                                const DBOptions& options) {
  using superchunk::SuperChunkError;
  const char* op = "create superchunk";
  const util::path dir = writer_dir / name;
  // An existing directory is an error here, so a failure in a later step leaves a directory that
  // blocks another call with the same name.
  if (auto r = options.files().create_dir(dir); !r.ok())
    return err(SuperChunkError::general_io_error(op, "failed to create the superchunk directory", dir, std::move(r).error()));
  // The last argument is 1 here, whereas a chunk's presence index is built with its maxblocks.
  auto pindex = index_kinds::new_pindex(config.pindex_type, config.pindex_fpp, 1);
  if (!pindex.ok()) return err(SuperChunkError::general_pindex_error(op, "failed to build pindex", std::move(pindex).error()));
  auto pbytes = pindex::serialize_cbor(*pindex);
  if (!pbytes.ok()) return err(SuperChunkError::general_pindex_error(op, "failed to serialize pindex", std::move(pbytes).error()));
  if (auto w = write_set(options, 2, dir / "p_index.rerid", *pbytes, SyncPolicy::SyncLast); !w.ok())
    return err(SuperChunkError::general_util_error(op, "failed to write pindex", std::move(w).error()));
  // Everything but the configuration keeps its default, so a new superchunk starts with the
  // initial state.
  SuperChunkMetaData m;
  m.config = config;
  // The metadata goes last: a directory without it is skipped by the scan and never written into.
  return save_metadata_set<SuperChunkError>(m, 3, dir / "dbconfig.rerid", SyncPolicy::SyncLast, options, op,
                                            "failed to write config");
}

// Writes the key index, then the presence index, then the metadata. Since each step returns on
// failure, the metadata set is begun only after both index sets were written.
Result<void, chunk::ChunkError> create_chunk_dir(const util::path& superchunk_dir, const std::string& name,
                                                 const ChunkConfig& config, const DBOptions& options) {
  using chunk::ChunkError;
  const char* op = "create chunk";
  const util::path dir = superchunk_dir / name;
  if (auto r = options.files().create_dir(dir); !r.ok())
    return err(ChunkError::general_io_error(op, "failed to create the chunk directory", dir, std::move(r).error()));
  auto kindex = index_kinds::new_kindex(config);
  if (!kindex.ok()) return err(ChunkError::general_kindex_error(op, "failed to build kindex", std::move(kindex).error()));
  auto kbytes = kindex::serialize_versioned(*kindex);
  if (!kbytes.ok()) return err(ChunkError::general_kindex_error(op, "failed to serialize kindex", std::move(kbytes).error()));
  if (auto w = write_set(options, 2, dir / "k_index.rerid", *kbytes, SyncPolicy::SyncLast); !w.ok())
    return err(ChunkError::general_util_error(op, "failed to write kindex", std::move(w).error()));
  // Built from the chunk's own type, false-positive rate and block limit, the same `config` that
  // is stored in the metadata below, so index and metadata agree from the start.
  auto pindex = index_kinds::new_pindex(config.pindex_type, config.pindex_fpp, config.maxblocks);
  if (!pindex.ok()) return err(ChunkError::general_pindex_error(op, "failed to build pindex", std::move(pindex).error()));
  auto pbytes = pindex::serialize_cbor(*pindex);
  if (!pbytes.ok()) return err(ChunkError::general_pindex_error(op, "failed to serialize pindex", std::move(pbytes).error()));
  if (auto w = write_set(options, 2, dir / "p_index.rerid", *pbytes, SyncPolicy::SyncLast); !w.ok())
    return err(ChunkError::general_util_error(op, "failed to write pindex", std::move(w).error()));
  ChunkMetaData m;
  m.config = config;
  return save_metadata_set<ChunkError>(m, 3, dir / "dbconfig.rerid", SyncPolicy::SyncLast, options, op,
                                       "failed to write config");
}

}  // namespace rerid::db::store_create
