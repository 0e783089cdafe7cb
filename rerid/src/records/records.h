// The chunk store's metadata records: the store's DBMetaData, each superchunk's
// SuperChunkMetaData and each chunk's ChunkMetaData, with their configuration and state
// records and the two algorithm enums. Plain values owning their texts; values that the
// store does not interpret (versions, ids, index settings) are kept exactly as read.
//
// Each record has `parse_value_cbor` (one item at the decoder's position) and
// `serialize_cbor` (appends one item); the three top-level records add `from_cbor_slice`
// (a whole buffer) and `to_cbor` (a new byte vector).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/cbor.h"

namespace rerid::db {

using Bytes = std::vector<uint8_t>;

struct CompressionAlgorithm {
  enum Value : uint8_t { none = 0, lz4 = 1, snappy = 2 };
  Value value = snappy;

  constexpr CompressionAlgorithm(Value v = snappy) : value(v) {}
  std::string_view name() const;
  bool operator==(const CompressionAlgorithm&) const = default;

  static Result<CompressionAlgorithm, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(CompressionAlgorithm a, CborEncoder& e);
};

struct EncryptionAlgorithm {
  enum Value : uint8_t { none = 0, aes_gcm_siv = 1 };
  Value value = none;

  constexpr EncryptionAlgorithm(Value v = none) : value(v) {}
  std::string_view name() const;
  bool operator==(const EncryptionAlgorithm&) const = default;

  static Result<EncryptionAlgorithm, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(EncryptionAlgorithm a, CborEncoder& e);
};

struct AlgorithmConfig {
  // The compression setting of a store whose record does not give one.
  static constexpr CompressionAlgorithm default_algorithm() { return CompressionAlgorithm::snappy; }
};

struct ChunkConfig {
  uint32_t maxblocks = 16250;
  std::string pindex_type = "q";
  double pindex_fpp = 0.0001;
  std::string kindex_type = "cmm10";
  double kindex_fpp = 0.000000001;
  uint8_t kindex_oshift = 8;

  bool operator==(const ChunkConfig&) const = default;
  static Result<ChunkConfig, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const ChunkConfig& c, CborEncoder& e);
  // Appends `key` and then the configuration (one map entry of the enclosing record).
  static EncodeStatus serialize_cbor(std::string_view key, const ChunkConfig& c, CborEncoder& e);
};

struct ChunkState {
  uint32_t version = 0;
  bool sealed = false;

  bool operator==(const ChunkState&) const = default;
  static Result<ChunkState, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const ChunkState& s, CborEncoder& e);
};

struct ChunkMetaData {
  uint32_t version = 0;
  ChunkConfig config;
  ChunkState state;

  bool operator==(const ChunkMetaData&) const = default;
  static Result<ChunkMetaData, CborError> parse_value_cbor(CborDecoder& d);
  static Result<ChunkMetaData, CborError> from_cbor_slice(std::span<const uint8_t> bytes);
  static EncodeStatus serialize_cbor(const ChunkMetaData& m, CborEncoder& e);
  static Result<Bytes, CborEncodeError> to_cbor(const ChunkMetaData& m);
};

struct SuperChunkConfig {
  ChunkConfig chunk;
  uint32_t maxchunks = 32;
  std::string pindex_type = "q";
  double pindex_fpp = 0.0001;

  // The default superchunk configuration (the member defaults above).
  static SuperChunkConfig default_config() { return {}; }

  bool operator==(const SuperChunkConfig&) const = default;
  static Result<SuperChunkConfig, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const SuperChunkConfig& c, CborEncoder& e);
  // Appends `key` and then the configuration.
  static EncodeStatus serialize_cbor(std::string_view key, const SuperChunkConfig& c, CborEncoder& e);
};

struct SuperChunkState {
  bool sealed = false;
  uint32_t total_chunks_created = 0;

  bool operator==(const SuperChunkState&) const = default;
  static Result<SuperChunkState, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const SuperChunkState& s, CborEncoder& e);
};

struct SuperChunkMetaData {
  uint32_t version = 0;
  SuperChunkConfig config;
  SuperChunkState state;

  bool operator==(const SuperChunkMetaData&) const = default;
  static Result<SuperChunkMetaData, CborError> parse_value_cbor(CborDecoder& d);
  static Result<SuperChunkMetaData, CborError> from_cbor_slice(std::span<const uint8_t> bytes);
  static EncodeStatus serialize_cbor(const SuperChunkMetaData& m, CborEncoder& e);
  static Result<Bytes, CborEncodeError> to_cbor(const SuperChunkMetaData& m);
};

// Room of a superchunk for new blocks, not counting the free capacity of its last chunk:
// min(maxchunks + max(maxchunks / 2, 1) - total_chunks_created, maxchunks - chunks_present),
// each difference floored at 0, times chunk.maxblocks. Computed in 64 bits, so no
// stored value can wrap it; the result is below 2^64 - 2^32.
uint64_t superchunk_room_for_blocks(const SuperChunkConfig& config, const SuperChunkState& state,
                                    uint64_t chunks_present);

struct CompressionConfig {
  CompressionAlgorithm algorithm = AlgorithmConfig::default_algorithm();

  bool operator==(const CompressionConfig&) const = default;
  static Result<CompressionConfig, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const CompressionConfig& c, CborEncoder& e);
};

// The encryption setting has three states: not set (no value), "none" and "aes-gcm-siv".
struct EncryptionConfig {
  std::optional<EncryptionAlgorithm> algorithm;

  bool operator==(const EncryptionConfig&) const = default;
  static Result<EncryptionConfig, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const EncryptionConfig& c, CborEncoder& e);
};

struct DBConfig {
  SuperChunkConfig superchunk;
  CompressionConfig compression;
  EncryptionConfig encryption;

  bool operator==(const DBConfig&) const = default;
  static Result<DBConfig, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const DBConfig& c, CborEncoder& e);
};

struct DBState {
  std::string id;
  // Present for an encrypted store. Not a secret, but derived from the master key.
  std::optional<std::string> encryption_master_key_fingerprint;

  bool operator==(const DBState&) const = default;
  static Result<DBState, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const DBState& s, CborEncoder& e);
};

struct DBMetaData {
  uint32_t version = 0;
  DBConfig config;
  DBState state;

  bool operator==(const DBMetaData&) const = default;
  static Result<DBMetaData, CborError> parse_value_cbor(CborDecoder& d);
  static Result<DBMetaData, CborError> from_cbor_slice(std::span<const uint8_t> bytes);
  static EncodeStatus serialize_cbor(const DBMetaData& m, CborEncoder& e);
  static Result<Bytes, CborEncodeError> to_cbor(const DBMetaData& m);
};

// Encodes one record with `write(encoder)` into a new byte vector.
template <class Write>
Result<Bytes, CborEncodeError> encode_to_bytes(Write&& write) {
  CborEncoder e;
  RERID_TRY(write(e));
  return e.take();
}

}  // namespace rerid::db
