/*
 * Codes the two outer layers of a key index as nested enums of one variant name and its content.
 * The container holds either a bare Lossless map or a key-format enum, which in turn holds one of
 * seven formats' maps. A name's position in variant_names is also its alternative's position in
 * the std::variant, so both lists must keep the same order.
 */
#include "records/kindex_cbor.h"

namespace rerid::db {

namespace {

using KeyFormatVariant = decltype(KIndexKeyFormat::map);

template <size_t I = 0>
CborStatus parse_key_format(size_t i, CborDecoder& d, KIndexKeyFormat& out) {
  // Recursion turns the run-time index into a type: i = 2 passes over I = 0 and 1, then parses a
  // Lossy10x3 map.
  if constexpr (I < std::variant_size_v<KeyFormatVariant>) {
    if (i == I) return read_into(out.map, std::variant_alternative_t<I, KeyFormatVariant>::parse_value_cbor(d));
    return parse_key_format<I + 1>(i, d, out);
  } else {
    return {};
  }
}

}  // namespace

EncodeStatus KIndexKeyFormat::serialize_cbor(const KIndexKeyFormat& f, CborEncoder& e) {
  return record::write_content_enum(e, variant_names, f.map);
}

Result<KIndexKeyFormat, CborError> KIndexKeyFormat::parse_value_cbor(CborDecoder& d) {
  KIndexKeyFormat f;
  RERID_TRY(
      d.read_content_enum(record::enum_spec<variant_names>(), [&](size_t i) { return parse_key_format(i, d, f); }));
  return f;
}

EncodeStatus KIndexContainer::serialize_cbor(const KIndexContainer& c, CborEncoder& e) {
  return record::write_content_enum(e, variant_names, c.index);
}

Result<KIndexContainer, CborError> KIndexContainer::parse_value_cbor(CborDecoder& d) {
  KIndexContainer c;
  RERID_TRY(d.read_content_enum(record::enum_spec<variant_names>(), [&](size_t i) -> CborStatus {
    // This map sits directly under its name, with no key-format or Full/Compact layer around it.
    if (i == 0) return read_into(c.index, MultiMap<LosslessFormat>::visit_cbor_map(d));
    return read_into(c.index, KIndexKeyFormat::parse_value_cbor(d));
  }));
  return c;
}

Result<KIndexContainer, CborError> KIndexContainer::from_cbor_slice(std::span<const uint8_t> body) {
  return decode_whole<KIndexContainer>(body, [](CborDecoder& d) { return parse_value_cbor(d); });
}

}  // namespace rerid::db
