#include "records/records.h"

#include <algorithm>

#include "records/record_table.h"

namespace rerid::db {

namespace {

using namespace record::codec;
using record::Absent;
using record::field;

constexpr std::string_view kCompressionNames[] = {"none", "lz4", "snappy"};
constexpr std::string_view kEncryptionNames[] = {"none", "aes-gcm-siv"};

constexpr auto kChunkConfig = record::table<ChunkConfig>(
    "ChunkConfig",
    field<U32>("maxblocks", &ChunkConfig::maxblocks),
    field<Text>("pindex_type", &ChunkConfig::pindex_type),
    field<F64>("pindex_fpp", &ChunkConfig::pindex_fpp),
    field<Text>("kindex_type", &ChunkConfig::kindex_type),
    field<F64>("kindex_fpp", &ChunkConfig::kindex_fpp),
    field<U8>("kindex_oshift", &ChunkConfig::kindex_oshift));

constexpr auto kChunkState = record::table<ChunkState>(
    "ChunkState",
    field<U32>("version", &ChunkState::version),
    field<Bool>("sealed", &ChunkState::sealed));

constexpr auto kChunkMetaData = record::table<ChunkMetaData>(
    "ChunkMetaData",
    field<U32>("version", &ChunkMetaData::version),
    field<Nested<ChunkConfig>>("config", &ChunkMetaData::config),
    field<Nested<ChunkState>>("state", &ChunkMetaData::state));

constexpr auto kSuperChunkConfig = record::table<SuperChunkConfig>(
    "SuperChunkConfig",
    field<Nested<ChunkConfig>>("chunk", &SuperChunkConfig::chunk),
    field<U32>("maxchunks", &SuperChunkConfig::maxchunks),
    field<Text>("pindex_type", &SuperChunkConfig::pindex_type),
    field<F64>("pindex_fpp", &SuperChunkConfig::pindex_fpp));

// The count defaults to 0 in both forms, so [sealed] alone reads.
constexpr auto kSuperChunkState = record::table<SuperChunkState>(
    "SuperChunkState",
    field<Bool>("sealed", &SuperChunkState::sealed),
    field<U32>("total_chunks_created", &SuperChunkState::total_chunks_created, Absent::default_always));

constexpr auto kSuperChunkMetaData = record::table<SuperChunkMetaData>(
    "SuperChunkMetaData",
    field<U32>("version", &SuperChunkMetaData::version),
    field<Nested<SuperChunkConfig>>("config", &SuperChunkMetaData::config),
    field<Nested<SuperChunkState>>("state", &SuperChunkMetaData::state));

constexpr auto kCompressionConfig = record::table<CompressionConfig>(
    "CompressionConfig",
    field<Nested<CompressionAlgorithm>>("algorithm", &CompressionConfig::algorithm, Absent::default_in_map));

constexpr auto kEncryptionConfig = record::table<EncryptionConfig>(
    "EncryptionConfig",
    field<Optional<Nested<EncryptionAlgorithm>>>("algorithm", &EncryptionConfig::algorithm, Absent::default_in_map));

// Defaults fill absent keys of the map form only.
constexpr auto kDBConfig = record::table<DBConfig>(
    "DBConfig",
    field<Nested<SuperChunkConfig>>("superchunk", &DBConfig::superchunk, Absent::default_in_map),
    field<Nested<CompressionConfig>>("compression", &DBConfig::compression, Absent::default_in_map),
    field<Nested<EncryptionConfig>>("encryption", &DBConfig::encryption, Absent::default_in_map));

constexpr auto kDBState = record::table<DBState>(
    "DBState",
    field<Text>("id", &DBState::id),
    field<Optional<Text>>("encryption_master_key_fingerprint", &DBState::encryption_master_key_fingerprint,
                          Absent::default_in_map));

constexpr auto kDBMetaData = record::table<DBMetaData>(
    "DBMetaData",
    field<U32>("version", &DBMetaData::version),
    field<Nested<DBConfig>>("config", &DBMetaData::config),
    field<Nested<DBState>>("state", &DBMetaData::state));

}  // namespace

// ---- algorithms ----

std::string_view CompressionAlgorithm::name() const { return kCompressionNames[value]; }
std::string_view EncryptionAlgorithm::name() const { return kEncryptionNames[value]; }

Result<CompressionAlgorithm, CborError> CompressionAlgorithm::parse_value_cbor(CborDecoder& d) {
  RERID_TRY_ASSIGN(size_t i, d.read_unit_enum(record::enum_spec<kCompressionNames>()));
  return CompressionAlgorithm(static_cast<Value>(i));
}

EncodeStatus CompressionAlgorithm::serialize_cbor(CompressionAlgorithm a, CborEncoder& e) {
  e.text(a.name());
  return e.status();
}

Result<EncryptionAlgorithm, CborError> EncryptionAlgorithm::parse_value_cbor(CborDecoder& d) {
  RERID_TRY_ASSIGN(size_t i, d.read_unit_enum(record::enum_spec<kEncryptionNames>()));
  return EncryptionAlgorithm(static_cast<Value>(i));
}

EncodeStatus EncryptionAlgorithm::serialize_cbor(EncryptionAlgorithm a, CborEncoder& e) {
  e.text(a.name());
  return e.status();
}

// ---- chunk ----

Result<ChunkConfig, CborError> ChunkConfig::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kChunkConfig);
}
EncodeStatus ChunkConfig::serialize_cbor(const ChunkConfig& v, CborEncoder& e) {
  return record::write(e, kChunkConfig, v);
}
EncodeStatus ChunkConfig::serialize_cbor(std::string_view key, const ChunkConfig& c, CborEncoder& e) {
  e.text(key);
  return serialize_cbor(c, e);
}

