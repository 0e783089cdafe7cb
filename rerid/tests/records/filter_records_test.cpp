// Filter records of the presence index: Bloom, partitioned Bloom and quotient filters with
// their bit array, double hasher and SipHash records; their usability check; SipHash itself.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <functional>
#include <random>
#include <tuple>

#include "primitives/siphash.h"
#include "records/filters.h"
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

// Values are picked for their encoded width: 23 still fits the head byte, 4294967296 is the first
// to need eight bytes, and seed << 33 pushes k1 past 32 bits for any small nonzero seed. With seed
// 5, k1 is 0xA00000000.
SipHasherBuilder sample_builder(uint64_t seed) {
  SipHasherBuilder b;
  b.k0 = seed;
  b.k1 = seed << 33;
  // Three nested members in C++, but the encoding shows two "hasher" keys, so one of the levels
  // adds no bytes of its own.
  auto& h = b.hasher.hasher.hasher;
  h.k0 = seed + 1;
  h.k1 = 4294967296u;
  h.length = 9;
  h.state = {1, 2, 3, 4};
  h.tail = 23;
  h.ntail = 9;  // beyond 7: kept as stored
  return b;
}

// A consistent filter that the usability test later damages one piece at a time. Each mask has as
// many one bits as its width (4, 8 and 11), and 2^4 = 16 slots of 11 bits need 176 bits, which
// three 64-bit words cover. The table words also exercise the shortest and longest integer heads.
QuotientFilter sample_quotient_filter() {
  QuotientFilter f;
  f.quotient_bits = 4;
  f.remainder_bits = 8;
  f.slot_bits = 11;
  f.quotient_mask = 0xF;
  f.remainder_mask = 0xFF;
  f.slot_mask = 0x7FF;
  f.table = {0, 1, UINT64_MAX};
  f.hash_builder = sample_builder(7);
  f.len = 3;
  return f;
}

// The counts agree with the bytes: 16 bits in two blocks, and 0x01 and 0xF0 have 1 + 4 = 5 bits
// set. The two builders get different seeds so that swapping them would show.
BloomFilter sample_bloom() {
  BloomFilter f;
  f.bit_vec = {{0x01, 0xF0}, 16, 5};
  f.hasher.hash_builders = {sample_builder(1), sample_builder(2)};
  f.hasher_count = 3;
  return f;
}

// Blocks are written as an array of integers, so 0xF0 costs two bytes, 18 f0. A byte string would
// be shorter but is not the stored format.
TEST(FilterRecords, BitVecBytes) {
  EXPECT_EQ(encode(BitVec{}), cat({hex("a3"), txt("blocks"), hex("80"), txt("len"), hex("00"), txt("one_count"), hex("00")}));
  EXPECT_EQ(encode(BitVec{{0x01, 0xF0}, 16, 5}),
            cat({hex("a3"), txt("blocks"), hex("82 01 18 f0"), txt("len"), hex("10"), txt("one_count"), hex("05")}));
  // Index 8 follows the map head and the seven bytes of the "blocks" key, so it is the head of the
  // array: 0x83 for three elements.
  EXPECT_EQ(encode(BitVec{{23, 24, 255}, 0, 0})[8], 0x83);
  EXPECT_NE(to_hex(encode(BitVec{{23, 24, 255}, 0, 0})).find("83 17 18 18 18 ff"), std::string::npos);

  // Counts that disagree with the bytes are kept as stored.
  const BitVec odd{{0xFF}, 900, 77};
  EXPECT_EQ(*decode<BitVec>(encode(odd)), odd);
  // A long item head and an extra key holding a map.
  EXPECT_EQ(*decode<BitVec>(cat({hex("a4"), txt("bits"), hex("a1 01 a0"), txt("blocks"), hex("81 19 00 05"), txt("len"),
                                 hex("00"), txt("one_count"), hex("00")})),
            (BitVec{{5}, 0, 0}));
}

