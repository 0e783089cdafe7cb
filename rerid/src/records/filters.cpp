#include "records/filters.h"

#include "records/records.h"

namespace rerid::db {

namespace {

constexpr std::string_view kStateKeys[] = {"v0", "v2", "v1", "v3"};
constexpr std::string_view kHasherKeys[] = {"k0", "k1", "length", "state", "tail", "ntail", "_marker"};
constexpr std::string_view kSipHasher24Keys[] = {"hasher"};
constexpr std::string_view kBuilderKeys[] = {"k0", "k1", "hasher"};
constexpr std::string_view kBitVecKeys[] = {"blocks", "len", "one_count"};
constexpr std::string_view kDoubleHasherKeys[] = {"hash_builders", "_marker"};
constexpr std::string_view kBloomKeys[] = {"bit_vec", "hasher", "hasher_count", "_marker"};
constexpr std::string_view kPartitionedKeys[] = {"bit_vec", "hasher", "bit_count", "hasher_count", "_marker"};
constexpr std::string_view kQuotientKeys[] = {"quotient_bits", "remainder_bits", "slot_bits",
                                              "quotient_mask", "remainder_mask", "slot_mask",
                                              "table",         "hash_builder",   "len",
                                              "_marker"};

const RecordSpec kStateSpec{"State", kStateKeys};
const RecordSpec kHasherSpec{"Hasher", kHasherKeys};
const RecordSpec kSipHasher24Spec{"SipHasher24", kSipHasher24Keys};
const RecordSpec kBuilderSpec{"SipHasherBuilder", kBuilderKeys};
const RecordSpec kBitVecSpec{"BitVec", kBitVecKeys};
const RecordSpec kDoubleHasherSpec{"DoubleHasher", kDoubleHasherKeys};
const RecordSpec kBloomSpec{"BloomFilter", kBloomKeys};
const RecordSpec kPartitionedSpec{"PartitionedBloomFilter", kPartitionedKeys};
const RecordSpec kQuotientSpec{"QuotientFilter", kQuotientKeys};

constexpr auto required = [](size_t, bool) { return false; };

uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

bool bit_vec_holds(const BitVec& v, uint64_t bits) { return bits <= static_cast<uint64_t>(v.blocks.size()) * 8; }

}  // namespace

namespace sip {

Result<State, CborError> State::parse_value_cbor(CborDecoder& d) {
  State s;
  RERID_TRY(d.read_record(
      kStateSpec,
      [&](size_t i) -> CborStatus {
        uint64_t* words[] = {&s.v0, &s.v2, &s.v1, &s.v3};
        return read_into(*words[i], d.read_u64());
      },
      required));
  return s;
}

EncodeStatus State::serialize_cbor(const State& s, CborEncoder& e) {
  e.map_head(4);
  e.text("v0");
  e.uint(s.v0);
  e.text("v2");
  e.uint(s.v2);
  e.text("v1");
  e.uint(s.v1);
  e.text("v3");
  e.uint(s.v3);
  return e.status();
}

Result<Hasher, CborError> Hasher::parse_value_cbor(CborDecoder& d) {
  Hasher h;
  RERID_TRY(d.read_record(
      kHasherSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(h.k0, d.read_u64());
          case 1: return read_into(h.k1, d.read_u64());
          case 2: return read_into(h.length, d.read_u32());
          case 3: return read_into(h.state, State::parse_value_cbor(d));
          case 4: return read_into(h.tail, d.read_u64());
          case 5: return read_into(h.ntail, d.read_u32());
          default: return d.read_unit();
        }
      },
      required));
  return h;
}

EncodeStatus Hasher::serialize_cbor(const Hasher& h, CborEncoder& e) {
  e.map_head(7);
  e.text("k0");
  e.uint(h.k0);
  e.text("k1");
  e.uint(h.k1);
  e.text("length");
  e.uint(h.length);
  e.text("state");
  RERID_TRY(State::serialize_cbor(h.state, e));
  e.text("tail");
  e.uint(h.tail);
  e.text("ntail");
  e.uint(h.ntail);
  e.text("_marker");
  e.null();
  return e.status();
}

