/*
 * Converts a presence index between memory and CBOR. On reading, the variant name gives an index
 * that selects the parser whose result fills the variant; on writing, the variant's own index
 * gives the name. Filters bring their own codecs, while the key set is coded here as an array of
 * 32-byte keys.
 */
#include "records/pindex.h"

#include "records/record_table.h"

namespace rerid::db {

namespace {

// 0x98 0x20 and 32 one-byte items at least.
constexpr size_t kMinKeyBytes = 34;

}  // namespace

Result<PIndexKeySet, CborError> PIndexKeySet::visit_cbor_seq(CborDecoder& d) {
  PIndexKeySet s;
  // The minimum key size bounds the reservation: with 340 bytes left, room for at most 10 keys is
  // justified, whatever count the array head declares.
  RERID_TRY(d.read_sequence(
      "a sequence", kMinKeyBytes, [&](size_t n) { s.keys.reserve(n); },
      [&]() -> CborStatus {
        Key32 key;
        RERID_TRY(d.read_byte_array(key));
        s.keys.insert(key);
        return {};
      }));
  return s;
}

EncodeStatus PIndexKeySet::serialize_cbor(const PIndexKeySet& s, CborEncoder& e) {
  e.array_head(s.keys.size());
  // The first key that fails to encode ends the loop with its status.
  for (const Key32& k : s.keys) RERID_TRY(array32::serialize_cbor(k, e));
  return e.status();
}

Result<PIndex, CborError> PIndex::parse_value_cbor(CborDecoder& d) {
  PIndex p;
  RERID_TRY(d.read_content_enum(record::enum_spec<variant_names>(), [&](size_t i) -> CborStatus {
    switch (i) {
      case 0: return read_into(p.index, BloomFilter::parse_value_cbor(d));
      case 1: return read_into(p.index, PartitionedBloomFilter::parse_value_cbor(d));
      case 2: return read_into(p.index, QuotientFilter::parse_value_cbor(d));
      default: return read_into(p.index, PIndexKeySet::visit_cbor_seq(d));
    }
  }));
  return p;
}

Result<PIndex, CborError> PIndex::from_cbor_slice(std::span<const uint8_t> body) {
  return decode_whole<PIndex>(body, [](CborDecoder& d) { return parse_value_cbor(d); });
}

EncodeStatus PIndex::serialize_cbor_item(const PIndex& p, CborEncoder& e) {
  return record::write_content_enum(e, variant_names, p.index);
}

}  // namespace rerid::db
