// The "p_index" and "k_index" payloads: the golden empty-set bytes, round trips of every variant,
// and the error table.
#include <gtest/gtest.h>

#include <algorithm>

#include "records/index_files.h"
#include "records/kindex_ops.h"

namespace {

using namespace rerid::db;
using Bytes = std::vector<uint8_t>;

// Golden bytes: version 1 and body length 6, both little-endian, fill the six-byte header. The
// body is a one-entry CBOR map (A1) from the text "Set" (63 53 65 74) to an empty array (80).
const Bytes kEmptySet = {0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0xA1, 0x63, 0x53, 0x65, 0x74, 0x80};

PIndex empty_set() { return PIndex{PIndexKeySet{}}; }

TEST(PIndexFile, GoldenEmptySetAndTrailingBytes) {
  auto bytes = pindex::serialize_cbor(empty_set());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, kEmptySet);
  Bytes longer = kEmptySet;
  // These three bytes lie past the declared body length of 6, so reading stops after byte 12 and
  // ignores them. ErrorTable covers the opposite case, where the length counts the extra byte.
  longer.insert(longer.end(), {0xFF, 0x00, 0x13});
  auto back = pindex::deserialize(longer);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, empty_set());
}

TEST(PIndexFile, RoundTripsEveryVariant) {
  PIndexKeySet set;
  Key32 key{};
  for (uint8_t i = 0; i < 3; ++i) {
    key[0] = i;
    // Keys differ at both ends, 0 and 200 up to 2 and 202, so a codec that dropped or shifted
    // either end would fail the comparison.
    key[31] = static_cast<uint8_t>(200 + i);
    set.keys.insert(key);
  }
  BloomFilter bloom;
  bloom.bit_vec.blocks = {0x01, 0xF0};
  bloom.bit_vec.len = 16;
  // Agrees with the blocks: 0x01 has one set bit and 0xF0 has four.
  bloom.bit_vec.one_count = 5;
  bloom.hasher_count = 7;
  PartitionedBloomFilter partitioned;
  partitioned.bit_vec = bloom.bit_vec;
  partitioned.bit_count = 16;
  partitioned.hasher_count = 2;
  QuotientFilter quotient;
  quotient.quotient_bits = 8;
  quotient.remainder_bits = 5;
  quotient.slot_bits = 8;
  // The last word needs all 64 bits, so an integer path that narrows or goes through a signed type
  // would change it.
  quotient.table = {1, 2, 0xFFFFFFFFFFFFFFFFull};
  quotient.len = 3;
  for (PIndex p : {PIndex{set}, PIndex{bloom}, PIndex{partitioned}, PIndex{quotient}}) {
    auto bytes = pindex::serialize_cbor(p);
    ASSERT_TRUE(bytes.ok());
    auto back = pindex::deserialize(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, p) << p.index.index();
  }
}

