// PIndexError (presence index encoding, rerid::db::pindex) and KIndexError (key index values
// and encoding, rerid::db::kindex). Move-only values; see primitives/store_error.h for the model.
#pragma once

#include <cstdint>
#include <string>

#include "primitives/util_error.h"

namespace rerid::db::pindex {

class PIndexError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    SerializationFailed,
    SerializationFailedToWriteVersionedData,
    DeserializationFailed,
    DeserializationFailedUnknownVersion,
    DeserializationFailedToReadVersionedData,
    InvalidIndexType,
  };
  static const util::ErrorEnumInfo kInfo;

  static PIndexError serialization_failed(std::string reason, util::CborFailure source);
  static PIndexError serialization_failed_to_write_versioned_data(util::UtilError source);
  static PIndexError deserialization_failed(std::string reason, util::CborFailure source);
  static PIndexError deserialization_failed_unknown_version(int32_t version);
  static PIndexError deserialization_failed_to_read_versioned_data(util::UtilError source);
  static PIndexError invalid_index_type(std::string operation, std::string invalid_type);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  PIndexError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db::pindex

namespace rerid::db::kindex {

class KIndexError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    TruncateValue,
    ShortenValue,
    ExpandValue,
    RehydrateValue,
    InvalidValue,
    SerializationFailed,
    SerializationFailedToWriteVersionedData,
    DeserializationFailed,
    DeserializationFailedUnknownVersion,
    DeserializationFailedToReadVersionedData,
    InvalidIndexType,
  };
  static const util::ErrorEnumInfo kInfo;

  static KIndexError truncate_value(std::string operation, int32_t n);
  static KIndexError shorten_value(std::string operation, int32_t n);
  static KIndexError expand_value(std::string operation, int32_t n);
  static KIndexError rehydrate_value(std::string operation);
  static KIndexError invalid_value(std::string operation, std::string reason);
  static KIndexError serialization_failed(std::string reason, util::CborFailure source);
  static KIndexError serialization_failed_to_write_versioned_data(util::UtilError source);
  static KIndexError deserialization_failed(std::string reason, util::CborFailure source);
  static KIndexError deserialization_failed_unknown_version(int32_t version);
  static KIndexError deserialization_failed_to_read_versioned_data(util::UtilError source);
  static KIndexError invalid_index_type(std::string operation, std::string invalid_type);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  KIndexError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db::kindex
