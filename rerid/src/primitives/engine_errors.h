// The engine's error enumerations, one per level: ReridError (store root, rerid::db),
// WriterError, SuperChunkError and ChunkError. Each level wraps the one below. Move-only values;
// see primitives/store_error.h for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/async_file_error.h"
#include "primitives/codec_error.h"
#include "primitives/index_errors.h"
#include "primitives/util_error.h"

// Kinds every level has, with the level's text prefix (`level`), its error type and its noun in
// the not-found text.
#define RERID_LEVEL_NESTED_ERROR(X, level, Error)                                                \
  X(NestedError, nested_error, level ": {operation}: {reason}", field::operation, field::reason, \
    field::source_of<Error>)
// The template puts {path_suffix} straight after the reason, so any separator must come from the
// suffix itself. The source is fixed to util::IoError, which the is_not_found functions query for
// this kind.
#define RERID_LEVEL_IO_ERROR(X, level)                                                                          \
  X(GeneralIOError, general_io_error, level ": {operation}: IO error: {reason}{path_suffix}", field::operation, \
    field::reason, field::path, field::backtrace, field::source_of<util::IoError>)
// Renders exactly like the nested and leaf kinds, as level, operation and reason. Code that must
// tell them apart has to look at the kind, not the text.
#define RERID_LEVEL_UTIL_ERROR(X, level)                                                                    \
  X(GeneralUtilError, general_util_error, level ": {operation}: {reason}", field::operation, field::reason, \
    field::source_of<util::UtilError>)
// For errors that start at this level: no source is listed, so the chain of causes ends here and
// the backtrace is the only further detail.
#define RERID_LEVEL_LEAF_ERROR(X, level) \
  X(LeafError, leaf_error, level ": {operation}: {reason}", field::operation, field::reason, field::backtrace)
// Takes a source of no fixed type, for causes that have no kind of their own. The words "Other
// error" in the text set it apart from the leaf kind.
#define RERID_LEVEL_OTHER_ERROR(X, level)                                                                   \
  X(OtherError, other_error, level ": {operation}: Other error: {reason}", field::operation, field::reason, \
    field::backtrace, field::source)
// The noun is passed separately because it can differ from the prefix: the store root uses "rerid
// db" and "database", giving "rerid db: tried to load a database that does not exist". Both must
// be string literals, since the text is joined by literal concatenation. The kind has no operation
// or reason, so a caller has only the kind itself to go by.
#define RERID_LEVEL_DOES_NOT_EXIST(X, level, noun) \
  X(DoesNotExist, does_not_exist, level ": tried to load a " noun " that does not exist", field::backtrace)
// The error of the level below, named by its path ("error with chunk(7): ...").
#define RERID_LEVEL_BELOW_ERROR(X, kind, factory, level, below, Error)                                      \
  X(kind, factory, level ": {operation}: error with " below "{bracketed_path}: {reason}", field::operation, \
    field::path, field::reason, field::source_of<Error>)

// The lowest of the four levels, so it has no entry for a level below; its typed causes are the
// data file writer, the two indexes, I/O and utility errors. The shared macros receive X and
// expand into entries of this same list. ChunkError::is_not_found casts the source of
// DataFileIOError to AsyncWriterError, so a change of that source type must be made in both
// places.
#define RERID_CHUNK_ERRORS(X)                                                                     \
  RERID_LEVEL_NESTED_ERROR(X, "chunk", ChunkError)                                                \
  X(DataFileIOError, data_file_io_error, "chunk: {operation}: error with data file IO: {reason}", \
    field::operation, field::reason, field::source_of<async_file::AsyncWriterError>)              \
  RERID_LEVEL_IO_ERROR(X, "chunk")                                                                \
  X(GeneralPIndexError, general_pindex_error, "chunk: {operation}: error with pindex: {reason}",  \
    field::operation, field::reason, field::source_of<pindex::PIndexError>)                       \
  X(GeneralKIndexError, general_kindex_error, "chunk: {operation}: error with kindex: {reason}",  \
    field::operation, field::reason, field::source_of<kindex::KIndexError>)                       \
  RERID_LEVEL_UTIL_ERROR(X, "chunk")                                                              \
  RERID_LEVEL_LEAF_ERROR(X, "chunk")                                                              \
  RERID_LEVEL_OTHER_ERROR(X, "chunk")                                                             \
  RERID_LEVEL_DOES_NOT_EXIST(X, "chunk", "chunk")

// Wraps chunk errors together with the path that names the chunk. Operation "load", path "7" and
// reason "bad header" read "superchunk: load: error with chunk(7): bad header". There is a pindex
// kind but none for kindex, so a kindex failure can come up from a chunk only inside a ChunkError.
#define RERID_SUPERCHUNK_ERRORS(X)                                                                             \
  RERID_LEVEL_NESTED_ERROR(X, "superchunk", SuperChunkError)                                                   \
  RERID_LEVEL_IO_ERROR(X, "superchunk")                                                                        \
  X(GeneralPIndexError, general_pindex_error, "superchunk: {operation}: error with pindex: {reason}",          \
    field::operation, field::reason, field::source_of<pindex::PIndexError>)                                    \
  RERID_LEVEL_BELOW_ERROR(X, GeneralChunkError, general_chunk_error, "superchunk", "chunk", chunk::ChunkError) \
  RERID_LEVEL_UTIL_ERROR(X, "superchunk")                                                                      \
  RERID_LEVEL_LEAF_ERROR(X, "superchunk")                                                                      \
  RERID_LEVEL_OTHER_ERROR(X, "superchunk")                                                                     \
  RERID_LEVEL_DOES_NOT_EXIST(X, "superchunk", "superchunk")