// The order of the state words is v0, v2, v1, v3, both in the struct and in the encoding. Sorting
// the members by name would silently exchange v1 and v2 in stored records.
TEST(FilterRecords, HasherRecordsKeepEveryWordInItsField) {
  const sip::State s{0x1111, 0x2222, 0x3333, 0x4444};
  EXPECT_EQ(encode(s), cat({hex("a4"), txt("v0"), hex("19 11 11"), txt("v2"), hex("19 22 22"), txt("v1"),
                            hex("19 33 33"), txt("v3"), hex("19 44 44")}));
  // Integer keys and array positions follow that same order, so key 1 is v2 and key 2 is v1. The
  // last form gives the names shuffled plus an unknown key 4, which is skipped, and still yields
  // the same state.
  for (const char* form : {"a4 00 01 01 02 02 03 03 04", "84 01 02 03 04", "9f 01 02 03 04 ff",
                           "a5 62 7633 04 62 7631 03 62 7632 02 62 7630 01 04 00"}) {
    auto r = decode<sip::State>(hex(form));
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().text();
    EXPECT_EQ(*r, (sip::State{1, 2, 3, 4})) << form;
  }
  const SipHasherBuilder b = sample_builder(5);
  const Bytes bytes = encode(b);
  EXPECT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 4)), "a3 62 6b 30");
  // The outer "hasher" is a map of one entry whose own "hasher" is the map of seven fields.
  EXPECT_NE(to_hex(bytes).find("66 68 61 73 68 65 72 a1 66 68 61 73 68 65 72 a7"), std::string::npos);
  // This k1 is the inner hasher's, 4294967296. The builder's k1 is 0xA00000000 for seed 5.
  EXPECT_NE(to_hex(bytes).find("62 6b 31 1b 00 00 00 01 00 00 00 00"), std::string::npos);
  EXPECT_EQ(*decode<SipHasherBuilder>(bytes), b);
  // "hasher" given as the one-element array form of SipHasher24.
  const Bytes hasher = encode(b.hasher.hasher.hasher);
  // The outer array lists k0 = 5, k1 = 0xA00000000 and then the hasher, so position replaces the
  // keys at that level while the innermost record keeps its map form.
  EXPECT_EQ(*decode<SipHasherBuilder>(cat({hex("83 05 1b 00 00 00 0a 00 00 00 00 81"), hasher})), b);
}