Result<SipHasher24, CborError> SipHasher24::parse_value_cbor(CborDecoder& d) {
  SipHasher24 h;
  RERID_TRY(d.read_record(
      kSipHasher24Spec, [&](size_t) -> CborStatus { return read_into(h.hasher, Hasher::parse_value_cbor(d)); },
      required));
  return h;
}

EncodeStatus SipHasher24::serialize_cbor(const SipHasher24& h, CborEncoder& e) {
  e.map_head(1);
  e.text("hasher");
  return Hasher::serialize_cbor(h.hasher, e);
}

}  // namespace sip

Result<SipHasherBuilder, CborError> SipHasherBuilder::parse_value_cbor(CborDecoder& d) {
  SipHasherBuilder b;
  RERID_TRY(d.read_record(
      kBuilderSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(b.k0, d.read_u64());
          case 1: return read_into(b.k1, d.read_u64());
          default: return read_into(b.hasher.hasher, sip::SipHasher24::parse_value_cbor(d));
        }
      },
      required));
  return b;
}

EncodeStatus SipHasherBuilder::serialize_cbor(const SipHasherBuilder& b, CborEncoder& e) {
  e.map_head(3);
  e.text("k0");
  e.uint(b.k0);
  e.text("k1");
  e.uint(b.k1);
  e.text("hasher");
  return sip::SipHasher::serialize_cbor(b.hasher, e);
}

Result<BitVec, CborError> BitVec::parse_value_cbor(CborDecoder& d) {
  BitVec v;
  RERID_TRY(d.read_record(
      kBitVecSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(v.blocks, d.read_byte_vector());
          case 1: return read_into(v.len, d.read_u32());
          default: return read_into(v.one_count, d.read_u32());
        }
      },
      required));
  return v;
}

EncodeStatus BitVec::serialize_cbor(const BitVec& v, CborEncoder& e) {
  e.map_head(3);
  e.text("blocks");
  e.byte_array(v.blocks);
  e.text("len");
  e.uint(v.len);
  e.text("one_count");
  e.uint(v.one_count);
  return e.status();
}

Result<DoubleHasher, CborError> DoubleHasher::parse_value_cbor(CborDecoder& d) {
  DoubleHasher h;
  RERID_TRY(d.read_record(
      kDoubleHasherSpec,
      [&](size_t i) -> CborStatus {
        if (i == 1) return d.read_unit();
        return d.read_tuple(2, "an array of length 2", [&](size_t k) -> CborStatus {
          return read_into(h.hash_builders[k], SipHasherBuilder::parse_value_cbor(d));
        });
      },
      required));
  return h;
}

EncodeStatus DoubleHasher::serialize_cbor(const DoubleHasher& h, CborEncoder& e) {
  e.map_head(2);
  e.text("hash_builders");
  e.array_head(2);
  RERID_TRY(SipHasherBuilder::serialize_cbor(h.hash_builders[0], e));
  RERID_TRY(SipHasherBuilder::serialize_cbor(h.hash_builders[1], e));
  e.text("_marker");
  e.null();
  return e.status();
}

bool BloomFilter::is_usable() const { return bit_vec.len != 0 && bit_vec_holds(bit_vec, bit_vec.len); }

Result<BloomFilter, CborError> BloomFilter::parse_value_cbor(CborDecoder& d) {
  BloomFilter f;
  RERID_TRY(d.read_record(
      kBloomSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(f.bit_vec, BitVec::parse_value_cbor(d));
          case 1: return read_into(f.hasher, DoubleHasher::parse_value_cbor(d));
          case 2: return read_into(f.hasher_count, d.read_u32());
          default: return d.read_unit();
        }
      },
      required));
  return f;
}

EncodeStatus BloomFilter::serialize_cbor(const BloomFilter& f, CborEncoder& e) {
  e.map_head(4);
  e.text("bit_vec");
  RERID_TRY(BitVec::serialize_cbor(f.bit_vec, e));
  e.text("hasher");
  RERID_TRY(DoubleHasher::serialize_cbor(f.hasher, e));
  e.text("hasher_count");
  e.uint(f.hasher_count);
  e.text("_marker");
  e.null();
  return e.status();
}