// Has no utility or index kinds. Failures of that sort in a superchunk arrive wrapped in
// GeneralSuperChunkError, and DoesNotExist here speaks of the writer itself, not of a superchunk
// inside it.
#define RERID_WRITER_ERRORS(X)                                                                          \
  RERID_LEVEL_NESTED_ERROR(X, "writer", WriterError)                                                    \
  RERID_LEVEL_IO_ERROR(X, "writer")                                                                     \
  RERID_LEVEL_BELOW_ERROR(X, GeneralSuperChunkError, general_super_chunk_error, "writer", "superchunk", \
                          superchunk::SuperChunkError)                                                  \
  RERID_LEVEL_LEAF_ERROR(X, "writer")                                                                   \
  RERID_LEVEL_OTHER_ERROR(X, "writer")                                                                  \
  RERID_LEVEL_DOES_NOT_EXIST(X, "writer", "writer")

// Eight of these kinds share the text form "rerid db: {operation}: {reason}", among them the
// compression and encryption ones. CompressionCodecError and EncryptionCodecError even hold the
// same source type, so only the kind tells which codec step failed. ReadOnlyError carries no
// reason, because its text is complete once the operation is filled in.
#define RERID_STORE_ROOT_ERRORS(X)                                                                                \
  RERID_LEVEL_NESTED_ERROR(X, "rerid db", ReridError)                                                             \
  RERID_LEVEL_IO_ERROR(X, "rerid db")                                                                             \
  RERID_LEVEL_BELOW_ERROR(X, GeneralWriterError, general_writer_error, "rerid db", "writer", writer::WriterError) \
  X(GeneralDBConfigError, general_db_config_error, "rerid db: {operation}: {reason}", field::operation,           \
    field::reason, field::source_of<DBConfigError>)                                                               \
  RERID_LEVEL_UTIL_ERROR(X, "rerid db")                                                                           \
  X(CompressionCodecError, compression_codec_error, "rerid db: {operation}: {reason}", field::operation,          \
    field::reason, field::source_of<CodecError>)                                                                  \
  X(EncryptionUtilError, encryption_util_error, "rerid db: {operation}: {reason}", field::operation,              \
    field::reason, field::source_of<util::UtilError>)                                                             \
  X(EncryptionCodecError, encryption_codec_error, "rerid db: {operation}: {reason}", field::operation,            \
    field::reason, field::source_of<CodecError>)                                                                  \
  X(EncryptionLeafError, encryption_leaf_error, "rerid db: {operation}: {reason}", field::operation,              \
    field::reason, field::backtrace)                                                                              \
  RERID_LEVEL_LEAF_ERROR(X, "rerid db")                                                                           \
  RERID_LEVEL_OTHER_ERROR(X, "rerid db")                                                                          \
  RERID_LEVEL_DOES_NOT_EXIST(X, "rerid db", "database")                                                           \
  X(ReadOnlyError, read_only_error, "rerid db: {operation}: tried to modify a read-only database",                \
    field::operation, field::backtrace)

namespace rerid::db::chunk {

// The classes are declared from the lowest level up, because each list names the class below it as
// a source type. A nested ChunkError has another ChunkError as its source, which is what the loop
// in is_not_found depends on.
class ChunkError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(ChunkError, RERID_CHUNK_ERRORS)

  static bool is_not_found(const ChunkError& e);
};

}  // namespace rerid::db::chunk

namespace rerid::db::superchunk {

// is_not_found covers this level's own DoesNotExist and GeneralIOError. It does not look into
// GeneralChunkError, so it answers false there even if the wrapped ChunkError says a chunk was
// missing.
class SuperChunkError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(SuperChunkError, RERID_SUPERCHUNK_ERRORS)

  static bool is_not_found(const SuperChunkError& e);
};

}  // namespace rerid::db::superchunk

namespace rerid::db::writer {

// The list is expanded inside this namespace, where superchunk::SuperChunkError is found by
// looking outward to rerid::db. This level declares no is_not_found of its own, so a caller
// compares the kind or follows the source.
class WriterError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(WriterError, RERID_WRITER_ERRORS)
};

}  // namespace rerid::db::writer

namespace rerid::db {

// The top of the chain: a failure deep in a chunk can reach here as ChunkError inside
// SuperChunkError inside WriterError, with each level adding its operation and reason. It sits
// directly in rerid::db, so the lower levels are named with their sub-namespace, as in
// writer::WriterError.
class ReridError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(ReridError, RERID_STORE_ROOT_ERRORS)
};

}  // namespace rerid::db
