// UtilError: errors of rerid::util (file utilities, versioned data, hash companions, the remote
// share connection). Move-only values; see store_error.h for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/store_error.h"

namespace rerid::util {

class UtilError final : public StoreError {
 public:
  enum class Kind : uint8_t {
    UnexpectedHashData,
    MismatchingHash,
    UnknownHashAlgorithm,
    HashGenerationFailure,
    IOError,
    InvalidVersionedData,
    RemotePathAuthError,
    InvalidVersionedDataLeaf,
    OtherError,
    OtherLeafError,
    UtilNestedError,
  };
  static const ErrorEnumInfo kInfo;

  static UtilError unexpected_hash_data(std::string reason, JsonError source);
  static UtilError mismatching_hash(std::string contents_hash, std::string expected_hash);
  static UtilError unknown_hash_algorithm(std::string algorithm);
  static UtilError hash_generation_failure(std::string reason, Cause any_source);
  static UtilError io_error(std::string reason, std::optional<std::filesystem::path> path, IoError source);
  static UtilError invalid_versioned_data(std::string reason, Cause any_source);
  static UtilError remote_path_auth_error(std::string operation, std::string reason);
  static UtilError invalid_versioned_data_leaf(std::string reason);
  static UtilError other_error(std::string reason, Cause any_source);
  static UtilError other_leaf_error(std::string reason);
  static UtilError nested(std::string reason, UtilError source);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

  // Through UtilNestedError to the first other variant: true only for an IOError whose I/O error
  // is of the not-found kind.
  static bool is_not_found(const UtilError& e);

 private:
  UtilError(Kind k, ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::util
