/*
 * Defines the CBOR form of the configuration, state and metadata records through constant tables
 * that drive both reading and writing. A nested field calls the inner record's own codec, so
 * decoding a DBMetaData descends through its config and state down to the algorithm names. The
 * three metadata records also get whole-buffer forms. Table order is the written order and the
 * order in which an array is read, so moving a field changes the stored form. One further function
 * works out how many blocks a superchunk still has room for.
 */
#include "records/records.h"

#include <algorithm>

#include "records/record_table.h"

namespace rerid::db {

namespace {

using namespace record::codec;
using record::Absent;
using record::field;

// name() indexes this list by the enum's numeric value and the parser casts a list index back to
// it, so the order here must follow those values.
constexpr std::string_view kCompressionNames[] = {"none", "lz4", "snappy"};
constexpr std::string_view kEncryptionNames[] = {"none", "aes-gcm-siv"};

// No field states an Absent, so all six are required in the map and array forms alike.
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

// The pindex fields here belong to the superchunk itself; the nested chunk config carries its own
// pair under the same keys.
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

// An empty map reads as the default algorithm, but an empty array fails because default_in_map
// does not cover the array form.
constexpr auto kCompressionConfig = record::table<CompressionConfig>(
    "CompressionConfig",
    field<Nested<CompressionAlgorithm>>("algorithm", &CompressionConfig::algorithm, Absent::default_in_map));

// A null clears the algorithm, whereas a key missing from the map leaves the member's default. The
// writer emits null for an empty optional, so the key itself is always written.
constexpr auto kEncryptionConfig = record::table<EncryptionConfig>(
    "EncryptionConfig",
    field<Optional<Nested<EncryptionAlgorithm>>>("algorithm", &EncryptionConfig::algorithm, Absent::default_in_map));

// Defaults fill absent keys of the map form only.
constexpr auto kDBConfig = record::table<DBConfig>(
    "DBConfig",
    field<Nested<SuperChunkConfig>>("superchunk", &DBConfig::superchunk, Absent::default_in_map),
    field<Nested<CompressionConfig>>("compression", &DBConfig::compression, Absent::default_in_map),
    field<Nested<EncryptionConfig>>("encryption", &DBConfig::encryption, Absent::default_in_map));

// The fingerprint may be null or left out of the map form; an array must still give it a place, as
// in [id, null].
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

// A top-level record's forms as one whole buffer: exactly one item, nothing after it.
#define RERID_WHOLE_RECORD_CODEC(Record)                                                    \
  Result<Record, CborError> Record::from_cbor_slice(std::span<const uint8_t> bytes) {       \
    return decode_whole<Record>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); }); \
  }                                                                                         \
  Result<Bytes, CborEncodeError> Record::to_cbor(const Record& m) {                         \
    return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });           \
  }

// ---- algorithms ----

std::string_view CompressionAlgorithm::name() const { return kCompressionNames[value]; }
std::string_view EncryptionAlgorithm::name() const { return kEncryptionNames[value]; }

Result<CompressionAlgorithm, CborError> CompressionAlgorithm::parse_value_cbor(CborDecoder& d) {
  // A name outside the list fails in the decoder, so the cast below sees only an index into
  // kCompressionNames.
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

RERID_RECORD_CODEC(ChunkConfig, kChunkConfig)
EncodeStatus ChunkConfig::serialize_cbor(std::string_view key, const ChunkConfig& c, CborEncoder& e) {
  // Appends a text key and then the record, which together form one map entry; the head of the
  // enclosing map must already count it.
  e.text(key);
  return serialize_cbor(c, e);
}

RERID_RECORD_CODEC(ChunkState, kChunkState)

RERID_RECORD_CODEC(ChunkMetaData, kChunkMetaData)
RERID_WHOLE_RECORD_CODEC(ChunkMetaData)

// ---- superchunk ----

RERID_RECORD_CODEC(SuperChunkConfig, kSuperChunkConfig)
EncodeStatus SuperChunkConfig::serialize_cbor(std::string_view key, const SuperChunkConfig& c, CborEncoder& e) {
  e.text(key);
  return serialize_cbor(c, e);
}

RERID_RECORD_CODEC(SuperChunkState, kSuperChunkState)

RERID_RECORD_CODEC(SuperChunkMetaData, kSuperChunkMetaData)
RERID_WHOLE_RECORD_CODEC(SuperChunkMetaData)

uint64_t superchunk_room_for_blocks(const SuperChunkConfig& config, const SuperChunkState& state,
                                    uint64_t chunks_present) {
  // Widened to 64 bits so that adding half again cannot wrap for a large 32-bit maxchunks.
  const uint64_t maxchunks = config.maxchunks;
  // The number of chunks ever created may exceed maxchunks by half, and by at least one: 10 gives
  // 15, 1 gives 2 and 0 gives 1.
  const uint64_t bound = maxchunks + std::max<uint64_t>(maxchunks / 2, 1);
  // Both differences stop at zero, since an unsigned subtraction would otherwise wrap to a huge
  // room once a count passes its limit.
  const uint64_t by_created = bound > state.total_chunks_created ? bound - state.total_chunks_created : 0;
  const uint64_t by_present = maxchunks > chunks_present ? maxchunks - chunks_present : 0;
  // The tighter limit decides. With maxchunks 10, 12 created and 4 present, the limits leave 3 and
  // 6 chunks, so 1000 blocks per chunk gives 3000. The chunk count never exceeds maxchunks, so the
  // product of two 32-bit quantities fits in 64 bits.
  return std::min(by_created, by_present) * config.chunk.maxblocks;
}

// ---- store ----

RERID_RECORD_CODEC(CompressionConfig, kCompressionConfig)
RERID_RECORD_CODEC(EncryptionConfig, kEncryptionConfig)
RERID_RECORD_CODEC(DBConfig, kDBConfig)
RERID_RECORD_CODEC(DBState, kDBState)
RERID_RECORD_CODEC(DBMetaData, kDBMetaData)
RERID_WHOLE_RECORD_CODEC(DBMetaData)

}  // namespace rerid::db