bool PartitionedBloomFilter::is_usable() const {
  return hasher_count != 0 && bit_count / hasher_count != 0 && bit_count <= bit_vec.len &&
         bit_vec_holds(bit_vec, bit_vec.len);
}

Result<PartitionedBloomFilter, CborError> PartitionedBloomFilter::parse_value_cbor(CborDecoder& d) {
  PartitionedBloomFilter f;
  RERID_TRY(d.read_record(
      kPartitionedSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(f.bit_vec, BitVec::parse_value_cbor(d));
          case 1: return read_into(f.hasher, DoubleHasher::parse_value_cbor(d));
          case 2: return read_into(f.bit_count, d.read_u32());
          case 3: return read_into(f.hasher_count, d.read_u32());
          default: return d.read_unit();
        }
      },
      required));
  return f;
}

EncodeStatus PartitionedBloomFilter::serialize_cbor(const PartitionedBloomFilter& f, CborEncoder& e) {
  e.map_head(5);
  e.text("bit_vec");
  RERID_TRY(BitVec::serialize_cbor(f.bit_vec, e));
  e.text("hasher");
  RERID_TRY(DoubleHasher::serialize_cbor(f.hasher, e));
  e.text("bit_count");
  e.uint(f.bit_count);
  e.text("hasher_count");
  e.uint(f.hasher_count);
  e.text("_marker");
  e.null();
  return e.status();
}

bool QuotientFilter::is_usable() const {
  const unsigned q = quotient_bits, r = remainder_bits, s = slot_bits;
  if (q == 0 || r == 0 || q + r > 64 || q >= 64 || s == 0 || s > 64) return false;
  if (quotient_mask != low_mask(q) || remainder_mask != low_mask(r) || slot_mask != low_mask(s)) return false;
  // 2^q slots of s bits must fit the table; 2^63 * 64 needs 128 bits.
  const unsigned __int128 need = (static_cast<unsigned __int128>(1) << q) * s;
  return static_cast<unsigned __int128>(table.size()) * 64 >= need;
}

Result<QuotientFilter, CborError> QuotientFilter::parse_value_cbor(CborDecoder& d) {
  QuotientFilter f;
  RERID_TRY(d.read_record(
      kQuotientSpec,
      [&](size_t i) -> CborStatus {
        switch (i) {
          case 0: return read_into(f.quotient_bits, d.read_u8());
          case 1: return read_into(f.remainder_bits, d.read_u8());
          case 2: return read_into(f.slot_bits, d.read_u8());
          case 3: return read_into(f.quotient_mask, d.read_u64());
          case 4: return read_into(f.remainder_mask, d.read_u64());
          case 5: return read_into(f.slot_mask, d.read_u64());
          case 6:
            f.table.clear();
            return d.read_sequence(
                "a sequence", 1, [&](size_t n) { f.table.reserve(n); },
                [&]() -> CborStatus {
                  RERID_TRY_ASSIGN(uint64_t w, d.read_u64());
                  f.table.push_back(w);
                  return {};
                });
          case 7: return read_into(f.hash_builder, SipHasherBuilder::parse_value_cbor(d));
          case 8: return read_into(f.len, d.read_u32());
          default: return d.read_unit();
        }
      },
      required));
  return f;
}

EncodeStatus QuotientFilter::serialize_cbor(const QuotientFilter& f, CborEncoder& e) {
  e.map_head(10);
  e.text("quotient_bits");
  e.uint(f.quotient_bits);
  e.text("remainder_bits");
  e.uint(f.remainder_bits);
  e.text("slot_bits");
  e.uint(f.slot_bits);
  e.text("quotient_mask");
  e.uint(f.quotient_mask);
  e.text("remainder_mask");
  e.uint(f.remainder_mask);
  e.text("slot_mask");
  e.uint(f.slot_mask);
  e.text("table");
  e.array_head(f.table.size());
  for (uint64_t w : f.table) e.uint(w);
  e.text("hash_builder");
  RERID_TRY(SipHasherBuilder::serialize_cbor(f.hash_builder, e));
  e.text("len");
  e.uint(f.len);
  e.text("_marker");
  e.null();
  return e.status();
}

}  // namespace rerid::db