Result<ChunkState, CborError> ChunkState::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kChunkState);
}
EncodeStatus ChunkState::serialize_cbor(const ChunkState& v, CborEncoder& e) {
  return record::write(e, kChunkState, v);
}

Result<ChunkMetaData, CborError> ChunkMetaData::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kChunkMetaData);
}
EncodeStatus ChunkMetaData::serialize_cbor(const ChunkMetaData& v, CborEncoder& e) {
  return record::write(e, kChunkMetaData, v);
}
Result<ChunkMetaData, CborError> ChunkMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<ChunkMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}
Result<Bytes, CborEncodeError> ChunkMetaData::to_cbor(const ChunkMetaData& m) {
  return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });
}

// ---- superchunk ----

Result<SuperChunkConfig, CborError> SuperChunkConfig::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kSuperChunkConfig);
}
EncodeStatus SuperChunkConfig::serialize_cbor(const SuperChunkConfig& v, CborEncoder& e) {
  return record::write(e, kSuperChunkConfig, v);
}
EncodeStatus SuperChunkConfig::serialize_cbor(std::string_view key, const SuperChunkConfig& c, CborEncoder& e) {
  e.text(key);
  return serialize_cbor(c, e);
}

Result<SuperChunkState, CborError> SuperChunkState::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kSuperChunkState);
}
EncodeStatus SuperChunkState::serialize_cbor(const SuperChunkState& v, CborEncoder& e) {
  return record::write(e, kSuperChunkState, v);
}

Result<SuperChunkMetaData, CborError> SuperChunkMetaData::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kSuperChunkMetaData);
}
EncodeStatus SuperChunkMetaData::serialize_cbor(const SuperChunkMetaData& v, CborEncoder& e) {
  return record::write(e, kSuperChunkMetaData, v);
}
Result<SuperChunkMetaData, CborError> SuperChunkMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<SuperChunkMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}
Result<Bytes, CborEncodeError> SuperChunkMetaData::to_cbor(const SuperChunkMetaData& m) {
  return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });
}

uint64_t superchunk_room_for_blocks(const SuperChunkConfig& config, const SuperChunkState& state,
                                    uint64_t chunks_present) {
  const uint64_t maxchunks = config.maxchunks;
  const uint64_t bound = maxchunks + std::max<uint64_t>(maxchunks / 2, 1);
  const uint64_t by_created = bound > state.total_chunks_created ? bound - state.total_chunks_created : 0;
  const uint64_t by_present = maxchunks > chunks_present ? maxchunks - chunks_present : 0;
  return std::min(by_created, by_present) * config.chunk.maxblocks;
}

// ---- store ----

Result<CompressionConfig, CborError> CompressionConfig::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kCompressionConfig);
}
EncodeStatus CompressionConfig::serialize_cbor(const CompressionConfig& v, CborEncoder& e) {
  return record::write(e, kCompressionConfig, v);
}

Result<EncryptionConfig, CborError> EncryptionConfig::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kEncryptionConfig);
}
EncodeStatus EncryptionConfig::serialize_cbor(const EncryptionConfig& v, CborEncoder& e) {
  return record::write(e, kEncryptionConfig, v);
}

Result<DBConfig, CborError> DBConfig::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kDBConfig);
}
EncodeStatus DBConfig::serialize_cbor(const DBConfig& v, CborEncoder& e) {
  return record::write(e, kDBConfig, v);
}

Result<DBState, CborError> DBState::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kDBState);
}
EncodeStatus DBState::serialize_cbor(const DBState& v, CborEncoder& e) {
  return record::write(e, kDBState, v);
}

Result<DBMetaData, CborError> DBMetaData::parse_value_cbor(CborDecoder& d) {
  return record::read(d, kDBMetaData);
}
EncodeStatus DBMetaData::serialize_cbor(const DBMetaData& v, CborEncoder& e) {
  return record::write(e, kDBMetaData, v);
}
Result<DBMetaData, CborError> DBMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<DBMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}
Result<Bytes, CborEncodeError> DBMetaData::to_cbor(const DBMetaData& m) {
  return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });
}

}  // namespace rerid::db