// An empty map names the first field in declaration order as missing. The `_marker` field holds
// nothing but still has to be present, both as an array element and as a map key.
TEST(FilterRecords, HasherDecodingErrors) {
  // Six elements: k0, k1, length, the four-word state, tail and ntail, with the marker left off.
  const Bytes hasher6 = hex("86 00 00 00 84 00 00 00 00 00 00");
  const std::pair<std::string, std::string> cases[] = {
      {error_text(decode<SipHasherBuilder>(hex("a0"))), "missing field `k0`"},
      {error_text(decode<sip::State>(hex("a0"))), "missing field `v0`"},
      {error_text(decode<sip::SipHasher24>(hex("a0"))), "missing field `hasher`"},
      {error_text(decode<sip::SipHasher24>(hex("80"))), "invalid length 0, expected struct SipHasher24 with 1 element"},
      {error_text(decode<sip::Hasher>(hasher6)), "invalid length 6, expected struct Hasher with 7 elements"},
      {error_text(decode<sip::Hasher>(hex("87 00 00 00 84 00 00 00 00 00 1b 00 00 00 01 00 00 00 00 f6"))),
       "invalid value: integer `4294967296`, expected u32"},
      {error_text(decode<sip::Hasher>(hex("87 00 00 00 84 00 00 00 00 00 09 f6"))), "ok"},
      {error_text(decode<sip::Hasher>(hex("a6 00 00 01 00 02 00 03 84 00 00 00 00 04 00 05 00"))),
       "missing field `_marker`"},
      {error_text(decode<SipHasherBuilder>(hex("a1 00 20"))), "invalid value: integer `-1`, expected u64"},
      {error_text(decode<SipHasherBuilder>(hex("f6"))), "invalid type: null, expected struct SipHasherBuilder"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(FilterRecords, BloomFilterForms) {
  const BloomFilter f = sample_bloom();
  const Bytes bit_vec = encode(f.bit_vec), hasher = encode(f.hasher);
  EXPECT_EQ(encode(f), cat({hex("a4"), txt("bit_vec"), bit_vec, txt("hasher"), hasher, txt("hasher_count"), hex("03"),
                            txt("_marker"), hex("f6")}));
  // Four spellings of the same filter: keys reordered with undefined as the marker, integer keys
  // with an unknown key 4, a plain array, and an indefinite map with a byte-string key and an
  // overlong head for 3. Each has to encode back to the one standard form, so reading and
  // rewriting a record normalises it.
  const Bytes accepted[] = {
      cat({hex("a4"), txt("_marker"), hex("f7"), txt("hasher_count"), hex("03"), txt("hasher"), hasher, txt("bit_vec"), bit_vec}),
      cat({hex("a5 00"), bit_vec, hex("01"), hasher, hex("02 03 03 f6 04 a1 01 02")}),
      cat({hex("84"), bit_vec, hasher, hex("03 f6")}),
      cat({hex("bf"), hex("47 6269745f766563"), bit_vec, txt("hasher"), hasher, txt("hasher_count"),
           hex("1a 00 00 00 03"), txt("_marker"), hex("f6 ff")}),
  };
  for (const auto& b : accepted) {
    auto r = decode<BloomFilter>(b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, f);
    EXPECT_EQ(encode(*r), encode(f));
  }
  const Bytes builder = encode(f.hasher.hash_builders[0]);
  // When several fields are missing, the earliest is reported: a map with just `_marker` complains
  // about `bit_vec`. The marker takes null or undefined and refuses other empty-looking values
  // such as 0, "" or an empty array.
  const std::pair<Bytes, std::string> rejected[] = {
      {cat({hex("83"), bit_vec, hasher, hex("03")}), "invalid length 3, expected struct BloomFilter with 4 elements"},
      {cat({hex("85"), bit_vec, hasher, hex("03 f6 f6")}), "trailing data"},
      {cat({hex("a3"), txt("bit_vec"), bit_vec, txt("hasher"), hasher, txt("hasher_count"), hex("03")}),
       "missing field `_marker`"},
      {cat({hex("a1"), txt("_marker"), hex("f6")}), "missing field `bit_vec`"},
      {cat({hex("84"), bit_vec, hasher, hex("03 00")}), "invalid type: integer `0`, expected unit"},
      {cat({hex("84"), bit_vec, hasher, hex("03 60")}), "invalid type: string \"\", expected unit"},
      {cat({hex("84"), bit_vec, hasher, hex("03 80")}), "invalid type: sequence, expected unit"},
      {cat({hex("84"), hex("83 42 0102 00 00"), hasher, hex("03 f6")}), "invalid type: byte array, expected a sequence"},
      {cat({hex("84"), hex("83 81 19 01 00 00 00"), hasher, hex("03 f6")}), "invalid value: integer `256`, expected u8"},
  };
  // The message is cut to the length of the expected text, so an offset at its end is not
  // compared.
  for (const auto& [b, want] : rejected) EXPECT_EQ(error_text(decode<BloomFilter>(b)).substr(0, want.size()), want);

  // hash_builders holds exactly two builders.
  const auto double_hasher = [&](const Bytes& builders) {
    return error_text(decode<DoubleHasher>(cat({hex("a2"), txt("hash_builders"), builders, txt("_marker"), hex("f6")})));
  };
  // Too few elements is a length error, while too many is trailing data, because the decoder reads
  // the two it needs and then expects the end of the array.
  EXPECT_EQ(double_hasher(cat({hex("81"), builder})), "invalid length 1, expected an array of length 2");
  EXPECT_EQ(double_hasher(cat({hex("83"), builder, builder, builder})).substr(0, 13), "trailing data");
  EXPECT_EQ(double_hasher(cat({hex("9f"), builder, builder, hex("ff")})), "ok");
  EXPECT_EQ(double_hasher(cat({hex("a0")})), "invalid type: map, expected an array of length 2");
  // The key is given as a byte string with the name in it, the marker by its index 1, and key 2 is
  // unknown and skipped.
  EXPECT_EQ(error_text(decode<DoubleHasher>(cat({hex("a3"), hex("4d 686173685f6275696c64657273 82"), builder, builder,
                                                  hex("01 f6 02 00")}))),
            "ok");
}

// The fifth field, bit_count, comes between the hasher and hasher_count. Searching for the last
// three fields as one run of bytes fixes their order as well as their values.
TEST(FilterRecords, PartitionedBloomFilterForms) {
  PartitionedBloomFilter f;
  f.bit_vec = {{1, 2, 3}, 24, 4};
  f.hasher = sample_bloom().hasher;
  f.bit_count = 24;
  f.hasher_count = 3;
  const Bytes b = encode(f);
  EXPECT_EQ(b[0], 0xA5);
  EXPECT_NE(to_hex(b).find(to_hex(cat({txt("bit_count"), hex("18 18"), txt("hasher_count"), hex("03"), txt("_marker"), hex("f6")}))),
            std::string::npos);
  EXPECT_EQ(*decode<PartitionedBloomFilter>(b), f);
  // The repeated key is reported at once, before the fields that are also missing from this map.
  EXPECT_EQ(error_text(decode<PartitionedBloomFilter>(cat({hex("a2"), txt("bit_count"), hex("01"), txt("bit_count"), hex("01")}))),
            "duplicate field `bit_count`");
}

TEST(FilterRecords, QuotientFilterForms) {
  const QuotientFilter f = sample_quotient_filter();
  const Bytes b = encode(f);
  // aa opens a map of ten pairs and 6d is the head of the 13-letter key "quotient_bits".
  EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 2)), "aa 6d");
  // The last nine bytes are the key head, the seven letters of "_marker" and null. The rejection
  // cases below cut off exactly this pair.
  EXPECT_EQ(Bytes(b.end() - 9, b.end()), cat({txt("_marker"), hex("f6")}));
  EXPECT_NE(to_hex(b).find(to_hex(cat({txt("table"), hex("83 00 01 1b ff ff ff ff ff ff ff ff")}))), std::string::npos);
  EXPECT_EQ(*decode<QuotientFilter>(b), f);

  // These numbers no longer fit together, which the codec accepts: decoding checks types and
  // ranges, while consistency is left to is_usable. 23 and 24 fall on either side of the one-byte
  // limit.
  QuotientFilter g = f;
  g.quotient_bits = 23;
  g.remainder_bits = 24;
  g.quotient_mask = 4294967295u;
  g.table.clear();
  const Bytes gb = encode(g);
  EXPECT_NE(to_hex(gb).find(to_hex(cat({txt("quotient_bits"), hex("17"), txt("remainder_bits"), hex("18 18")}))),
            std::string::npos);
  EXPECT_NE(to_hex(gb).find(to_hex(cat({txt("quotient_mask"), hex("1a ff ff ff ff")}))), std::string::npos);
  EXPECT_NE(to_hex(gb).find(to_hex(cat({txt("table"), hex("80")}))), std::string::npos);
  EXPECT_EQ(*decode<QuotientFilter>(gb), g);

  const Bytes builder = encode(f.hash_builder);
  // Integer keys 0-9 in another order; key 10 is skipped.
  const Bytes int_keys = cat({hex("ab 09 f7 0a a1 00 00 08 03 07"), builder,
                              hex("06 83 00 01 1b ff ff ff ff ff ff ff ff 05 19 07 ff 04 18 ff 03 0f 02 0b 01 08 00 04")});
  // The integer key is the field's position in encoding order, from 0 for quotient_bits to 9 for
  // the marker, so reordering fields would change the meaning of such records.
  EXPECT_EQ(*decode<QuotientFilter>(int_keys), f);
  // Nine elements in order, with the marker missing and an empty table.
  const Bytes array9 = cat({hex("89 04 08 0b 0f 18 ff 19 07 ff 80"), builder, hex("03")});
  const std::pair<Bytes, std::string> rejected[] = {
      {array9, "invalid length 9, expected struct QuotientFilter with 10 elements"},
      {cat({hex("a1"), txt("quotient_bits"), hex("19 01 00")}), "invalid value: integer `256`, expected u8"},
      {cat({hex("a1"), txt("len"), hex("1b 00 00 00 01 00 00 00 00")}), "invalid value: integer `4294967296`, expected u32"},
      {cat({hex("a1"), txt("table"), hex("48 0000000000000000")}), "invalid type: byte array, expected a sequence"},
      {cat({hex("a2"), txt("table"), hex("80"), txt("table"), hex("80")}), "duplicate field `table`"},
      {hex("a0"), "missing field `quotient_bits`"},
      {cat({Bytes(b.begin(), b.end() - 9)}), "EOF while parsing a value"},
  };
  for (const auto& [in, want] : rejected) EXPECT_EQ(error_text(decode<QuotientFilter>(in)).substr(0, want.size()), want);
  // The same cut bytes appeared above with the head still claiming ten pairs and ended in an EOF
  // error. Lowering the head to nine makes the map complete, so the missing marker is now what
  // gets reported.
  Bytes no_marker(b.begin(), b.end() - 9);
  no_marker[0] = 0xA9;
  EXPECT_EQ(error_text(decode<QuotientFilter>(no_marker)), "missing field `_marker`");
}

