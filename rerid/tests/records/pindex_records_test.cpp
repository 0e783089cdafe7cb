// The presence index item: variant forms, the "Set" content, errors and round trips.
#include <gtest/gtest.h>

#include <random>

#include "alloc_probe.h"
#include "records/pindex.h"
#include "records_test_util.h"

namespace rerid::db {
namespace {

using test::Bytes;
using test::cat;
using test::error_text;
using test::hex;
using test::to_hex;
using test::txt;

// Checks the presence index as a bare CBOR item, written with serialize_cbor_item and read back
// with from_cbor_slice. The small builders below derive their contents from a seed, so a value can
// be built twice and compared after a round trip. The tests go from the empty set and its accepted
// forms, through each variant, to error texts and finally to the memory used when a count in the
// input is false.
Bytes item(const PIndex& p) {
  CborEncoder e;
  EXPECT_TRUE(PIndex::serialize_cbor_item(p, e).ok());
  return e.take();
}

// Arithmetic wraps at 256: seed 1 gives 1f, 26, 2d and so on. Since 31 is odd, different seeds
// give different first bytes, so the keys in a set never coincide by accident.
Key32 key(uint8_t seed) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return k;
}

PIndex key_set(std::initializer_list<uint8_t> seeds) {
  PIndexKeySet s;
  for (uint8_t x : seeds) s.keys.insert(key(x));
  return PIndex{s};
}

// The six words differ from one another for the seeds used here, so a decoder that swapped two of
// them would fail the equality check.
SipHasherBuilder builder(uint64_t k) {
  SipHasherBuilder b;
  b.k0 = k;
  b.k1 = ~k;
  b.hasher.hasher.hasher.state = {k, k + 1, k + 2, k + 3};
  return b;
}

TEST(PIndexRecords, EmptySetAndItsForms) {
  EXPECT_EQ(to_hex(item(key_set({}))), "a1 63 53 65 74 80");
  // The variant may be named by text, by byte string or by its index 3, in a one-entry map or a
  // two-element array. Long integer heads, indefinite arrays and a leading tag (d8 18) are
  // accepted as well.
  for (const char* form : {"a1 63 536574 80", "82 03 80", "9f 03 80 ff", "82 63 536574 9f ff", "a1 43 536574 80",
                           "a1 1a 00 00 00 03 80", "d8 18 82 03 80"}) {
    auto r = PIndex::from_cbor_slice(hex(form));
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().text();
    EXPECT_EQ(*r, key_set({})) << form;
  }
}

TEST(PIndexRecords, SetKeysRoundTripAndCollapse) {
  CborEncoder e;
  e.byte_array(key(1));
  const Bytes k1_item = e.take();
  // A key is an array of 32 integers, head 98 20, not a byte string.
  EXPECT_EQ(to_hex(Bytes(k1_item.begin(), k1_item.begin() + 2)), "98 20");
  auto dup = PIndex::from_cbor_slice(cat({hex("a1 63 536574 82"), k1_item, k1_item}));
  ASSERT_TRUE(dup.ok()) << dup.error().text();
  // Two equal keys under a declared count of 2 collapse to one without an error, so the count need
  // not match the size of the resulting set.
  EXPECT_EQ(*dup, key_set({1}));

  const PIndex many = key_set({1, 2, 3, 4, 5});
  auto back = PIndex::from_cbor_slice(item(many));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, many);
}

TEST(PIndexRecords, EveryVariantRoundTrips) {
  BloomFilter bloom;
  bloom.bit_vec = {{1, 2, 250}, 24, 3};
  bloom.hasher.hash_builders = {builder(1), builder(1ull << 40)};
  bloom.hasher_count = 7;
  PartitionedBloomFilter part;
  part.bit_vec = {{0, 255}, 16, 8};
  part.hasher = bloom.hasher;
  part.bit_count = 16;
  part.hasher_count = 2;
  QuotientFilter qf;
  // The numbers agree with one another: 3 + 5 = 8, and the masks are 2^3 - 1, 2^5 - 1 and 2^8 - 1.
  qf.quotient_bits = 3;
  qf.remainder_bits = 5;
  qf.slot_bits = 8;
  qf.quotient_mask = 7;
  qf.remainder_mask = 31;
  qf.slot_mask = 255;
  // The largest 64-bit word, then the two values on either side of the 32-bit boundary, whose
  // encodings are checked at the end of this test.
  qf.table = {UINT64_MAX, 4294967296u, 4294967295u};
  qf.hash_builder = builder(9);
  qf.len = 2;
  const std::pair<PIndex, const char*> cases[] = {
      {PIndex{bloom}, "BloomFilterIndex"},
      {PIndex{part}, "PartitionedBloomFilterIndex"},
      {PIndex{qf}, "QuotientFilterIndex"},
      {key_set({7, 8}), "Set"},
  };
  for (const auto& [p, name] : cases) {
    const Bytes b = item(p);
    // The variant name must follow the map head directly; the slice is one head byte plus the
    // encoded name.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 1 + txt(name).size()), cat({hex("a1"), txt(name)}));
    auto back = PIndex::from_cbor_slice(b);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().text();
    EXPECT_EQ(*back, p) << name;
    // The array form with the variant index reads the same.
    const Bytes as_array = cat({hex("82"), test::uint_item(p.index.index()), Bytes(b.begin() + 1 + txt(name).size(), b.end())});
    // The array was built from the std::variant position, so the order of alternatives in PIndex
    // is part of the stored format: reordering them breaks this check.
    EXPECT_EQ(*PIndex::from_cbor_slice(as_array), p) << name;
  }
  const Bytes qf_item = item(PIndex{qf});
  // 4294967296 needs the eight-byte form 1b, while 4294967295 still fits the four-byte form 1a.
  EXPECT_NE(to_hex(qf_item).find("1b 00 00 00 01 00 00 00 00 1a ff ff ff ff"), std::string::npos);
}

