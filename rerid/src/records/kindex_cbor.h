// CBOR codec of the key index: the Full map, the Compact entries and the one-entry-map enums
// around them. Include this header to call the codec members declared in kindex.h.
// Keys and lossy values are arrays of one unsigned integer per byte; a Lossless value is one
// unsigned integer.
#pragma once

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "primitives/cbor.h"
#include "records/kindex.h"
#include "records/record_table.h"

namespace rerid::db {

namespace kindex_detail {

template <class F>
constexpr size_t min_key_bytes() {
  return F::key_size + (F::key_size < 24 ? 1 : 2);
}

template <class F>
constexpr size_t min_value_bytes() {
  if constexpr (F::lossless) return 1;
  else return F::value_size + 1;
}

template <class F>
void write_value(const typename F::Value& v, CborEncoder& e) {
  if constexpr (F::lossless) e.uint(v);
  else e.byte_array(v);
}

template <class F>
CborStatus read_value(CborDecoder& d, typename F::Value& v) {
  if constexpr (F::lossless) {
    RERID_TRY_ASSIGN(v, d.read_u32());
    return {};
  } else {
    return d.read_byte_array(v);
  }
}

}  // namespace kindex_detail

template <class F>
EncodeStatus MultiMap<F>::serialize_cbor(const MultiMap& m, CborEncoder& e) {
  e.map_head(m.lists.size());
  for (const auto& [key, list] : m.lists) {
    e.byte_array(key);
    e.array_head(list.size());
    for (const Value& v : list) kindex_detail::write_value<F>(v, e);
  }
  return e.status();
}

template <class F>
Result<MultiMap<F>, CborError> MultiMap<F>::visit_cbor_map(CborDecoder& d) {
  using namespace kindex_detail;
  MultiMap m;
  // The declared count sizes the map only as far as the bytes left could hold entries.
  RERID_TRY(d.read_map(
      "a map", min_key_bytes<F>() + 1, [&](size_t n) { m.lists.reserve(n); },
      [&]() -> CborStatus {
        Key key;
        RERID_TRY(d.read_byte_array(key));
        List list;
        RERID_TRY(d.read_sequence(
            "a sequence", min_value_bytes<F>(), [&](size_t n) { list.reserve(n); },
            [&]() -> CborStatus {
              Value v;
              RERID_TRY(read_value<F>(d, v));
              list.push_back(v);
              return {};
            }));
        m.insert_list(key, std::move(list));
        return {};
      }));
  return m;
}

template <class F>
EncodeStatus CompactEntries<F>::serialize_cbor(const CompactEntries& c, CborEncoder& e) {
  e.array_head(c.entries.size());
  for (const Entry& en : c.entries) {
    e.array_head(2);
    e.byte_array(en.key);
    kindex_detail::write_value<F>(en.value, e);
  }
  return e.status();
}

template <class F>
Result<CompactEntries<F>, CborError> CompactEntries<F>::parse_value_cbor(CborDecoder& d) {
  using namespace kindex_detail;
  CompactEntries c;
  RERID_TRY(d.read_sequence(
      "a sequence", 1 + min_key_bytes<F>() + min_value_bytes<F>(), [&](size_t n) { c.entries.reserve(n); },
      [&]() -> CborStatus {
        Entry en;
        RERID_TRY(d.read_tuple(2, "a tuple of size 2", [&](size_t k) -> CborStatus {
          if (k == 0) return d.read_byte_array(en.key);
          return read_value<F>(d, en.value);
        }));
        c.entries.push_back(en);
        return {};
      }));
  c.sorted = std::is_sorted(c.entries.begin(), c.entries.end(), Entry::key_less);
  return c;
}

template <class F>
EncodeStatus CompactMultiMap<F>::serialize_cbor(const CompactMultiMap& m, CborEncoder& e) {
  return record::write_content_enum(e, variant_names, m.form);
}

template <class F>
Result<CompactMultiMap<F>, CborError> CompactMultiMap<F>::parse_value_cbor(CborDecoder& d) {
  // Read into the result itself: moving a map whose form is known only at run time through the
  // variants makes g++ warn of reads it cannot prove initialised in an optimised build.
  Result<CompactMultiMap, CborError> out = CompactMultiMap{};
  auto& form = out->form;
  RERID_TRY(d.read_content_enum(record::enum_spec<kCompactMultiMapVariantNames>(), [&](size_t i) -> CborStatus {
    if (i == 0) return read_into(form, MultiMap<F>::visit_cbor_map(d));
    return read_into(form, CompactEntries<F>::parse_value_cbor(d));
  }));
  return out;
}

}  // namespace rerid::db
