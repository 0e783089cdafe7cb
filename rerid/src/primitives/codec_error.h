// CodecError (compression and encryption codecs) and DBConfigError (store configuration).
// Move-only values; see primitives/store_error.h for the model.
#pragma once

#include <string>

#include "primitives/util_error.h"

namespace rerid::db {

class CodecError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    CodecGeneralError,
    CodecLeafError,
    EncryptionGeneralError,
    EncryptionLeafError,
    EncryptionUtilError,
    EncryptionNestedError,
  };
  static const util::ErrorEnumInfo kInfo;

  static CodecError codec_general_error(std::string operation, std::string reason, util::Cause any_source);
  static CodecError codec_leaf_error(std::string operation, std::string reason);
  static CodecError encryption_general_error(std::string operation, std::string reason, util::Cause any_source);
  static CodecError encryption_leaf_error(std::string operation, std::string reason);
  static CodecError encryption_util_error(std::string operation, std::string reason, util::UtilError source);
  static CodecError encryption_nested_error(std::string operation, std::string reason, CodecError source);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  CodecError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

class DBConfigError final : public util::StoreError {
 public:
  enum class Kind : uint8_t { InvalidDatabaseConfiguration };
  static const util::ErrorEnumInfo kInfo;

  static DBConfigError invalid_database_configuration(std::string reason);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  DBConfigError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db
