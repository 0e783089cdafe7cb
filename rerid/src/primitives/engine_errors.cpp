/*
 * Decides whether a chunk or superchunk error means that something was not found. Both functions
 * first unwrap NestedError down to the innermost error of their own level, then judge by its kind,
 * asking the cause where that is an I/O error.
 */
#include "primitives/engine_errors.h"

namespace rerid::db::chunk {

bool ChunkError::is_not_found(const ChunkError& e) {
  const ChunkError* cur = &e;
  while (cur->kind() == Kind::NestedError) cur = static_cast<const ChunkError*>(cur->nested_source());
  switch (cur->kind()) {
    case Kind::DoesNotExist: return true;
    case Kind::DataFileIOError:
      // The cast relies on RERID_CHUNK_ERRORS declaring AsyncWriterError as this kind's source
      // type.
      return async_file::AsyncWriterError::is_not_found(*static_cast<const async_file::AsyncWriterError*>(cur->nested_source()));
    case Kind::GeneralIOError: return cur->io_source()->is_not_found();
    default: return false;
  }
}

}  // namespace rerid::db::chunk

namespace rerid::db::superchunk {

bool SuperChunkError::is_not_found(const SuperChunkError& e) {
  const SuperChunkError* cur = &e;
  while (cur->kind() == Kind::NestedError) cur = static_cast<const SuperChunkError*>(cur->nested_source());
  switch (cur->kind()) {
    case Kind::DoesNotExist: return true;
    case Kind::GeneralIOError: return cur->io_source()->is_not_found();
    default: return false;
  }
}

}  // namespace rerid::db::superchunk
