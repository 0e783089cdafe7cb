#include "primitives/util_error.h"

namespace rerid::util {
namespace {

using F = ErrorField;
constexpr ErrorVariantInfo kVariants[] = {
    {"UnexpectedHashData", {F::reason, F::backtrace, F::source}},
    {"MismatchingHash", {F::contents_hash, F::expected_hash, F::backtrace}},
    {"UnknownHashAlgorithm", {F::algorithm, F::backtrace}},
    {"HashGenerationFailure", {F::reason, F::backtrace, F::source}},
    {"IOError", {F::reason, F::path, F::backtrace, F::source}},
    {"InvalidVersionedData", {F::reason, F::backtrace, F::source}},
    {"RemotePathAuthError", {F::operation, F::reason}},
    {"InvalidVersionedDataLeaf", {F::reason, F::backtrace}},
    {"OtherError", {F::reason, F::backtrace, F::source}},
    {"OtherLeafError", {F::reason, F::backtrace}},
    {"UtilNestedError", {F::reason, F::source}},
};

ErrorFields with_reason(std::string reason, Cause source = {}) {
  ErrorFields f;
  f.reason = std::move(reason);
  f.source = std::move(source);
  return f;
}

}  // namespace

const ErrorEnumInfo UtilError::kInfo = {"UtilError", kVariants, std::size(kVariants)};

UtilError UtilError::unexpected_hash_data(std::string reason, JsonError source) {
  return {Kind::UnexpectedHashData, with_reason(std::move(reason), Cause::of(CauseKind::json, std::make_unique<JsonError>(std::move(source))))};
}

UtilError UtilError::mismatching_hash(std::string contents_hash, std::string expected_hash) {
  ErrorFields f;
  f.contents_hash = std::move(contents_hash);
  f.expected_hash = std::move(expected_hash);
  return {Kind::MismatchingHash, std::move(f)};
}

UtilError UtilError::unknown_hash_algorithm(std::string algorithm) {
  ErrorFields f;
  f.algorithm = std::move(algorithm);
  return {Kind::UnknownHashAlgorithm, std::move(f)};
}

UtilError UtilError::hash_generation_failure(std::string reason, Cause any_source) {
  return {Kind::HashGenerationFailure, with_reason(std::move(reason), std::move(any_source))};
}

UtilError UtilError::io_error(std::string reason, std::optional<std::filesystem::path> path, IoError source) {
  ErrorFields f = with_reason(std::move(reason), Cause::io(std::move(source)));
  f.path = std::move(path);
  return {Kind::IOError, std::move(f)};
}

UtilError UtilError::invalid_versioned_data(std::string reason, Cause any_source) {
  return {Kind::InvalidVersionedData, with_reason(std::move(reason), std::move(any_source))};
}

UtilError UtilError::remote_path_auth_error(std::string operation, std::string reason) {
  ErrorFields f = with_reason(std::move(reason));
  f.operation = std::move(operation);
  return {Kind::RemotePathAuthError, std::move(f)};
}

UtilError UtilError::invalid_versioned_data_leaf(std::string reason) {
  return {Kind::InvalidVersionedDataLeaf, with_reason(std::move(reason))};
}

UtilError UtilError::other_error(std::string reason, Cause any_source) {
  return {Kind::OtherError, with_reason(std::move(reason), std::move(any_source))};
}

UtilError UtilError::other_leaf_error(std::string reason) { return {Kind::OtherLeafError, with_reason(std::move(reason))}; }

UtilError UtilError::nested(std::string reason, UtilError source) {
  return {Kind::UtilNestedError, with_reason(std::move(reason), Cause::nested(std::move(source)))};
}

std::string UtilError::display() const {
  switch (kind()) {
    case Kind::UnexpectedHashData: return "util: Unexpected hash data: " + f_.reason;
    case Kind::MismatchingHash:
      return "util: Contents hash " + f_.contents_hash + " does not match expected hash " + f_.expected_hash;
    case Kind::UnknownHashAlgorithm: return "util: Unknown hash algorithm: " + f_.algorithm;
    case Kind::HashGenerationFailure: return "util: Failed to generate hash: " + f_.reason;
    case Kind::IOError: return "util: IO error: " + f_.reason + path_suffix();
    case Kind::InvalidVersionedData:
    case Kind::InvalidVersionedDataLeaf: return "util: Invalid versioned data: " + f_.reason;
    case Kind::RemotePathAuthError: return "Util: Remote path auth error: " + f_.operation + " : " + f_.reason;
    case Kind::OtherError:
    case Kind::OtherLeafError:
    case Kind::UtilNestedError: return "util: Other error: " + f_.reason;
  }
  return {};
}

bool UtilError::is_not_found(const UtilError& e) {
  const UtilError* cur = &e;
  while (cur->kind() == Kind::UtilNestedError) cur = static_cast<const UtilError*>(cur->nested_source());
  return cur->kind() == Kind::IOError && cur->io_source()->is_not_found();
}

}  // namespace rerid::util
