// A stored record's form said once: a table of its fields (key, member, codec and what an absent
// key means) from which both its reader and its writer are made. The writer gives a map of every
// field in table order; the reader takes that map form (keys by name or index, any order, unknown
// keys skipped) and the array form (the fields in table order) through CborDecoder::read_record.
// Tables are constant data; reading and writing use the caller's decoder or encoder only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "primitives/cbor.h"

namespace rerid::db::record {

// What a record read without the field's key does.
enum class Absent : uint8_t {
  required,        // fails in either form
  default_in_map,  // the map form may leave it out and the member keeps its default; an array may not
  default_always,  // either form may leave it out (the array form only at its end)
};

// Codecs: how one member is read and written.
namespace codec {

// A value the decoder reads with `Read` and the encoder writes with `Write`.
template <class T, auto Read, auto Write>
struct Value {
  static CborStatus read(CborDecoder& d, T& v) { return read_into(v, (d.*Read)()); }
  static EncodeStatus write(CborEncoder& e, const T& v) {
    (e.*Write)(v);
    return e.status();
  }
};

using U8 = Value<uint8_t, &CborDecoder::read_u8, &CborEncoder::uint>;
using U32 = Value<uint32_t, &CborDecoder::read_u32, &CborEncoder::uint>;
using U64 = Value<uint64_t, &CborDecoder::read_u64, &CborEncoder::uint>;
using F64 = Value<double, &CborDecoder::read_f64, &CborEncoder::f64>;
using Bool = Value<bool, &CborDecoder::read_bool, &CborEncoder::boolean>;
using Text = Value<std::string, &CborDecoder::read_text, &CborEncoder::text>;
// Bytes as an array of unsigned integers, one per byte.
using ByteArray = Value<std::vector<uint8_t>, &CborDecoder::read_byte_vector, &CborEncoder::byte_array>;

// A record or enumeration with its own parse_value_cbor and serialize_cbor.
template <class T>
struct Nested {
  static CborStatus read(CborDecoder& d, T& v) { return read_into(v, T::parse_value_cbor(d)); }
  static EncodeStatus write(CborEncoder& e, const T& v) { return T::serialize_cbor(v, e); }
};

// An optional value: null when absent.
template <class Inner>
struct Optional {
  template <class T>
  static CborStatus read(CborDecoder& d, std::optional<T>& v) {
    RERID_TRY_ASSIGN(bool absent, d.read_null_as_absent());
    if (absent) {
      v.reset();
      return {};
    }
    return Inner::read(d, v.emplace());
  }
  template <class T>
  static EncodeStatus write(CborEncoder& e, const std::optional<T>& v) {
    if (!v) {
      e.null();
      return e.status();
    }
    return Inner::write(e, *v);
  }
};

// Exactly N values.
template <class Inner, size_t N>
struct Array {
  template <class T>
  static CborStatus read(CborDecoder& d, std::array<T, N>& v) {
    static const std::string expect = "an array of length " + std::to_string(N);
    return d.read_tuple(N, expect, [&](size_t k) { return Inner::read(d, v[k]); });
  }
  template <class T>
  static EncodeStatus write(CborEncoder& e, const std::array<T, N>& v) {
    e.array_head(N);
    for (const T& x : v) RERID_TRY(Inner::write(e, x));
    return e.status();
  }
};

// Any number of values; `MinSize` is the fewest bytes one takes (it bounds the reservation).
template <class Inner, size_t MinSize>
struct Sequence {
  template <class T>
  static CborStatus read(CborDecoder& d, std::vector<T>& v) {
    v.clear();
    return d.read_sequence(
        "a sequence", MinSize, [&](size_t n) { v.reserve(n); },
        [&]() -> CborStatus {
          T x{};
          RERID_TRY(Inner::read(d, x));
          v.push_back(std::move(x));
          return {};
        });
  }
  template <class T>
  static EncodeStatus write(CborEncoder& e, const std::vector<T>& v) {
    e.array_head(v.size());
    for (const T& x : v) RERID_TRY(Inner::write(e, x));
    return e.status();
  }
};

}  // namespace codec

// One field kept in a member.
template <class Record, class Member, class Codec>
struct Field {
  std::string_view key;
  Member Record::*member;
  Absent absent;