TEST(PIndexFile, ErrorTable) {
  // Builds a payload whose length field matches its body. Only the low length byte is written, so
  // bodies must stay under 256 bytes. Version 65535 becomes FF FF.
  auto with_header = [](uint16_t version, Bytes body) {
    Bytes out(6 + body.size(), 0);
    out[0] = static_cast<uint8_t>(version);
    out[1] = static_cast<uint8_t>(version >> 8);
    out[2] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 6);
    return out;
  };
  const Bytes set_body(kEmptySet.begin() + 6, kEmptySet.end());
  Bytes junk_after = set_body;
  // with_header counts this byte, giving length 7, so it reaches the CBOR decoder as data after a
  // complete value.
  junk_after.push_back(0x00);
  // Kind and text are checked separately. Versions 2 and 65535 carry a valid body, so only the
  // version can fail. The last three rows fail earlier, while the payload is split: no bytes, five
  // bytes of a six-byte header, and a declared length of 7 with 6 bytes present.
  struct Case {
    Bytes payload;
    pindex::PIndexError::Kind kind;
    const char* display;
  } cases[] = {
      {with_header(65535, set_body), pindex::PIndexError::Kind::DeserializationFailedUnknownVersion,
       "pindex: Deserialization failed: Unknown data version: 65535"},
      {with_header(2, set_body), pindex::PIndexError::Kind::DeserializationFailedUnknownVersion,
       "pindex: Deserialization failed: Unknown data version: 2"},
      {with_header(1, junk_after), pindex::PIndexError::Kind::DeserializationFailed,
       "pindex: Deserialization failed: failed to deserialize data structure"},
      {with_header(1, {0xA1, 0x63, 'S', 'e', 'x', 0x80}), pindex::PIndexError::Kind::DeserializationFailed,
       "pindex: Deserialization failed: failed to deserialize data structure"},
      {{}, pindex::PIndexError::Kind::DeserializationFailedToReadVersionedData,
       "pindex: Deserialization failed to read versioned data"},
      {{1, 0, 6, 0, 0}, pindex::PIndexError::Kind::DeserializationFailedToReadVersionedData,
       "pindex: Deserialization failed to read versioned data"},
      {{1, 0, 7, 0, 0, 0, 0xA1, 0x63, 'S', 'e', 't', 0x80}, pindex::PIndexError::Kind::DeserializationFailedToReadVersionedData,
       "pindex: Deserialization failed to read versioned data"},
  };
  for (const auto& c : cases) {
    auto r = pindex::deserialize(c.payload);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().kind(), c.kind) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The CBOR error is the cause, and the util error reaches the chain for header failures.
  auto trailing = pindex::deserialize(with_header(1, junk_after));
  // The top-level text is the same for every body failure; the detail is found only through the
  // cause. The kind is asserted first because the next line dereferences the source.
  ASSERT_EQ(trailing.error().source_kind(), rerid::util::CauseKind::cbor);
  EXPECT_NE(trailing.error().source()->display().find("trailing data"), std::string::npos);
  // Two bytes hold the version but no length, so the header itself cannot be read.
  auto short_header = pindex::deserialize(Bytes{1, 0});
  ASSERT_NE(short_header.error().nested_source(), nullptr);
  EXPECT_EQ(short_header.error().nested_source()->display(), "util: Invalid versioned data: failed to deserialize the header");
}

TEST(KIndexFile, RoundTripAndErrors) {
  MultiMap<Lossy3x3> m;
  insert(m, {1, 2, 3}, {0x0A, 0x0B, 0x0C});
  // Same key as above, so the second value joins the first one's list instead of making a new key.
  insert(m, {1, 2, 3}, {0xFF, 0x00, 0x01});
  KIndexContainer c{KIndexKeyFormat{CompactMultiMap<Lossy3x3>{m}}};
  auto bytes = kindex::serialize_versioned(c);
  ASSERT_TRUE(bytes.ok());
  // Header, then the body of the Full form.
  const Bytes head = {0x01, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes->begin()));
  // Total size must be the header plus the declared length. Two of the four length bytes are
  // enough for this small body.
  EXPECT_EQ(bytes->size(), 6u + ((*bytes)[2] | ((*bytes)[3] << 8)));
  auto back = kindex::deserialize_versioned(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);

  Bytes v3 = *bytes;
  // Only the low version byte changes; the body stays valid, so the version check alone must
  // reject it.
  v3[0] = 3;
  auto unknown = kindex::deserialize_versioned(v3);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "kindex: Deserialization failed: Unknown data version: 3");
  // Nine body bytes are declared and one is present, so this fails before any CBOR is decoded.
  auto short_data = kindex::deserialize_versioned(Bytes{1, 0, 9, 0, 0, 0, 0xA0});
  ASSERT_FALSE(short_data.ok());
  EXPECT_EQ(short_data.error().kind(), kindex::KIndexError::Kind::DeserializationFailedToReadVersionedData);
  // The length is right here, but A0 is an empty map and names no variant, so the failure moves to
  // the decoding stage.
  auto broken = kindex::deserialize_versioned(Bytes{1, 0, 1, 0, 0, 0, 0xA0});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().display(), "kindex: Deserialization failed: failed to deserialize data structure");
}

}  // namespace
