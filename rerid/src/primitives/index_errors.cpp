/*
 * Builds the pindex and kindex errors and renders their texts. A factory hands its arguments to a
 * field builder, which sets just the fields it was given and leaves the rest at their defaults,
 * then joins the result with a Kind. display() switches on that Kind and reads the same fields
 * back, so factory, variant table and display case must agree on what is stored. A wrapped CBOR or
 * utility failure travels as the source and does not appear in the text.
 */
#include "primitives/index_errors.h"

namespace rerid::db {
namespace {

using F = util::ErrorField;
using util::Cause;
using util::ErrorFields;

// The two versioned-data variants list a source alone: their text is fixed and the wrapped
// UtilError holds the detail.
constexpr util::ErrorVariantInfo kPIndexVariants[] = {
    {"SerializationFailed", {F::reason, F::backtrace, F::source}},
    {"SerializationFailedToWriteVersionedData", {F::source}},
    {"DeserializationFailed", {F::reason, F::backtrace, F::source}},
    {"DeserializationFailedUnknownVersion", {F::version, F::backtrace}},
    {"DeserializationFailedToReadVersionedData", {F::source}},
    {"InvalidIndexType", {F::operation, F::invalid_type, F::backtrace}},
};

// The last six rows match kPIndexVariants in name and fields, so a change to one of them concerns
// both tables. The first five exist only for kindex.
constexpr util::ErrorVariantInfo kKIndexVariants[] = {
    {"TruncateValue", {F::operation, F::n, F::backtrace}},
    {"ShortenValue", {F::operation, F::n, F::backtrace}},
    {"ExpandValue", {F::operation, F::n, F::backtrace}},
    {"RehydrateValue", {F::operation, F::backtrace}},
    {"InvalidValue", {F::operation, F::reason, F::backtrace}},
    {"SerializationFailed", {F::reason, F::backtrace, F::source}},
    {"SerializationFailedToWriteVersionedData", {F::source}},
    {"DeserializationFailed", {F::reason, F::backtrace, F::source}},
    {"DeserializationFailedUnknownVersion", {F::version, F::backtrace}},
    {"DeserializationFailedToReadVersionedData", {F::source}},
    {"InvalidIndexType", {F::operation, F::invalid_type, F::backtrace}},
};

// Shared by the four CBOR factories of both error types. The failure moves to the heap and the
// Cause takes over the unique_ptr, so the finished error owns it.
ErrorFields cbor_fields(std::string reason, util::CborFailure source) {
  ErrorFields f;
  f.reason = std::move(reason);
  // The cbor tag must go with the concrete type stored behind the pointer; change the two
  // together.
  f.source = Cause::of(util::CauseKind::cbor, std::make_unique<util::CborFailure>(std::move(source)));
  return f;
}

// Sets no reason, since the versioned-data texts have no place for one. The detail is reached
// through the source.
ErrorFields nested_fields(util::UtilError source) {
  ErrorFields f;
  f.source = Cause::nested(std::move(source));
  return f;
}

// Stores the bare number and leaves formatting to display(), where version 9 ends the text with
// "Unknown data version: 9".
ErrorFields version_fields(int32_t version) {
  ErrorFields f;
  f.version = version;
  return f;
}

// The offending type goes into invalid_type and not into reason, because display() reads it from
// there.
ErrorFields type_fields(std::string operation, std::string invalid_type) {
  ErrorFields f;
  f.operation = std::move(operation);
  f.invalid_type = std::move(invalid_type);
  return f;
}

// Serves the three errors about a byte width and also rehydrate_value, which has no width.
ErrorFields width_fields(std::string operation, int32_t n) {
  ErrorFields f;
  f.operation = std::move(operation);
  f.n = n;
  return f;
}

}  // namespace

namespace pindex {

// std::size takes the row count from the table, so adding a row needs no edit here.
const util::ErrorEnumInfo PIndexError::kInfo = {"PIndexError", kPIndexVariants, std::size(kPIndexVariants)};

// The reason becomes part of the visible text, while the CBOR failure is kept only as the source.
PIndexError PIndexError::serialization_failed(std::string reason, util::CborFailure source) {
  return {Kind::SerializationFailed, cbor_fields(std::move(reason), std::move(source))};
}
PIndexError PIndexError::serialization_failed_to_write_versioned_data(util::UtilError source) {
  return {Kind::SerializationFailedToWriteVersionedData, nested_fields(std::move(source))};
}
PIndexError PIndexError::deserialization_failed(std::string reason, util::CborFailure source) {
  return {Kind::DeserializationFailed, cbor_fields(std::move(reason), std::move(source))};
}
PIndexError PIndexError::deserialization_failed_unknown_version(int32_t version) {
  return {Kind::DeserializationFailedUnknownVersion, version_fields(version)};
}
PIndexError PIndexError::deserialization_failed_to_read_versioned_data(util::UtilError source) {
  return {Kind::DeserializationFailedToReadVersionedData, nested_fields(std::move(source))};
}
PIndexError PIndexError::invalid_index_type(std::string operation, std::string invalid_type) {
  return {Kind::InvalidIndexType, type_fields(std::move(operation), std::move(invalid_type))};
}

// There is no default case, so a new Kind needs its own case here; without one it would fall
// through to the empty text at the end.
std::string PIndexError::display() const {
  switch (kind()) {
    case Kind::SerializationFailed: return "pindex: Serialization failed: " + f_.reason;
    case Kind::SerializationFailedToWriteVersionedData: return "pindex: Serialization failed to write versioned data";
    case Kind::DeserializationFailed: return "pindex: Deserialization failed: " + f_.reason;
    case Kind::DeserializationFailedUnknownVersion:
      return "pindex: Deserialization failed: Unknown data version: " + std::to_string(f_.version);
    case Kind::DeserializationFailedToReadVersionedData: return "pindex: Deserialization failed to read versioned data";
    case Kind::InvalidIndexType: return "pindex: " + f_.operation + " failed: Invalid index type: " + f_.invalid_type;
  }
  // Reached only when kind() holds a value that no case covers.
  return {};
}

}  // namespace pindex

namespace kindex {

const util::ErrorEnumInfo KIndexError::kInfo = {"KIndexError", kKIndexVariants, std::size(kKIndexVariants)};

KIndexError KIndexError::truncate_value(std::string operation, int32_t n) {
  return {Kind::TruncateValue, width_fields(std::move(operation), n)};
}
KIndexError KIndexError::shorten_value(std::string operation, int32_t n) {
  return {Kind::ShortenValue, width_fields(std::move(operation), n)};
}
KIndexError KIndexError::expand_value(std::string operation, int32_t n) {
  return {Kind::ExpandValue, width_fields(std::move(operation), n)};
}
KIndexError KIndexError::rehydrate_value(std::string operation) {
  // The 0 is a filler: RehydrateValue lists no n, and its text leaves the number out.
  return {Kind::RehydrateValue, width_fields(std::move(operation), 0)};
}
KIndexError KIndexError::invalid_value(std::string operation, std::string reason) {
  // Uses util::make_fields because none of the local builders sets an operation and a reason
  // together.
  return {Kind::InvalidValue, util::make_fields(std::move(operation), std::move(reason))};
}
KIndexError KIndexError::serialization_failed(std::string reason, util::CborFailure source) {
  return {Kind::SerializationFailed, cbor_fields(std::move(reason), std::move(source))};
}
KIndexError KIndexError::serialization_failed_to_write_versioned_data(util::UtilError source) {
  return {Kind::SerializationFailedToWriteVersionedData, nested_fields(std::move(source))};
}
KIndexError KIndexError::deserialization_failed(std::string reason, util::CborFailure source) {
  return {Kind::DeserializationFailed, cbor_fields(std::move(reason), std::move(source))};
}
KIndexError KIndexError::deserialization_failed_unknown_version(int32_t version) {
  return {Kind::DeserializationFailedUnknownVersion, version_fields(version)};
}
KIndexError KIndexError::deserialization_failed_to_read_versioned_data(util::UtilError source) {
  return {Kind::DeserializationFailedToReadVersionedData, nested_fields(std::move(source))};
}
KIndexError KIndexError::invalid_index_type(std::string operation, std::string invalid_type) {
  return {Kind::InvalidIndexType, type_fields(std::move(operation), std::move(invalid_type))};
}

// The width cases put the operation first and the byte count last: shorten_value("encode", 4)
// gives "kindex: encode: Failed to losslessly shorten value to 4 bytes".
std::string KIndexError::display() const {
  // Formatted ahead of the switch, so it runs for every kind, though just the truncate, shorten
  // and expand cases use it.
  const std::string n = std::to_string(f_.n);
  switch (kind()) {
    case Kind::TruncateValue: return "kindex: " + f_.operation + ": Failed to truncate value to " + n + " bytes";
    case Kind::ShortenValue: return "kindex: " + f_.operation + ": Failed to losslessly shorten value to " + n + " bytes";
    case Kind::ExpandValue: return "kindex: " + f_.operation + ": Failed to expand value to " + n + " bytes";
    case Kind::RehydrateValue: return "kindex: " + f_.operation + ": Failed to rehydrate value";
    case Kind::InvalidValue: return "kindex: " + f_.operation + ": Invalid value for this index: " + f_.reason;
    case Kind::SerializationFailed: return "kindex: Serialization failed: " + f_.reason;
    case Kind::SerializationFailedToWriteVersionedData: return "kindex: Serialization failed to write versioned data";
    case Kind::DeserializationFailed: return "kindex: Deserialization failed: " + f_.reason;
    case Kind::DeserializationFailedUnknownVersion:
      return "kindex: Deserialization failed: Unknown data version: " + std::to_string(f_.version);
    case Kind::DeserializationFailedToReadVersionedData: return "kindex: Deserialization failed to read versioned data";
    case Kind::InvalidIndexType: return "kindex: " + f_.operation + " failed: Invalid index type: " + f_.invalid_type;
  }
  // As in PIndexError, an uncovered kind yields an empty text and not a failure.
  return {};
}

}  // namespace kindex
}  // namespace rerid::db