TEST(FilterRecords, DamagedFiltersAreNotUsable) {
  EXPECT_TRUE(sample_bloom().is_usable());
  // One vector has no bits at all. The other claims 9 bits but has one block of 8, so bit 8 would
  // lie past the end.
  for (BitVec v : {BitVec{{}, 0, 0}, BitVec{{0xFF}, 9, 0}}) {
    BloomFilter f = sample_bloom();
    f.bit_vec = v;
    EXPECT_FALSE(f.is_usable()) << v.len;
  }

  PartitionedBloomFilter p;
  p.bit_vec = {{0, 0, 0}, 24, 0};
  p.bit_count = 24;
  p.hasher_count = 3;
  EXPECT_TRUE(p.is_usable());
  // In turn: no hashers, fewer bits than hashers (an even split gives 2 / 3 = 0 bits each), a
  // bit_count larger than the vector, and a vector length larger than its 24 stored bits.
  for (auto [bits, hashers, len] : {std::tuple{24u, 0u, 24u}, {2u, 3u, 24u}, {25u, 3u, 24u}, {24u, 3u, 25u}}) {
    PartitionedBloomFilter q = p;
    q.bit_count = bits;
    q.hasher_count = hashers;
    q.bit_vec.len = len;
    EXPECT_FALSE(q.is_usable()) << bits << " " << hashers << " " << len;
  }

  const QuotientFilter ok = sample_quotient_filter();  // 16 slots of 11 bits in 3 words
  EXPECT_TRUE(ok.is_usable());
  // Where a width changes together with its mask, the mask still matches, so the refusal has to
  // come from the width itself. 60 quotient bits plus 8 remainder bits make 68, more than a 64-bit
  // hash holds. 64 quotient bits must be refused before anything computes 1 << 64, which is
  // undefined in C++. Dropping a table word leaves 128 bits where 176 are needed.
  const std::function<void(QuotientFilter&)> damage[] = {
      [](QuotientFilter& f) { f.quotient_bits = 0; },
      [](QuotientFilter& f) { f.remainder_bits = 0; f.remainder_mask = 0; },
      [](QuotientFilter& f) { f.quotient_bits = 60; f.quotient_mask = (uint64_t{1} << 60) - 1; },
      [](QuotientFilter& f) { f.quotient_bits = 64; f.remainder_bits = 0; f.quotient_mask = UINT64_MAX; },
      [](QuotientFilter& f) { f.slot_bits = 65; },
      [](QuotientFilter& f) { f.slot_bits = 0; f.slot_mask = 0; },
      [](QuotientFilter& f) { f.slot_mask = 0xFFF; },
      [](QuotientFilter& f) { f.remainder_mask = 0; },
      [](QuotientFilter& f) { f.table.pop_back(); },
  };
  for (size_t i = 0; i < std::size(damage); ++i) {
    QuotientFilter f = ok;
    // The damage goes to a fresh copy, so each case is judged alone.
    damage[i](f);
    EXPECT_FALSE(f.is_usable()) << i;
  }
}