  CborStatus read(CborDecoder& d, Record& r) const { return Codec::read(d, r.*member); }
  EncodeStatus write(CborEncoder& e, const Record& r) const { return Codec::write(e, r.*member); }
};

// The "_marker" field: written as null, read as null or undefined, kept nowhere.
template <class Record>
struct Marker {
  std::string_view key = "_marker";
  Absent absent = Absent::required;

  CborStatus read(CborDecoder& d, Record&) const { return d.read_unit(); }
  EncodeStatus write(CborEncoder& e, const Record&) const {
    e.null();
    return e.status();
  }
};

template <class Codec, class Record, class Member>
constexpr Field<Record, Member, Codec> field(std::string_view key, Member Record::*member,
                                             Absent absent = Absent::required) {
  return {key, member, absent};
}

template <class Record>
constexpr Marker<Record> marker() {
  return {};
}

template <class Record, class... Fields>
struct Table {
  std::string_view name;
  std::tuple<Fields...> fields;
  std::array<std::string_view, sizeof...(Fields)> keys;
};

// The table of a record named `name` (its name in "struct <name>" error texts).
template <class Record, class... Fields>
constexpr Table<Record, Fields...> table(std::string_view name, Fields... fields) {
  return {name, {fields...}, {fields.key...}};
}

// Runs `fn` on field `i` of the tuple.
template <class Tuple, class Fn, size_t... I>
auto on_field(const Tuple& fields, size_t i, Fn&& fn, std::index_sequence<I...>) {
  decltype(fn(std::get<0>(fields))) out{};
  static_cast<void>(((i == I ? (out = fn(std::get<I>(fields)), true) : false) || ...));
  return out;
}

template <class Record, class... Fields>
Result<Record, CborError> read(CborDecoder& d, const Table<Record, Fields...>& t) {
  Record r;
  RERID_TRY(d.read_record(
      RecordSpec{t.name, t.keys},
      [&](size_t i) -> CborStatus {
        return on_field(t.fields, i, [&](const auto& f) { return f.read(d, r); }, std::index_sequence_for<Fields...>{});
      },
      [&](size_t i, bool array_form) {
        const Absent absent =
            on_field(t.fields, i, [](const auto& f) { return f.absent; }, std::index_sequence_for<Fields...>{});
        return absent == Absent::default_always || (absent == Absent::default_in_map && !array_form);
      }));
  return r;
}

template <class Record, class... Fields>
EncodeStatus write(CborEncoder& e, const Table<Record, Fields...>& t, const Record& r) {
  e.map_head(sizeof...(Fields));
  EncodeStatus status;
  std::apply(
      [&](const auto&... f) {
        ((status.ok() ? (e.text(f.key), status = f.write(e, r), 0) : 0), ...);
      },
      t.fields);
  return status;
}

// An enumeration whose variants carry content, in its one-entry map form: {variant name: content}.
template <class... Alternatives, size_t N>
EncodeStatus write_content_enum(CborEncoder& e, const std::string_view (&names)[N],
                                const std::variant<Alternatives...>& v) {
  static_assert(N == sizeof...(Alternatives));
  e.map_head(1);
  e.text(names[v.index()]);
  return std::visit([&](const auto& content) { return std::decay_t<decltype(content)>::serialize_cbor(content, e); },
                    v);
}

// The reading spec of an enumeration's variant names, made once.
template <const auto& Names>
const EnumSpec& enum_spec() {
  static const EnumSpec spec(Names);
  return spec;
}

}  // namespace rerid::db::record

// Defines a record's parse_value_cbor and serialize_cbor from its table.
#define RERID_RECORD_CODEC(Record, table)                                                               \
  Result<Record, CborError> Record::parse_value_cbor(CborDecoder& d) { return record::read(d, table); } \
  EncodeStatus Record::serialize_cbor(const Record& v, CborEncoder& e) { return record::write(e, table, v); }