TEST(PIndexRecords, DecodingErrors) {
  Bytes bloom_marker0 = item(PIndex{BloomFilter{}});
  // A Bloom filter item ends with a unit marker. Replacing that last byte with the integer 0 keeps
  // the CBOR well formed but makes the type wrong.
  bloom_marker0.back() = 0x00;
  // A 32-byte byte string is refused as a key even though its length is right. A key with 33
  // elements fails at its surplus one: 5 head bytes plus 32 elements are read, so the offset is
  // 38. Maps must be definite with exactly one entry to name a variant.
  const std::pair<Bytes, std::string> cases[] = {
      {hex("82 04 80"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {hex("a1 63 736574 80"),
       "unknown variant `set`, expected one of `BloomFilterIndex`, `PartitionedBloomFilterIndex`, "
       "`QuotientFilterIndex`, `Set`"},
      {hex("81 00"), "array too short at offset 2"},
      {hex("80"), "array too short at offset 1"},
      {hex("83 03 80 80"), "trailing data at offset 4"},
      {hex("9f 03 80 80 ff"), "trailing data at offset 4"},
      {hex("63 536574"), "invalid type: unit variant, expected newtype variant"},
      {hex("03"), "invalid type: unit variant, expected newtype variant"},
      {hex("a2 03 80 03 80"), "invalid type: map, expected variant identifier"},
      {hex("bf 03 80 ff"), "invalid type: map, expected variant identifier"},
      {hex("9d"), "unassigned type at offset 1"},
      {hex("82 f4 80"), "invalid type: boolean `false`, expected variant identifier"},
      {hex("82 03 a0"), "invalid type: map, expected a sequence"},
      {cat({hex("82 03 81 58 20"), Bytes(32, 1)}), "invalid type: byte array, expected an array of length 32"},
      {cat({hex("82 03 81 98 1f"), Bytes(31, 1)}), "invalid length 31, expected an array of length 32"},
      {cat({hex("82 03 81 98 21"), Bytes(33, 1)}), "trailing data at offset 38"},
      {bloom_marker0, "invalid type: integer `0`, expected unit"},
      {hex(""), "EOF while parsing a value"},
      {hex("82 03 80 00"), "trailing data at offset 4"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(error_text(PIndex::from_cbor_slice(in)), want) << to_hex(in);
}

TEST(PIndexRecords, DeclaredCountsDoNotDriveAllocation) {
  CborEncoder e;
  e.map_head(1);
  e.text("Set");
  // Claims five million keys while two follow. Reserving by that count would take 160 MB at 32
  // bytes a key.
  e.array_head(5'000'000);
  e.byte_array(key(1));
  e.byte_array(key(2));
  const Bytes corrupt = e.take();
  {
    // Created after the input is built and confined to this block, so the large set below does not
    // enter the measurement.
    test::LargestAllocation probe;
    auto r = PIndex::from_cbor_slice(corrupt);
    EXPECT_EQ(error_text(r), "EOF while parsing a value at offset " + std::to_string(corrupt.size()));
    EXPECT_LT(probe.bytes(), 64u * 1024);
  }
  // A large, honest count reads whole.
  PIndexKeySet big;
  std::mt19937_64 rng(3);
  // Loops on the set's size instead of a fixed number of rounds, because a repeated random key
  // would not add an entry.
  while (big.keys.size() < 5000) {
    Key32 k;
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    big.keys.insert(k);
  }
  auto r = PIndex::from_cbor_slice(item(PIndex{big}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<PIndexKeySet>(r->index).keys.size(), 5000u);
}

}  // namespace
}  // namespace rerid::db
