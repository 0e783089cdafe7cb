// Creating what the open path only reads: a store root (its 10-copy "dbconfig"), a superchunk
// directory (metadata and an empty presence index) and a chunk directory (metadata, empty key and
// presence indexes and an empty "blockdata.rerid"). Every directory is created exclusively: an
// existing one is an error (AlreadyExists), never reused. Files are written through the same
// resilient-set writer and encoders as a flush, so a half-made directory reads like a damaged one.
// Plain functions on the calling thread.
#pragma once

#include <string>

#include "db/options.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "records/records.h"
#include "util/file_ops.h"

namespace rerid::db::store_create {

// Makes `root` (its parent must exist; an existing empty directory is accepted) and writes the
// store configuration with `config` and a fresh random id. An existing configuration is refused.
Result<DBMetaData, ReridError> create_store_root(const util::path& root, const DBConfig& config,
                                                 const DBOptions& options);

Result<void, superchunk::SuperChunkError> create_superchunk_dir(const util::path& writer_dir, const std::string& name,
                                                                const SuperChunkConfig& config,
                                                                const DBOptions& options);

Result<void, chunk::ChunkError> create_chunk_dir(const util::path& superchunk_dir, const std::string& name,
                                                 const ChunkConfig& config, const DBOptions& options);

}  // namespace rerid::db::store_create
