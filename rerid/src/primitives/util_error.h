// UtilError: errors of rerid::util (file utilities, versioned data, hash companions, the remote
// share connection). Move-only values; see store_error.h for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/store_error.h"

// One row for each kind of UtilError: the enumerator, a lower-case name, the message template and
// the fields it carries. Three rows share the text "util: Other error: {reason}" and two share the
// invalid versioned data text, so code must tell errors apart by kind() and not by message. The
// Leaf rows differ from their partners by having no source. UtilNestedError must keep a UtilError
// as its source, because is_not_found casts nested_source() to that type at each step.
#define RERID_UTIL_ERRORS(X)                                                                                     \
  X(UnexpectedHashData, unexpected_hash_data, "util: Unexpected hash data: {reason}", field::reason,             \
    field::backtrace, field::source_of<JsonError>)                                                               \
  X(MismatchingHash, mismatching_hash,                                                                           \
    "util: Contents hash {contents_hash} does not match expected hash {expected_hash}", field::contents_hash,    \
    field::expected_hash, field::backtrace)                                                                      \
  X(UnknownHashAlgorithm, unknown_hash_algorithm, "util: Unknown hash algorithm: {algorithm}", field::algorithm, \
    field::backtrace)                                                                                            \
  X(HashGenerationFailure, hash_generation_failure, "util: Failed to generate hash: {reason}", field::reason,    \
    field::backtrace, field::source)                                                                             \
  X(IOError, io_error, "util: IO error: {reason}{path_suffix}", field::reason, field::path, field::backtrace,    \
    field::source_of<IoError>)                                                                                   \
  X(InvalidVersionedData, invalid_versioned_data, "util: Invalid versioned data: {reason}", field::reason,       \
    field::backtrace, field::source)                                                                             \
  X(RemotePathAuthError, remote_path_auth_error, "Util: Remote path auth error: {operation} : {reason}",         \
    field::operation, field::reason)                                                                             \
  X(InvalidVersionedDataLeaf, invalid_versioned_data_leaf, "util: Invalid versioned data: {reason}",             \
    field::reason, field::backtrace)                                                                             \
  X(OtherError, other_error, "util: Other error: {reason}", field::reason, field::backtrace, field::source)      \
  X(OtherLeafError, other_leaf_error, "util: Other error: {reason}", field::reason, field::backtrace)            \
  X(UtilNestedError, nested, "util: Other error: {reason}", field::reason, field::source_of<UtilError>)

namespace rerid::util {

// The row table supplies the kinds, so a new kind is added there and not in the class body. In
// is_not_found, a chain of nested, nested, IOError takes two steps and then asks the I/O error
// itself, while a HashGenerationFailure around a missing file answers false, since its source is
// not followed.
class UtilError final : public StoreError {
  RERID_STORE_ERROR_KINDS(UtilError, RERID_UTIL_ERRORS)

  // Through UtilNestedError to the first other variant: true only for an IOError whose I/O error
  // is of the not-found kind.
  static bool is_not_found(const UtilError& e);
};

}  // namespace rerid::util
