#include "records/records.h"

#include <algorithm>

namespace rerid::db {

namespace {

constexpr std::string_view kCompressionNames[] = {"none", "lz4", "snappy"};
constexpr std::string_view kEncryptionNames[] = {"none", "aes-gcm-siv"};

constexpr std::string_view kChunkConfigKeys[] = {"maxblocks",   "pindex_type", "pindex_fpp",
                                                 "kindex_type", "kindex_fpp",  "kindex_oshift"};
constexpr std::string_view kChunkStateKeys[] = {"version", "sealed"};
constexpr std::string_view kMetaDataKeys[] = {"version", "config", "state"};
constexpr std::string_view kSuperChunkConfigKeys[] = {"chunk", "maxchunks", "pindex_type", "pindex_fpp"};
constexpr std::string_view kSuperChunkStateKeys[] = {"sealed", "total_chunks_created"};
constexpr std::string_view kAlgorithmKeys[] = {"algorithm"};
constexpr std::string_view kDBConfigKeys[] = {"superchunk", "compression", "encryption"};
constexpr std::string_view kDBStateKeys[] = {"id", "encryption_master_key_fingerprint"};

const RecordSpec kChunkConfigSpec{"ChunkConfig", kChunkConfigKeys};
const RecordSpec kChunkStateSpec{"ChunkState", kChunkStateKeys};
const RecordSpec kChunkMetaDataSpec{"ChunkMetaData", kMetaDataKeys};
const RecordSpec kSuperChunkConfigSpec{"SuperChunkConfig", kSuperChunkConfigKeys};
const RecordSpec kSuperChunkStateSpec{"SuperChunkState", kSuperChunkStateKeys};
const RecordSpec kSuperChunkMetaDataSpec{"SuperChunkMetaData", kMetaDataKeys};
const RecordSpec kCompressionConfigSpec{"CompressionConfig", kAlgorithmKeys};
const RecordSpec kEncryptionConfigSpec{"EncryptionConfig", kAlgorithmKeys};
const RecordSpec kDBConfigSpec{"DBConfig", kDBConfigKeys};
const RecordSpec kDBStateSpec{"DBState", kDBStateKeys};
const RecordSpec kDBMetaDataSpec{"DBMetaData", kMetaDataKeys};

const EnumSpec& compression_spec() {
  static const EnumSpec spec(kCompressionNames);
  return spec;
}
const EnumSpec& encryption_spec() {
  static const EnumSpec spec(kEncryptionNames);
  return spec;
}

// Every field required, in both forms.
constexpr auto required = [](size_t, bool) { return false; };

}  // namespace

// ---- algorithms ----

std::string_view CompressionAlgorithm::name() const { return kCompressionNames[value]; }
std::string_view EncryptionAlgorithm::name() const { return kEncryptionNames[value]; }

Result<CompressionAlgorithm, CborError> CompressionAlgorithm::parse_value_cbor(CborDecoder& d) {
  RERID_TRY_ASSIGN(size_t i, d.read_unit_enum(compression_spec()));
  return CompressionAlgorithm(static_cast<Value>(i));
}

EncodeStatus CompressionAlgorithm::serialize_cbor(CompressionAlgorithm a, CborEncoder& e) {
  e.text(a.name());
  return e.status();
}

Result<EncryptionAlgorithm, CborError> EncryptionAlgorithm::parse_value_cbor(CborDecoder& d) {
  RERID_TRY_ASSIGN(size_t i, d.read_unit_enum(encryption_spec()));
  return EncryptionAlgorithm(static_cast<Value>(i));
}

EncodeStatus EncryptionAlgorithm::serialize_cbor(EncryptionAlgorithm a, CborEncoder& e) {
  e.text(a.name());
  return e.status();
}

// ---- chunk ----

Result<ChunkConfig, CborError> ChunkConfig::parse_value_cbor(CborDecoder& d) {
  ChunkConfig c;
  RERID_TRY(d.read_record(
      kChunkConfigSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(c.maxblocks, d.read_u32());
          case 1: return read_into(c.pindex_type, d.read_text());
          case 2: return read_into(c.pindex_fpp, d.read_f64());
          case 3: return read_into(c.kindex_type, d.read_text());
          case 4: return read_into(c.kindex_fpp, d.read_f64());
          default: return read_into(c.kindex_oshift, d.read_u8());
        }
      },
      required));
  return c;
}

EncodeStatus ChunkConfig::serialize_cbor(std::string_view key, const ChunkConfig& c, CborEncoder& e) {
  e.text(key);
  e.map_head(6);
  e.text("maxblocks");
  e.uint(c.maxblocks);
  e.text("pindex_type");
  e.text(c.pindex_type);
  e.text("pindex_fpp");
  e.f64(c.pindex_fpp);
  e.text("kindex_type");
  e.text(c.kindex_type);
  e.text("kindex_fpp");
  e.f64(c.kindex_fpp);
  e.text("kindex_oshift");
  e.uint(c.kindex_oshift);
  return e.status();
}

