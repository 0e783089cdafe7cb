/*
 * Builds the codec and configuration errors and renders their texts. A factory moves its strings,
 * and its cause if it takes one, into a field set through make_fields and pairs that with a Kind.
 * display() later puts a fixed prefix before the stored fields and leaves the cause's own text
 * out. The kInfo objects tie each class to the table of its variant names and fields.
 */
#include "primitives/codec_error.h"

namespace rerid::db {
namespace {

using F = util::ErrorField;
using util::Cause;
using util::make_fields;

// Rows stand in the order of RERID_CODEC_ERRORS. The general and leaf variants list a backtrace;
// the two that wrap a typed error list its source instead.
constexpr util::ErrorVariantInfo kCodecVariants[] = {
    {"CodecGeneralError", {F::operation, F::reason, F::backtrace, F::source}},
    {"CodecLeafError", {F::operation, F::reason, F::backtrace}},
    {"EncryptionGeneralError", {F::operation, F::reason, F::backtrace, F::source}},
    {"EncryptionLeafError", {F::operation, F::reason, F::backtrace}},
    {"EncryptionUtilError", {F::operation, F::reason, F::source}},
    {"EncryptionNestedError", {F::operation, F::reason, F::source}},
};

constexpr util::ErrorVariantInfo kDBConfigVariants[] = {
    {"InvalidDatabaseConfiguration", {F::reason, F::backtrace}},
};

}  // namespace

const util::ErrorEnumInfo CodecError::kInfo = {"CodecError", kCodecVariants, std::size(kCodecVariants)};
const util::ErrorEnumInfo DBConfigError::kInfo = {"DBConfigError", kDBConfigVariants, std::size(kDBConfigVariants)};

CodecError CodecError::codec_general_error(std::string operation, std::string reason, Cause any_source) {
  return {Kind::CodecGeneralError, make_fields(std::move(operation), std::move(reason), {}, std::move(any_source))};
}
CodecError CodecError::codec_leaf_error(std::string operation, std::string reason) {
  return {Kind::CodecLeafError, make_fields(std::move(operation), std::move(reason))};
}
CodecError CodecError::encryption_general_error(std::string operation, std::string reason, Cause any_source) {
  return {Kind::EncryptionGeneralError, make_fields(std::move(operation), std::move(reason), {}, std::move(any_source))};
}
CodecError CodecError::encryption_leaf_error(std::string operation, std::string reason) {
  return {Kind::EncryptionLeafError, make_fields(std::move(operation), std::move(reason))};
}
CodecError CodecError::encryption_util_error(std::string operation, std::string reason, util::UtilError source) {
  return {Kind::EncryptionUtilError,
          make_fields(std::move(operation), std::move(reason), {}, Cause::nested(std::move(source)))};
}
// The inner CodecError moves into the cause, so encryption errors can form a chain in which the
// outer one holds the one it wraps.
CodecError CodecError::encryption_nested_error(std::string operation, std::string reason, CodecError source) {
  return {Kind::EncryptionNestedError,
          make_fields(std::move(operation), std::move(reason), {}, Cause::nested(std::move(source)))};
}

std::string CodecError::display() const {
  switch (kind()) {
    case Kind::CodecGeneralError:
    case Kind::CodecLeafError: return "Codec error: " + f_.operation + ": " + f_.reason;
    // The encryption kinds land here, as would a new kind without its own case.
    // encryption_leaf_error("open", "bad tag") gives "Encryption error: open: bad tag".
    default: return "Encryption error: " + f_.operation + ": " + f_.reason;
  }
}

DBConfigError DBConfigError::invalid_database_configuration(std::string reason) {
  // The operation stays empty because this variant lists no such field and its text shows only the
  // reason.
  return {Kind::InvalidDatabaseConfiguration, make_fields({}, std::move(reason))};
}

std::string DBConfigError::display() const { return "dbconfig: Invalid database configuration: " + f_.reason; }

}  // namespace rerid::db
