// CodecError (compression and encryption codecs) and DBConfigError (store configuration).
// Move-only values; see primitives/store_error.h for the model.
#pragma once

#include <string>

#include "primitives/util_error.h"

// An entry gives the kind, its factory's name, the display template and the fields the kind
// carries. A plain field::source accepts a cause of varying type, while field::source_of<T> fixes
// the type, which is what lets a reader of that kind know what the source is. A name in braces
// must match a field listed in the same entry.
#define RERID_CODEC_ERRORS(X)                                                                                \
  X(CodecGeneralError, codec_general_error, "Codec error: {operation}: {reason}", field::operation,          \
    field::reason, field::backtrace, field::source)                                                          \
  X(CodecLeafError, codec_leaf_error, "Codec error: {operation}: {reason}", field::operation, field::reason, \
    field::backtrace)                                                                                        \
  X(EncryptionGeneralError, encryption_general_error, "Encryption error: {operation}: {reason}",             \
    field::operation, field::reason, field::backtrace, field::source)                                        \
  X(EncryptionLeafError, encryption_leaf_error, "Encryption error: {operation}: {reason}", field::operation, \
    field::reason, field::backtrace)                                                                         \
  X(EncryptionUtilError, encryption_util_error, "Encryption error: {operation}: {reason}", field::operation, \
    field::reason, field::source_of<util::UtilError>)                                                        \
  X(EncryptionNestedError, encryption_nested_error, "Encryption error: {operation}: {reason}",               \
    field::operation, field::reason, field::source_of<CodecError>)

// The text uses the reason alone; the backtrace is carried but does not show in the template.
#define RERID_DB_CONFIG_ERRORS(X)                                 \
  X(InvalidDatabaseConfiguration, invalid_database_configuration, \
    "dbconfig: Invalid database configuration: {reason}", field::reason, field::backtrace)

namespace rerid::db {

// Kinds and factories follow from the list above, and EncryptionNestedError may hold another
// CodecError as its source.
class CodecError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(CodecError, RERID_CODEC_ERRORS)
};

// Has one kind and no source field, so a configuration error ends a chain of causes.
class DBConfigError final : public util::StoreError {
  RERID_STORE_ERROR_KINDS(DBConfigError, RERID_DB_CONFIG_ERRORS)
};

}  // namespace rerid::db
