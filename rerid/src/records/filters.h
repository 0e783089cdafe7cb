// Stored forms of the presence-index filters: Bloom and partitioned Bloom filters with their
// bit array and double hasher, the quotient filter, and the SipHash-2-4 hasher records they
// carry. Plain values, read and written unchanged; nothing ties one field to another when a
// filter is read. Code that queries a filter first calls its is_usable(): a damaged filter
// then answers "maybe present", so the key index decides.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "primitives/cbor.h"

namespace rerid::db {

namespace sip {

// The four SipHash state words, declared (and so written) in the order v0, v2, v1, v3.
struct State {
  uint64_t v0 = 0, v2 = 0, v1 = 0, v3 = 0;
  bool operator==(const State&) const = default;
  static Result<State, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const State& s, CborEncoder& e);
};

// The state of one incremental SipHash computation. `ntail` above 7 is kept as read.
struct Hasher {
  uint64_t k0 = 0, k1 = 0;
  uint32_t length = 0;
  State state;
  uint64_t tail = 0;
  uint32_t ntail = 0;
  bool operator==(const Hasher&) const = default;
  static Result<Hasher, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const Hasher& h, CborEncoder& e);
};

struct SipHasher24 {
  Hasher hasher;
  bool operator==(const SipHasher24&) const = default;
  static Result<SipHasher24, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const SipHasher24& h, CborEncoder& e);
};

// A wrapper of one SipHasher24 with no stored form of its own.
struct SipHasher {
  SipHasher24 hasher;
  bool operator==(const SipHasher&) const = default;
  static Result<SipHasher, CborError> parse_value_cbor(CborDecoder& d) {
    RERID_TRY_ASSIGN(SipHasher24 h, SipHasher24::parse_value_cbor(d));
    return SipHasher{std::move(h)};
  }
  static EncodeStatus serialize_cbor(const SipHasher& h, CborEncoder& e) {
    return SipHasher24::serialize_cbor(h.hasher, e);
  }
};

}  // namespace sip

// A SipHash-2-4 hasher factory. Its keys and its hasher's keys are separate fields.
struct SipHasherBuilder {
  uint64_t k0 = 0, k1 = 0;
  sip::SipHasher hasher;
  bool operator==(const SipHasherBuilder&) const = default;
  static Result<SipHasherBuilder, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const SipHasherBuilder& b, CborEncoder& e);
};

// A bit array: `blocks` holds the bits 8 to a byte, `len` counts bits, `one_count` set bits.
struct BitVec {
  std::vector<uint8_t> blocks;
  uint32_t len = 0;
  uint32_t one_count = 0;
  bool operator==(const BitVec&) const = default;
  static Result<BitVec, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const BitVec& v, CborEncoder& e);
};

struct DoubleHasher {
  std::array<SipHasherBuilder, 2> hash_builders;
  bool operator==(const DoubleHasher&) const = default;
  static Result<DoubleHasher, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const DoubleHasher& h, CborEncoder& e);
};

struct BloomFilter {
  BitVec bit_vec;
  DoubleHasher hasher;
  uint32_t hasher_count = 0;
  bool operator==(const BloomFilter&) const = default;
  // A query may index bits [0, len): len is not 0 and blocks hold len bits.
  bool is_usable() const;
  static Result<BloomFilter, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const BloomFilter& f, CborEncoder& e);
};

// hasher_count partitions of bit_count / hasher_count bits each, within the bit array.
struct PartitionedBloomFilter {
  BitVec bit_vec;
  DoubleHasher hasher;
  uint32_t bit_count = 0;
  uint32_t hasher_count = 0;
  bool operator==(const PartitionedBloomFilter&) const = default;
  // hasher_count is not 0, each partition holds a bit, and bit_count bits fit the array.
  bool is_usable() const;
  static Result<PartitionedBloomFilter, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const PartitionedBloomFilter& f, CborEncoder& e);
};

struct QuotientFilter {
  uint8_t quotient_bits = 0;
  uint8_t remainder_bits = 0;
  uint8_t slot_bits = 0;
  uint64_t quotient_mask = 0;
  uint64_t remainder_mask = 0;
  uint64_t slot_mask = 0;
  std::vector<uint64_t> table;
  SipHasherBuilder hash_builder;
  uint32_t len = 0;
  bool operator==(const QuotientFilter&) const = default;
  // Bit counts in range (q, r >= 1, q + r <= 64, slot 1..64), masks matching them, and a
  // table holding 2^q slots: no shift reaches 64 bits and no slot lies outside the table.
  bool is_usable() const;
  static Result<QuotientFilter, CborError> parse_value_cbor(CborDecoder& d);
  static EncodeStatus serialize_cbor(const QuotientFilter& f, CborEncoder& e);
};

}  // namespace rerid::db