Result<ChunkState, CborError> ChunkState::parse_value_cbor(CborDecoder& d) {
  ChunkState s;
  RERID_TRY(d.read_record(
      kChunkStateSpec,
      [&](size_t i) -> CborStatus {
        if (i == 0) return read_into(s.version, d.read_u32());
        return read_into(s.sealed, d.read_bool());
      },
      required));
  return s;
}

EncodeStatus ChunkState::serialize_cbor(const ChunkState& s, CborEncoder& e) {
  e.map_head(2);
  e.text("version");
  e.uint(s.version);
  e.text("sealed");
  e.boolean(s.sealed);
  return e.status();
}

Result<ChunkMetaData, CborError> ChunkMetaData::parse_value_cbor(CborDecoder& d) {
  ChunkMetaData m;
  RERID_TRY(d.read_record(
      kChunkMetaDataSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(m.version, d.read_u32());
          case 1: return read_into(m.config, ChunkConfig::parse_value_cbor(d));
          default: return read_into(m.state, ChunkState::parse_value_cbor(d));
        }
      },
      required));
  return m;
}

Result<ChunkMetaData, CborError> ChunkMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<ChunkMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}

EncodeStatus ChunkMetaData::serialize_cbor(const ChunkMetaData& m, CborEncoder& e) {
  e.map_head(3);
  e.text("version");
  e.uint(m.version);
  RERID_TRY(ChunkConfig::serialize_cbor("config", m.config, e));
  e.text("state");
  return ChunkState::serialize_cbor(m.state, e);
}

Result<Bytes, CborEncodeError> ChunkMetaData::to_cbor(const ChunkMetaData& m) {
  return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });
}

// ---- superchunk ----

Result<SuperChunkConfig, CborError> SuperChunkConfig::parse_value_cbor(CborDecoder& d) {
  SuperChunkConfig c;
  RERID_TRY(d.read_record(
      kSuperChunkConfigSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(c.chunk, ChunkConfig::parse_value_cbor(d));
          case 1: return read_into(c.maxchunks, d.read_u32());
          case 2: return read_into(c.pindex_type, d.read_text());
          default: return read_into(c.pindex_fpp, d.read_f64());
        }
      },
      required));
  return c;
}

EncodeStatus SuperChunkConfig::serialize_cbor(std::string_view key, const SuperChunkConfig& c,
                                              CborEncoder& e) {
  e.text(key);
  e.map_head(4);
  RERID_TRY(ChunkConfig::serialize_cbor("chunk", c.chunk, e));
  e.text("maxchunks");
  e.uint(c.maxchunks);
  e.text("pindex_type");
  e.text(c.pindex_type);
  e.text("pindex_fpp");
  e.f64(c.pindex_fpp);
  return e.status();
}

Result<SuperChunkState, CborError> SuperChunkState::parse_value_cbor(CborDecoder& d) {
  SuperChunkState s;
  RERID_TRY(d.read_record(
      kSuperChunkStateSpec,
      [&](size_t i) -> CborStatus {
        if (i == 0) return read_into(s.sealed, d.read_bool());
        return read_into(s.total_chunks_created, d.read_u32());
      },
      // The count defaults to 0 in both forms, so [sealed] alone reads.
      [&](size_t i, bool) {
        if (i != 1) return false;
        s.total_chunks_created = 0;
        return true;
      }));
  return s;
}

EncodeStatus SuperChunkState::serialize_cbor(const SuperChunkState& s, CborEncoder& e) {
  e.map_head(2);
  e.text("sealed");
  e.boolean(s.sealed);
  e.text("total_chunks_created");
  e.uint(s.total_chunks_created);
  return e.status();
}

Result<SuperChunkMetaData, CborError> SuperChunkMetaData::parse_value_cbor(CborDecoder& d) {
  SuperChunkMetaData m;
  RERID_TRY(d.read_record(
      kSuperChunkMetaDataSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(m.version, d.read_u32());
          case 1: return read_into(m.config, SuperChunkConfig::parse_value_cbor(d));
          default: return read_into(m.state, SuperChunkState::parse_value_cbor(d));
        }
      },
      required));
  return m;
}

Result<SuperChunkMetaData, CborError> SuperChunkMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<SuperChunkMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}

EncodeStatus SuperChunkMetaData::serialize_cbor(const SuperChunkMetaData& m, CborEncoder& e) {
  e.map_head(3);
  e.text("version");
  e.uint(m.version);
  RERID_TRY(SuperChunkConfig::serialize_cbor("config", m.config, e));
  e.text("state");
  return SuperChunkState::serialize_cbor(m.state, e);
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
  CompressionConfig c;
  RERID_TRY(d.read_record(
      kCompressionConfigSpec,
      [&](size_t) -> CborStatus { return read_into(c.algorithm, CompressionAlgorithm::parse_value_cbor(d)); },
      [&](size_t, bool array_form) {
        c.algorithm = AlgorithmConfig::default_algorithm();
        return !array_form;
      }));
  return c;
}

