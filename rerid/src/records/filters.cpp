/*
 * Describes how each filter record is laid out in CBOR and decides whether a decoded filter can be
 * queried within its own storage. Each constexpr table pairs stored field names with members, and
 * the RERID_RECORD_CODEC line for the type binds the table to it. Tables refer to other records
 * through Nested, so a filter's bit array and hashers are coded by their own types. The is_usable
 * methods compare fields with each other only after decoding.
 */
#include "records/filters.h"

#include "records/record_table.h"

namespace rerid::db {

namespace {

using namespace record::codec;
using record::field;
using record::marker;

// v2 stands before v1, as in the struct; sorting the rows by name would change the written order.
constexpr auto kState = record::table<sip::State>(
    "State",
    field<U64>("v0", &sip::State::v0),
    field<U64>("v2", &sip::State::v2),
    field<U64>("v1", &sip::State::v1),
    field<U64>("v3", &sip::State::v3));

constexpr auto kHasher = record::table<sip::Hasher>(
    "Hasher",
    field<U64>("k0", &sip::Hasher::k0),
    field<U64>("k1", &sip::Hasher::k1),
    field<U32>("length", &sip::Hasher::length),
    field<Nested<sip::State>>("state", &sip::Hasher::state),
    field<U64>("tail", &sip::Hasher::tail),
    field<U32>("ntail", &sip::Hasher::ntail),
    marker<sip::Hasher>());

constexpr auto kSipHasher24 = record::table<sip::SipHasher24>(
    "SipHasher24",
    field<Nested<sip::Hasher>>("hasher", &sip::SipHasher24::hasher));

// The hasher field goes through sip::SipHasher, which forwards to SipHasher24, so the wrapper adds
// no level to the stored form.
constexpr auto kSipHasherBuilder = record::table<SipHasherBuilder>(
    "SipHasherBuilder",
    field<U64>("k0", &SipHasherBuilder::k0),
    field<U64>("k1", &SipHasherBuilder::k1),
    field<Nested<sip::SipHasher>>("hasher", &SipHasherBuilder::hasher));

constexpr auto kBitVec = record::table<BitVec>(
    "BitVec",
    field<ByteArray>("blocks", &BitVec::blocks),
    field<U32>("len", &BitVec::len),
    field<U32>("one_count", &BitVec::one_count));

constexpr auto kDoubleHasher = record::table<DoubleHasher>(
    "DoubleHasher",
    field<Array<Nested<SipHasherBuilder>, 2>>("hash_builders", &DoubleHasher::hash_builders),
    marker<DoubleHasher>());

constexpr auto kBloomFilter = record::table<BloomFilter>(
    "BloomFilter",
    field<Nested<BitVec>>("bit_vec", &BloomFilter::bit_vec),
    field<Nested<DoubleHasher>>("hasher", &BloomFilter::hasher),
    field<U32>("hasher_count", &BloomFilter::hasher_count),
    marker<BloomFilter>());

constexpr auto kPartitionedBloomFilter = record::table<PartitionedBloomFilter>(
    "PartitionedBloomFilter",
    field<Nested<BitVec>>("bit_vec", &PartitionedBloomFilter::bit_vec),
    field<Nested<DoubleHasher>>("hasher", &PartitionedBloomFilter::hasher),
    field<U32>("bit_count", &PartitionedBloomFilter::bit_count),
    field<U32>("hasher_count", &PartitionedBloomFilter::hasher_count),
    marker<PartitionedBloomFilter>());

// The masks are stored beside the bit counts they follow from, so a record can contradict itself;
// is_usable recomputes them.
constexpr auto kQuotientFilter = record::table<QuotientFilter>(
    "QuotientFilter",
    field<U8>("quotient_bits", &QuotientFilter::quotient_bits),
    field<U8>("remainder_bits", &QuotientFilter::remainder_bits),
    field<U8>("slot_bits", &QuotientFilter::slot_bits),
    field<U64>("quotient_mask", &QuotientFilter::quotient_mask),
    field<U64>("remainder_mask", &QuotientFilter::remainder_mask),
    field<U64>("slot_mask", &QuotientFilter::slot_mask),
    field<Sequence<U64, 1>>("table", &QuotientFilter::table),
    field<Nested<SipHasherBuilder>>("hash_builder", &QuotientFilter::hash_builder),
    field<U32>("len", &QuotientFilter::len),
    marker<QuotientFilter>());

// low_mask(3) is 7. The 64 case is separate because shifting a 64-bit value by 64 is undefined.
uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// The size is widened before the multiplication, so the bit total is not cut to 32 bits. Two
// blocks hold 16 bits: 16 passes, 17 fails.
bool bit_vec_holds(const BitVec& v, uint64_t bits) { return bits <= static_cast<uint64_t>(v.blocks.size()) * 8; }

}  // namespace

namespace sip {

RERID_RECORD_CODEC(State, kState)

RERID_RECORD_CODEC(Hasher, kHasher)

RERID_RECORD_CODEC(SipHasher24, kSipHasher24)

}  // namespace sip

RERID_RECORD_CODEC(SipHasherBuilder, kSipHasherBuilder)

RERID_RECORD_CODEC(BitVec, kBitVec)

RERID_RECORD_CODEC(DoubleHasher, kDoubleHasher)

bool BloomFilter::is_usable() const { return bit_vec.len != 0 && bit_vec_holds(bit_vec, bit_vec.len); }

RERID_RECORD_CODEC(BloomFilter, kBloomFilter)

bool PartitionedBloomFilter::is_usable() const {
  // Testing hasher_count first prevents a division by zero. With 10 bits and 3 hashers each
  // partition gets 3 bits; with 2 bits and 3 hashers the quotient is 0 and the filter is refused.
  return hasher_count != 0 && bit_count / hasher_count != 0 && bit_count <= bit_vec.len &&
         bit_vec_holds(bit_vec, bit_vec.len);
}

RERID_RECORD_CODEC(PartitionedBloomFilter, kPartitionedBloomFilter)

bool QuotientFilter::is_usable() const {
  const unsigned q = quotient_bits, r = remainder_bits, s = slot_bits;
  // Must come before the shift by q below, which relies on q being 1 to 63.
  if (q == 0 || r == 0 || q + r > 64 || q >= 64 || s == 0 || s > 64) return false;
  if (quotient_mask != low_mask(q) || remainder_mask != low_mask(r) || slot_mask != low_mask(s)) return false;
  // 2^q slots of s bits must fit the table; 2^63 * 64 needs 128 bits.
  const unsigned __int128 need = (static_cast<unsigned __int128>(1) << q) * s;
  // With q = 3 and s = 5 the slots need 40 bits, so one table word is enough and an empty table
  // fails.
  return static_cast<unsigned __int128>(table.size()) * 64 >= need;
}

RERID_RECORD_CODEC(QuotientFilter, kQuotientFilter)

}  // namespace rerid::db
