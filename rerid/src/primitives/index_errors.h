// PIndexError (presence index encoding, rerid::db::pindex) and KIndexError (key index values
// and encoding, rerid::db::kindex). Move-only values; see primitives/store_error.h for the model.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/util_error.h"

// The kinds both index files have: the encoding and the versioned framing of their payload. Their
// texts begin with the index's module name.
#define RERID_INDEX_FILE_ERRORS(X, module)                                                                     \
  X(SerializationFailed, serialization_failed, module ": Serialization failed: {reason}", field::reason,       \
    field::backtrace, field::source_of<util::CborFailure>)                                                     \
  X(SerializationFailedToWriteVersionedData, serialization_failed_to_write_versioned_data,                     \
    module ": Serialization failed to write versioned data", field::source_of<util::UtilError>)                \
  X(DeserializationFailed, deserialization_failed, module ": Deserialization failed: {reason}", field::reason, \
    field::backtrace, field::source_of<util::CborFailure>)                                                     \
  X(DeserializationFailedUnknownVersion, deserialization_failed_unknown_version,                               \
    module ": Deserialization failed: Unknown data version: {version}", field::version, field::backtrace)      \
  X(DeserializationFailedToReadVersionedData, deserialization_failed_to_read_versioned_data,                   \
    module ": Deserialization failed to read versioned data", field::source_of<util::UtilError>)               \
  X(InvalidIndexType, invalid_index_type, module ": {operation} failed: Invalid index type: {invalid_type}",   \
    field::operation, field::invalid_type, field::backtrace)

// Each text is built by the compiler joining adjacent string literals, here "pindex" and ":
// Serialization failed: {reason}", so the module argument must be a literal and not a variable. A
// kind added to the shared list reaches both index error classes at once.
#define RERID_PINDEX_ERRORS(X) RERID_INDEX_FILE_ERRORS(X, "pindex")

// The kinds about key values come first and the shared ones follow, so a kind's place in the list
// differs between the two classes: SerializationFailed is first for pindex and sixth here. Each
// placeholder in a text, such as {operation} or {n}, has a field of the same name in its entry;
// keep the two in step when editing. The backtrace and source fields have no placeholder.
#define RERID_KINDEX_ERRORS(X)                                                                                     \
  X(TruncateValue, truncate_value, "kindex: {operation}: Failed to truncate value to {n} bytes", field::operation, \
    field::n, field::backtrace)                                                                                    \
  X(ShortenValue, shorten_value, "kindex: {operation}: Failed to losslessly shorten value to {n} bytes",           \
    field::operation, field::n, field::backtrace)                                                                  \
  X(ExpandValue, expand_value, "kindex: {operation}: Failed to expand value to {n} bytes", field::operation,       \
    field::n, field::backtrace)                                                                                    \
  X(RehydrateValue, rehydrate_value, "kindex: {operation}: Failed to rehydrate value", field::operation,           \
    field::backtrace)                                                                                              \
  X(InvalidValue, invalid_value, "kindex: {operation}: Invalid value for this index: {reason}", field::operation,  \
    field::reason, field::backtrace)                                                                               \
  RERID_INDEX_FILE_ERRORS(X, "kindex")

namespace rerid::db::pindex {

// The list macro is passed by name, without parentheses, so it stays unexpanded until the kinds
// macro applies it to an X of its own. That way one list can serve several expansions.
class PIndexError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(PIndexError, RERID_PINDEX_ERRORS)
};

}  // namespace rerid::db::pindex

namespace rerid::db::kindex {

// A type apart from PIndexError although both carry the shared kinds: neither converts to the
// other, and only code written against util::StoreError accepts both.
class KIndexError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(KIndexError, RERID_KINDEX_ERRORS)
};

}  // namespace rerid::db::kindex