EncodeStatus CompressionConfig::serialize_cbor(const CompressionConfig& c, CborEncoder& e) {
  e.map_head(1);
  e.text("algorithm");
  return CompressionAlgorithm::serialize_cbor(c.algorithm, e);
}

Result<EncryptionConfig, CborError> EncryptionConfig::parse_value_cbor(CborDecoder& d) {
  EncryptionConfig c;
  RERID_TRY(d.read_record(
      kEncryptionConfigSpec,
      [&](size_t) -> CborStatus {
        RERID_TRY_ASSIGN(bool absent, d.read_null_as_absent());
        if (absent) {
          c.algorithm.reset();
          return {};
        }
        return read_into(c.algorithm, EncryptionAlgorithm::parse_value_cbor(d));
      },
      [&](size_t, bool array_form) {
        c.algorithm.reset();
        return !array_form;
      }));
  return c;
}

EncodeStatus EncryptionConfig::serialize_cbor(const EncryptionConfig& c, CborEncoder& e) {
  e.map_head(1);
  e.text("algorithm");
  if (!c.algorithm) {
    e.null();
    return e.status();
  }
  return EncryptionAlgorithm::serialize_cbor(*c.algorithm, e);
}

Result<DBConfig, CborError> DBConfig::parse_value_cbor(CborDecoder& d) {
  DBConfig c;
  RERID_TRY(d.read_record(
      kDBConfigSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(c.superchunk, SuperChunkConfig::parse_value_cbor(d));
          case 1: return read_into(c.compression, CompressionConfig::parse_value_cbor(d));
          default: return read_into(c.encryption, EncryptionConfig::parse_value_cbor(d));
        }
      },
      // Defaults fill absent keys of the map form only.
      [&](size_t i, bool array_form) {
        if (array_form) return false;
        if (i == 0) c.superchunk = SuperChunkConfig::default_config();
        if (i == 1) c.compression = CompressionConfig{};
        if (i == 2) c.encryption = EncryptionConfig{};
        return true;
      }));
  return c;
}

EncodeStatus DBConfig::serialize_cbor(const DBConfig& c, CborEncoder& e) {
  e.map_head(3);
  RERID_TRY(SuperChunkConfig::serialize_cbor("superchunk", c.superchunk, e));
  e.text("compression");
  RERID_TRY(CompressionConfig::serialize_cbor(c.compression, e));
  e.text("encryption");
  return EncryptionConfig::serialize_cbor(c.encryption, e);
}

Result<DBState, CborError> DBState::parse_value_cbor(CborDecoder& d) {
  DBState s;
  RERID_TRY(d.read_record(
      kDBStateSpec,
      [&](size_t i) -> CborStatus {
        if (i == 0) return read_into(s.id, d.read_text());
        RERID_TRY_ASSIGN(bool absent, d.read_null_as_absent());
        if (absent) {
          s.encryption_master_key_fingerprint.reset();
          return {};
        }
        return read_into(s.encryption_master_key_fingerprint, d.read_text());
      },
      [&](size_t i, bool array_form) { return i == 1 && !array_form; }));
  return s;
}

EncodeStatus DBState::serialize_cbor(const DBState& s, CborEncoder& e) {
  e.map_head(2);
  e.text("id");
  e.text(s.id);
  e.text("encryption_master_key_fingerprint");
  if (s.encryption_master_key_fingerprint)
    e.text(*s.encryption_master_key_fingerprint);
  else
    e.null();
  return e.status();
}

Result<DBMetaData, CborError> DBMetaData::parse_value_cbor(CborDecoder& d) {
  DBMetaData m;
  RERID_TRY(d.read_record(
      kDBMetaDataSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(m.version, d.read_u32());
          case 1: return read_into(m.config, DBConfig::parse_value_cbor(d));
          default: return read_into(m.state, DBState::parse_value_cbor(d));
        }
      },
      required));
  return m;
}

Result<DBMetaData, CborError> DBMetaData::from_cbor_slice(std::span<const uint8_t> bytes) {
  return decode_whole<DBMetaData>(bytes, [](CborDecoder& d) { return parse_value_cbor(d); });
}

EncodeStatus DBMetaData::serialize_cbor(const DBMetaData& m, CborEncoder& e) {
  e.map_head(3);
  e.text("version");
  e.uint(m.version);
  e.text("config");
  RERID_TRY(DBConfig::serialize_cbor(m.config, e));
  e.text("state");
  return DBState::serialize_cbor(m.state, e);
}

Result<Bytes, CborEncodeError> DBMetaData::to_cbor(const DBMetaData& m) {
  return encode_to_bytes([&](CborEncoder& e) { return serialize_cbor(m, e); });
}

}  // namespace rerid::db