TEST(SipHash, MatchesTheReferenceImplementation) {
  // sodium_init returns 1 when the library is already initialised, so anything from 0 up counts as
  // success.
  ASSERT_GE(sodium_init(), 0);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  uint64_t k0, k1;
  // The key is loaded in host byte order, which equals SipHash's little-endian words on a
  // little-endian machine.
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  SipHash24 h(k0, k1);
  EXPECT_EQ(h.state().v0, k0 ^ 0x736f6d6570736575ULL);
  // finish() here hashes the empty message and must leave the state unchanged, because the same
  // object then takes the 15 bytes and has to give their hash.
  EXPECT_EQ(h.finish(), 0x726fdb47dd0e0e31ULL);
  h.write(msg);
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);

  // A fixed seed repeats the same 200 messages on each run, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    uint8_t k[16];
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    // Lengths run from 0 to 69, covering empty messages and each possible remainder modulo 8.
    Bytes m(rng() % 70);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    uint8_t want[8];
    crypto_shorthash_siphash24(want, m.data(), m.size(), k);
    uint64_t a, b;
    std::memcpy(&a, k, 8);
    std::memcpy(&b, k + 8, 8);
    SipHash24 s(a, b);
    // Fed in uneven pieces to exercise the tail.
    size_t at = 0;
    while (at < m.size()) {
      // Pieces of 1 to 9 bytes fall short of, fill or overrun an 8-byte word, so leftover bytes
      // have to be carried correctly from one write to the next.
      const size_t n = std::min<size_t>(m.size() - at, 1 + rng() % 9);
      s.write(std::span(m.data() + at, n));
      at += n;
    }
    uint64_t w;
    std::memcpy(&w, want, 8);
    ASSERT_EQ(s.finish(), w) << round;
    EXPECT_EQ(s.length(), m.size());
    // The tail holds what does not fill a whole word: after 69 bytes, 8 words are consumed and 5
    // bytes wait.
    EXPECT_EQ(s.ntail(), m.size() % 8);
  }
}

}  // namespace
}  // namespace rerid::db
