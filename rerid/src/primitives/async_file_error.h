// AsyncWriterError (the asynchronous block-data file, rerid::db::async_file) and
// PendingDistinctWritesError (its in-flight write map). Move-only values; see
// primitives/store_error.h for the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "primitives/store_error.h"

// X is applied once per entry and receives the kind, its lower-case name, the message text with
// placeholders in braces, and the fields the error carries. A placeholder such as {offset} needs
// its field in the same entry. The backtrace is carried without appearing in the text.
#define RERID_PENDING_DISTINCT_WRITES_ERRORS(X)                                                              \
  X(GetPendingDataError, get_pending_data_error,                                                             \
    "pending_distinct_writes: get_pending_data (offset={offset}, len={len}): {reason}", field::offset,       \
    field::len, field::reason, field::backtrace)                                                             \
  X(InsertNonOverlappingError, insert_non_overlapping_error,                                                 \
    "pending_distinct_writes: insert_non_overlapping (offset={offset}, len={len}): {reason}", field::offset, \
    field::len, field::reason, field::backtrace)

// The range of a read or a write, as its texts begin.
#define RERID_ASYNC_READ_ "asyncwriter: read (offset={offset}, len={len}, read_offset={read_offset}): "
// Must stay a plain string literal, because each write entry joins it to its own text by literal
// concatenation. A write of 512 bytes at offset 4096 thus begins "asyncwriter: write (offset=4096,
// len=512, is_seq=", whichever kind of error follows.
#define RERID_ASYNC_WRITE_ "asyncwriter: write (offset={offset}, len={len}, is_seq={is_sequential}): "

// Three kinds, NestedError, ReadNestedError and WriteNestedError, hold another AsyncWriterError as
// their source. is_not_found names exactly these in its loop and casts their source to this class,
// so a new kind of that sort must be added there as well. WritePendingDistinctWritesError has a
// source of a different class and must stay out of that loop. The last two kinds carry an
// operation and a reason that their texts leave out.
#define RERID_ASYNC_WRITER_ERRORS(X)                                                                            \
  X(NestedError, nested_error, "asyncwriter: {operation}: error: {reason}", field::operation, field::reason,    \
    field::source_of<AsyncWriterError>)                                                                         \
  X(GeneralIOError, general_io_error, "asyncwriter: {operation}: IO error: {reason}{path_suffix}",              \
    field::operation, field::reason, field::path, field::backtrace, field::source_of<util::IoError>)            \
  X(GeneralJoinError, general_join_error, "asyncwriter: {operation}: async join error: {reason}{path_suffix}",  \
    field::operation, field::reason, field::path, field::backtrace, field::source_of<util::JoinError>)          \
  X(ReadNestedError, read_nested_error, RERID_ASYNC_READ_ "error: {reason}", field::offset, field::len,         \
    field::read_offset, field::reason, field::source_of<AsyncWriterError>)                                      \
  X(ReadIOError, read_io_error, RERID_ASYNC_READ_ "IO error: {reason}{path_suffix}", field::offset, field::len, \
    field::read_offset, field::reason, field::path, field::backtrace, field::source_of<util::IoError>)          \
  X(WriteNestedError, write_nested_error, RERID_ASYNC_WRITE_ "error: {reason}", field::offset, field::len,      \
    field::is_sequential, field::reason, field::source_of<AsyncWriterError>)                                    \
  X(WriteIOError, write_io_error, RERID_ASYNC_WRITE_ "IO error: {reason}{path_suffix}", field::offset,          \
    field::len, field::is_sequential, field::reason, field::path, field::backtrace,                             \
    field::source_of<util::IoError>)                                                                            \
  X(WriteJoinError, write_join_error, RERID_ASYNC_WRITE_ "async join error: {reason}{path_suffix}",             \
    field::offset, field::len, field::is_sequential, field::reason, field::path, field::backtrace,              \
    field::source_of<util::JoinError>)                                                                          \
  X(WritePendingDistinctWritesError, write_pending_distinct_writes_error,                                       \
    RERID_ASYNC_WRITE_ "pending_distinct_writes error: {reason}{path_suffix}", field::offset, field::len,       \
    field::is_sequential, field::reason, field::path, field::source_of<PendingDistinctWritesError>)             \
  X(ReopenBlockdataFileError, reopen_blockdata_file_error, "ReopenBlockdataFileError: {source}",                \
    field::operation, field::reason, field::source_of<util::IoError>)                                           \
  X(BlockdataFileIsClosedError, blockdata_file_is_closed_error, "BlockdataFileIsClosedError", field::operation, \
    field::reason)

namespace rerid::db::async_file {

// Neither kind has a source, so a chain of errors ends here. AsyncWriterError takes one as the
// source of its WritePendingDistinctWritesError kind.
class PendingDistinctWritesError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(PendingDistinctWritesError, RERID_PENDING_DISTINCT_WRITES_ERRORS)
};

// Errors of this class can wrap one another to any depth, so a caller interested in the cause has
// to look past the outermost kind.
class AsyncWriterError final : public util::StoreError {
  // The list has to be expanded before the #undef lines at the end of this header: its two text
  // prefixes are replaced where the list is used, not where it is defined, and a later use would
  // find them gone.
  RERID_STORE_ERROR_KINDS(AsyncWriterError, RERID_ASYNC_WRITER_ERRORS)

  // Through NestedError, ReadNestedError and WriteNestedError to the first other variant: true
  // only for an IO variant whose I/O error is of the not-found kind.
  static bool is_not_found(const AsyncWriterError& e);
};

}  // namespace rerid::db::async_file

#undef RERID_ASYNC_READ_
#undef RERID_ASYNC_WRITE_
