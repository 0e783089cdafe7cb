// Store, superchunk and chunk metadata records: exact written bytes, accepted forms, defaults,
// errors and the room rule.
#include <gtest/gtest.h>

#include "records/records.h"
#include "records_test_util.h"

namespace rerid::db {
namespace {

using test::Bytes;
using test::cat;
using test::decode;
using test::encode;
using test::error_text;
using test::hex;
using test::to_hex;
using test::txt;

// Compares the records' encoders and decoders with bytes spelled out by hand: expected records are
// built from hex and text pieces, and the decoders are fed reordered, shortened and damaged input.
// The expected bytes nest, this default chunk configuration inside the default superchunk
// configuration and that inside the sample store record, so a changed default or field order shows
// up in several tests at once. Decoding results are compared as values, as bytes written back, or
// as exact error text. The last test leaves CBOR aside and checks the arithmetic for how many
// blocks a superchunk can still take.
const char* kDefaultChunkConfigHex =
    "a6 69 6d 61 78 62 6c 6f 63 6b 73 19 3f 7a 6b 70 69 6e 64 65 78 5f 74 79 70 65 61 71 6a 70 69 6e 64"
    " 65 78 5f 66 70 70 fb 3f 1a 36 e2 eb 1c 43 2d 6b 6b 69 6e 64 65 78 5f 74 79 70 65 65 63 6d 6d 31 30"
    " 6a 6b 69 6e 64 65 78 5f 66 70 70 fb 3e 11 2e 0b e8 26 d6 95 6d 6b 69 6e 64 65 78 5f 6f 73 68 69 66"
    " 74 08";

Bytes default_chunk_config() { return hex(kDefaultChunkConfigHex); }

// Lengths add up to the 154 bytes asserted below: 1 for the map head, 6 + 101 for the chunk entry,
// 10 + 2 for maxchunks, 12 + 2 for pindex_type and 11 + 9 for pindex_fpp. The value 32 is written
// as 18 20 because a head byte alone holds integers up to 23.
Bytes default_superchunk_config() {
  return cat({hex("a4"), txt("chunk"), default_chunk_config(), txt("maxchunks"), hex("18 20"), txt("pindex_type"),
              hex("61 71"), txt("pindex_fpp"), hex("fb 3f 1a 36 e2 eb 1c 43 2d")});
}

// serialize_cbor writes a map key ahead of the value. The one-letter key "k" encodes as two bytes,
// 61 6b, so skipping two bytes leaves the bare value; a longer key here would need a larger
// offset.
Bytes chunk_config_bytes(const ChunkConfig& c) {
  CborEncoder e;
  EXPECT_TRUE(ChunkConfig::serialize_cbor("k", c, e).ok());
  Bytes b = e.take();
  return Bytes(b.begin() + 2, b.end());  // drop the key "k"
}

// Drops the same two key bytes as chunk_config_bytes does.
Bytes superchunk_config_bytes(const SuperChunkConfig& c) {
  CborEncoder e;
  EXPECT_TRUE(SuperChunkConfig::serialize_cbor("k", c, e).ok());
  Bytes b = e.take();
  return Bytes(b.begin() + 2, b.end());
}

// version 1, id "x", default configuration, encryption not set, no fingerprint.
Bytes sample_db_metadata() {
  // Fields stand in the order the encoder must write them: version, config, state. Both unset
  // optionals appear as f6 (null) rather than being left out, so this record has every key.
  return cat({hex("a3"), txt("version"), hex("01"), txt("config"), hex("a3"), txt("superchunk"),
              default_superchunk_config(), txt("compression"), hex("a1"), txt("algorithm"), txt("snappy"),
              txt("encryption"), hex("a1"), txt("algorithm"), hex("f6"), txt("state"), hex("a2"), txt("id"),
              txt("x"), txt("encryption_master_key_fingerprint"), hex("f6")});
}

TEST(MetadataRecords, DefaultsAndExamplesAreWrittenByteForByte) {
  EXPECT_EQ(default_chunk_config().size(), 101u);
  // Comparing hex text instead of byte vectors gives a readable difference on failure. It also
  // requires the constant to use to_hex's form: lower case with single spaces.
  EXPECT_EQ(to_hex(chunk_config_bytes(ChunkConfig{})), kDefaultChunkConfigHex);
  EXPECT_EQ(default_superchunk_config().size(), 154u);
  EXPECT_EQ(superchunk_config_bytes(SuperChunkConfig::default_config()), default_superchunk_config());

  EXPECT_EQ(encode(SuperChunkState{false, 0}), cat({hex("a2"), txt("sealed"), hex("f4"), txt("total_chunks_created"), hex("00")}));
  EXPECT_EQ(encode(SuperChunkState{false, 0}).size(), 31u);
  // One byte more than for a count of 0, since 33 no longer fits in the head byte and becomes 18
  // 21.
  EXPECT_EQ(encode(SuperChunkState{true, 33}).size(), 32u);
  // 300 is 0x012c and takes the three-byte form 19 01 2c. The 74 before the long key is 0x60 + 20,
  // a text head for 20 characters.
  EXPECT_EQ(to_hex(encode(SuperChunkState{true, 300})),
            "a2 66 73 65 61 6c 65 64 f5 74 74 6f 74 61 6c 5f 63 68 75 6e 6b 73 5f 63 72 65 61 74 65 64 19 01 2c");
  EXPECT_EQ(encode(ChunkState{1, true}), cat({hex("a2"), txt("version"), hex("01"), txt("sealed"), hex("f5")}));
  EXPECT_EQ(encode(ChunkState{1, true}).size(), 18u);

  DBMetaData m;
  m.version = 1;
  m.state.id = "x";
  auto bytes = DBMetaData::to_cbor(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, sample_db_metadata());
  EXPECT_EQ(bytes->size(), 284u);
  auto back = DBMetaData::from_cbor_slice(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);
}

// Integers, text lengths and floats must take the shortest form that holds them exactly, so the
// values here sit on either side of the points where the width changes.
TEST(MetadataRecords, WidthsOfWrittenValues) {
  ChunkMetaData m;
  m.version = 65535;
  m.config.kindex_oshift = 24;
  m.config.pindex_fpp = 0.5;
  auto b = ChunkMetaData::to_cbor(m).value();
  // The version value starts at offset 9, after one map head byte and the eight bytes of the key
  // "version".
  EXPECT_EQ(to_hex(Bytes(b.begin() + 9, b.begin() + 12)), "19 ff ff");
  // 0.5 is exact in half precision, so it shrinks to f9 38 00, while the default 0.0001 needs the
  // full nine bytes.
  EXPECT_NE(to_hex(b).find("6a 70 69 6e 64 65 78 5f 66 70 70 f9 38 00"), std::string::npos);
  // 24 is the first integer that needs a byte after its head, hence 18 18.
  EXPECT_NE(to_hex(b).find("6d 6b 69 6e 64 65 78 5f 6f 73 68 69 66 74 18 18"), std::string::npos);
  m.version = 65536;
  b = ChunkMetaData::to_cbor(m).value();
  // One past 65535 no longer fits in two bytes, so the head changes from 19 to 1a with four bytes
  // following.
  EXPECT_EQ(to_hex(Bytes(b.begin() + 9, b.begin() + 14)), "1a 00 01 00 00");

  DBState s{std::string(23, 'i'), "fp"};
  // Offset 4 is the head of the id value: the map head takes one byte and the key "id" three. 0x77
  // is 0x60 + 23, the longest text whose length fits in the head.
  EXPECT_EQ(encode(s)[4], 0x77);
  s.id = std::string(24, 'i');
  const Bytes long_id = encode(s);
  // With 24 characters the length moves to a byte of its own: 78, then 18.
  EXPECT_EQ(to_hex(Bytes(long_id.begin() + 4, long_id.begin() + 6)), "78 18");
  // The fingerprint comes last in the record, so the final byte is the "p" of "fp" and not the f6
  // written for an unset one.
  EXPECT_EQ(long_id.back(), 'p');

  // A default EncryptionConfig writes null, while an explicit none writes the text "none"; the two
  // must not merge.
  EXPECT_EQ(to_hex(encode(EncryptionConfig{})), "a1 69 61 6c 67 6f 72 69 74 68 6d f6");
  EXPECT_EQ(to_hex(encode(EncryptionConfig{EncryptionAlgorithm::none})), "a1 69 61 6c 67 6f 72 69 74 68 6d 64 6e 6f 6e 65");
  EXPECT_EQ(to_hex(encode(CompressionConfig{})), "a1 69 61 6c 67 6f 72 69 74 68 6d 66 73 6e 61 70 70 79");
}

// Other writers' forms of the default ChunkConfig: each reads as the default and is written
// back in the canonical form.
TEST(MetadataRecords, AlternativeFormsReadLikeTheWrittenForm) {
  const Bytes fpp1 = hex("fb 3f 1a 36 e2 eb 1c 43 2d");
  const Bytes fpp2 = hex("fb 3e 11 2e 0b e8 26 d6 95");
  // Integer keys number the fields in written order, from 0 for maxblocks to 5 for kindex_oshift.
  // In the second form, key 06 is unknown and its map is skipped. In the third, "Kindex_oshift"
  // with a capital K is unknown too, so its 9 is ignored and the later 8 counts, read through the
  // tag c0.
  const Bytes forms[] = {
      // reverse key order
      cat({hex("a6"), txt("kindex_oshift"), hex("08"), txt("kindex_fpp"), fpp2, txt("kindex_type"), txt("cmm10"),
           txt("pindex_fpp"), fpp1, txt("pindex_type"), txt("q"), txt("maxblocks"), hex("19 3f 7a")}),
      // integer keys, long heads, an extra integer key, a tag, an indefinite text
      cat({hex("a7 00 1a 00 00 3f 7a 01 7f 61 71 ff 02"), fpp1, hex("03 65 636d6d3130 04"), fpp2,
           hex("05 1b 00 00 00 00 00 00 00 08 06 a1 61 61 82 01 02")}),
      // indefinite map, byte-string keys, unknown keys with nested junk
      cat({hex("bf"), txt("comment"), hex("a1 61 61 9f a0 80 ff"), hex("49 6d6178626c6f636b73 19 3f 7a"),
           txt("pindex_type"), txt("q"), txt("pindex_fpp"), fpp1, txt("kindex_type"), txt("cmm10"),
           txt("kindex_fpp"), fpp2, txt("Kindex_oshift"), hex("09"), txt("kindex_oshift"), hex("c0 08 ff")}),
      // array form, definite and indefinite
      cat({hex("86 19 3f 7a 61 71"), fpp1, hex("65 636d6d3130"), fpp2, hex("08")}),
      cat({hex("9f 19 3f 7a 61 71"), fpp1, hex("65 636d6d3130"), fpp2, hex("08 ff")}),
  };
  for (const auto& f : forms) {
    auto r = decode<ChunkConfig>(f);
    ASSERT_TRUE(r.ok()) << to_hex(f) << ": " << r.error().text();
    EXPECT_EQ(*r, ChunkConfig{});
    // Writing the value back proves that nothing of the input's own form, such as long heads or
    // key order, survives decoding.
    EXPECT_EQ(chunk_config_bytes(*r), default_chunk_config());
  }
}

// Every strict prefix of a written record ends early; one more byte is trailing data.
TEST(MetadataRecords, TruncatedAndOverlongBuffers) {
  const Bytes golden = sample_db_metadata();
  // Empty input gets a message without an offset, which is why the loop below starts at one byte.
  EXPECT_EQ(error_text(DBMetaData::from_cbor_slice({})), "EOF while parsing a value");
  for (size_t n = 1; n < golden.size(); ++n) {
    auto r = DBMetaData::from_cbor_slice(std::span(golden.data(), n));
    // The offset equals the number of bytes given, even when the cut falls inside a text or a
    // float.
    ASSERT_EQ(error_text(r), "EOF while parsing a value at offset " + std::to_string(n)) << n;
  }
  Bytes longer = golden;
  longer.push_back(0x00);
  // The offset of trailing data counts from one and points at the first surplus byte: the record
  // has 284 bytes, so the extra one is number 285.
  EXPECT_EQ(error_text(DBMetaData::from_cbor_slice(longer)), "trailing data at offset 285");

  SuperChunkMetaData sm;
  Bytes sb = SuperChunkMetaData::to_cbor(sm).value();
  // F6 is a complete CBOR item (null), yet it is refused like other surplus after the record.
  sb.push_back(0xF6);
  EXPECT_EQ(error_text(SuperChunkMetaData::from_cbor_slice(sb)), "trailing data at offset " + std::to_string(sb.size()));
  Bytes cb = ChunkMetaData::to_cbor(ChunkMetaData{}).value();
  cb.push_back(0xF6);
  EXPECT_EQ(error_text(ChunkMetaData::from_cbor_slice(cb)), "trailing data at offset " + std::to_string(cb.size()));
}

// Reduces decoding to a string, so that one table can hold cases for different record types.
template <class T>
std::string read_text(const Bytes& b) {
  return error_text(decode<T>(b));
}

TEST(MetadataRecords, DecodingErrors) {
  const Bytes state = cat({hex("a1"), txt("id"), txt("x")});
  // Five of the six fields, with a matching map head. The integer 01 stands where a float is
  // expected, and since the error reported is the missing field, integers are accepted there.
  const Bytes chunk_no_oshift = cat({hex("a5"), txt("maxblocks"), hex("01"), txt("pindex_type"), txt("q"),
                                     txt("pindex_fpp"), hex("01"), txt("kindex_type"), txt("q"), txt("kindex_fpp"),
                                     hex("01")});
  // A struct in array form that is too short gives "invalid length", while one that is too long
  // gives "trailing data" at the first surplus element. For DBConfig with head 84, that is 1 + 154
  // + 2 bytes read, so offset 158. Errors come in reading order: the map a3 ends after its bad
  // version, yet the u32 range is what gets reported. An integer key and a name can denote one
  // field, so key 01 followed by "sealed" is a duplicate.
  const std::pair<std::string, std::string> cases[] = {
      {read_text<DBMetaData>(cat({hex("a2"), txt("version"), hex("01"), txt("config"), hex("a0")})),
       "missing field `state`"},
      {read_text<DBMetaData>(hex("a0")), "missing field `version`"},
      {read_text<DBMetaData>(cat({hex("a3"), txt("version"), hex("1b 00 00 00 01 00 00 00 00")})),
       "invalid value: integer `4294967296`, expected u32"},
      {read_text<DBMetaData>(hex("05")), "invalid type: integer `5`, expected struct DBMetaData"},
      {read_text<DBConfig>(cat({hex("82"), default_superchunk_config(), hex("a0")})),
       "invalid length 2, expected struct DBConfig with 3 elements"},
      {read_text<DBConfig>(cat({hex("83"), default_superchunk_config(), hex("a0 a0")})), "ok"},
      {read_text<DBConfig>(cat({hex("84"), default_superchunk_config(), hex("a0 a0 a0")})),
       "trailing data at offset 158"},
      {read_text<DBConfig>(hex("80")), "invalid length 0, expected struct DBConfig with 3 elements"},
      {read_text<DBConfig>(cat({hex("a1"), txt("compression"), hex("a1"), txt("algorithm"), txt("zstd")})),
       "unknown variant `zstd`, expected one of `none`, `lz4`, `snappy`"},
      {read_text<CompressionConfig>(hex("80")), "invalid length 0, expected struct CompressionConfig with 1 element"},
      {read_text<EncryptionConfig>(hex("80")), "invalid length 0, expected struct EncryptionConfig with 1 element"},
      {read_text<EncryptionConfig>(cat({hex("a1"), txt("algorithm"), hex("02")})),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      // the duplicate is reported before its (truncated) value is read
      {read_text<DBState>(cat({hex("a2"), txt("id"), txt("x"), txt("id"), hex("7a ff ff")})), "duplicate field `id`"},
      {read_text<DBState>(hex("a0")), "missing field `id`"},
      {read_text<DBState>(hex("81 61 78")), "invalid length 1, expected struct DBState with 2 elements"},
      {read_text<ChunkState>(cat({hex("a2 01 f5"), txt("sealed"), hex("f5")})), "duplicate field `sealed`"},
      {read_text<ChunkState>(hex("a1 20 f5")), "invalid type: integer `-1`, expected field identifier"},
      {read_text<ChunkState>(hex("a1 f5 f5")), "invalid type: boolean `true`, expected field identifier"},
      {read_text<ChunkState>(hex("a1 80 f5")), "invalid type: sequence, expected field identifier"},
      {read_text<ChunkState>(hex("a3 00 01 01 f5 02 a1 01 02")), "ok"},
      // keys as indefinite text and byte strings, taken as the concatenation of their chunks
      {read_text<ChunkState>(hex("a2 7f 63 766572 64 73696f6e ff 01 5f 43 736561 43 6c6564 ff f5")), "ok"},
      {read_text<ChunkState>(hex("81 01")), "invalid length 1, expected struct ChunkState with 2 elements"},
      {read_text<ChunkState>(hex("82 01 01")), "invalid type: integer `1`, expected a boolean"},
      {read_text<ChunkConfig>(chunk_no_oshift), "missing field `kindex_oshift`"},
      {read_text<ChunkConfig>(hex("a0")), "missing field `maxblocks`"},
      {read_text<ChunkConfig>(hex("85 01 61 71 01 61 71 01")),
       "invalid length 5, expected struct ChunkConfig with 6 elements"},
      {read_text<ChunkConfig>(hex("87 01 61 71 01 61 71 01 18 ff 00")), "trailing data at offset 11"},
      {read_text<ChunkConfig>(hex("86 01 61 71 01 61 71 01 19 01 00")), "invalid value: integer `256`, expected u8"},
      {read_text<ChunkConfig>(cat({hex("a2"), txt("maxblocks"), hex("01"), txt("maxblocks"), hex("01")})),
       "duplicate field `maxblocks`"},
      {read_text<ChunkMetaData>(hex("a0")), "missing field `version`"},
      {read_text<SuperChunkState>(cat({hex("a1"), txt("total_chunks_created"), hex("03")})), "missing field `sealed`"},
      {read_text<SuperChunkState>(hex("80")), "invalid length 0, expected struct SuperChunkState with 2 elements"},
      {read_text<SuperChunkState>(hex("83 f5 00 00")), "trailing data at offset 4"},
      {read_text<SuperChunkState>(hex("a1 01 1b 00 00 00 01 00 00 00 00")),
       "invalid value: integer `4294967296`, expected u32"},
      {read_text<SuperChunkConfig>(cat({hex("a1"), txt("chunk"), chunk_no_oshift})), "missing field `kindex_oshift`"},
      {read_text<SuperChunkConfig>(hex("a0")), "missing field `chunk`"},
      {read_text<SuperChunkMetaData>(hex("a0")), "missing field `version`"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Covers which fields may be absent, what value they then take, and how that value is written.
TEST(MetadataRecords, DefaultsAndOptionalValues) {
  // An empty configuration takes every default and is written back whole.
  auto c = decode<DBConfig>(hex("a0"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->superchunk, SuperChunkConfig::default_config());
  EXPECT_EQ(c->compression.algorithm, CompressionAlgorithm::snappy);
  EXPECT_FALSE(c->encryption.algorithm.has_value());
  // The input was a single byte, but the output holds the three keys in full, so the defaults in
  // force are stored with the record.
  EXPECT_EQ(encode(*c), cat({hex("a3"), txt("superchunk"), default_superchunk_config(), txt("compression"),
                             encode(CompressionConfig{}), txt("encryption"), encode(EncryptionConfig{})}));

  // Encryption: not set and "none" stay distinct.
  for (const char* not_set : {"a1 69 616c676f726974686d f6", "a0", "81 f6", "a1 00 f6"})
    EXPECT_FALSE(decode<EncryptionConfig>(hex(not_set))->algorithm.has_value()) << not_set;
  // The text "none" yields an optional that holds a value, unlike the four forms above, which
  // leave it empty.
  auto none = decode<EncryptionConfig>(hex("a1 69 616c676f726974686d 64 6e6f6e65"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->algorithm, EncryptionAlgorithm::none);

  // The integer 2 names "snappy"; the fingerprint key may be absent.
  EXPECT_EQ(decode<CompressionConfig>(hex("a1 00 02"))->algorithm, CompressionAlgorithm::snappy);
  auto s = decode<DBState>(cat({hex("a1"), txt("id"), txt("x")}));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->encryption_master_key_fingerprint.has_value());
  // An absent fingerprint comes back as null, so reading and rewriting adds the key.
  EXPECT_EQ(encode(*s).back(), 0xF6);

  // A state without its count reads 0 in map and array form.
  EXPECT_EQ(*decode<SuperChunkState>(cat({hex("a1"), txt("sealed"), hex("f5")})), (SuperChunkState{true, 0}));
  // The short array passes because the missing element has a default. An empty one, 80, fails in
  // DecodingErrors since sealed has none.
  EXPECT_EQ(*decode<SuperChunkState>(hex("81 f5")), (SuperChunkState{true, 0}));
  // Four ff bytes after 1a make the largest u32, one below the 4294967296 refused in
  // DecodingErrors.
  EXPECT_EQ(*decode<SuperChunkState>(hex("a2 00 f4 01 1a ff ff ff ff")), (SuperChunkState{false, 4294967295u}));

  // Versions are carried as read.
  for (uint32_t v : {0u, 4294967295u}) {
    // The decoder applies no check against known versions: both ends of the u32 range pass through
    // unchanged.
    DBMetaData m;
    m.version = v;
    m.state.id = "id";
    EXPECT_EQ(DBMetaData::from_cbor_slice(DBMetaData::to_cbor(m).value())->version, v);
  }
}

TEST(MetadataRecords, SealingRewritesARecordInCanonicalForm) {
  // Integer keys, another order and an extra "comment" entry holding a map.
  const Bytes read_form =
      cat({hex("a4 02 a2 01 f4 00 05"), txt("comment"), hex("a1 61 61 a1 61 62 80 00 07 01"),
           default_chunk_config()});
  auto m = ChunkMetaData::from_cbor_slice(read_form);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->version, 7u);
  m->state.sealed = true;
  ChunkMetaData expect;
  expect.version = 7;
  expect.state = {5, true};
  // The expected record is built afresh, so equality shows that the extra "comment" entry was not
  // kept.
  EXPECT_EQ(ChunkMetaData::to_cbor(*m).value(), ChunkMetaData::to_cbor(expect).value());
  // Spelling out the order version, config, state catches an encoder change that would alter both
  // sides of the check above alike.
  EXPECT_EQ(ChunkMetaData::to_cbor(*m).value(),
            cat({hex("a3"), txt("version"), hex("07"), txt("config"), default_chunk_config(), txt("state"),
                 encode(ChunkState{5, true})}));
}

// Room is maxblocks times the smaller of two chunk counts: creations still allowed, and maxchunks
// less the chunks present. With maxchunks 32 the creation limit is 48, so 40 created and 10
// present leaves min(8, 22) = 8 chunks. With maxchunks 1 the limit is 2: one creation leaves room
// for one more chunk, two leave none.
TEST(MetadataRecords, RoomRule) {
  struct Case {
    uint32_t maxchunks, maxblocks, created;
    uint64_t present, want;
  };
  // Counts beyond a limit must give 0 instead of wrapping: 60 created against 48 is such a case.
  // The last two cases need 64-bit steps: one and a half times 4000000000 exceeds 32 bits, and the
  // square of 4294967295 still fits in 64.
  const Case cases[] = {
      {32, 16250, 0, 0, 32ull * 16250},
      {32, 16250, 40, 10, 8ull * 16250},   // bound by creations: 48 - 40
      {32, 16250, 10, 30, 2ull * 16250},   // bound by chunks present
      {32, 16250, 48, 0, 0},
      {32, 16250, 60, 0, 0},
      {32, 16250, 0, 32, 0},
      {1, 100, 1, 0, 100},
      {1, 100, 2, 0, 0},
      {0, 100, 0, 0, 0},
      // values that would wrap 32-bit arithmetic
      {4000000000u, 16250, 0, 3999700000u, 300000ull * 16250},
      {4294967295u, 4294967295u, 0, 0, 4294967295ull * 4294967295ull},
  };
  for (const auto& c : cases) {
    SuperChunkConfig cfg;
    cfg.maxchunks = c.maxchunks;
    cfg.chunk.maxblocks = c.maxblocks;
    // The sealed flag is false in each case, so the table says nothing about sealed superchunks.
    EXPECT_EQ(superchunk_room_for_blocks(cfg, {false, c.created}, c.present), c.want)
        << c.maxchunks << " " << c.created << " " << c.present;
  }
}

}  // namespace
}  // namespace rerid::db
