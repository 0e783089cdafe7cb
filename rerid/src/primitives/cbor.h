// The chunk store's CBOR codec. CborEncoder appends items to a byte vector in the store's one
// canonical form (definite lengths, shortest heads, shortest exact floats, no tags).
// CborDecoder reads items from a byte slice with the store's reading latitude (map and array
// record forms, integer and byte-string keys, indefinite lengths, tags) and its exact error
// texts and offsets. Both live for one record and are used by one thread.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/cbor_error.h"
#include "primitives/result.h"

namespace rerid::db {

// Propagates the error of a Result-returning expression.
#define RERID_TRY(expr)                                         \
  do {                                                          \
    if (auto _rerid_r = (expr); !_rerid_r.ok())                 \
      return ::rerid::err(std::move(_rerid_r).error());         \
  } while (0)

#define RERID_CONCAT_(a, b) a##b
#define RERID_CONCAT(a, b) RERID_CONCAT_(a, b)
#define RERID_TRY_ASSIGN_(tmp, lhs, expr)                       \
  auto tmp = (expr);                                            \
  if (!tmp.ok()) return ::rerid::err(std::move(tmp).error());   \
  lhs = std::move(tmp).value()
// `lhs` may be a declaration: RERID_TRY_ASSIGN(auto v, read());
#define RERID_TRY_ASSIGN(lhs, expr) RERID_TRY_ASSIGN_(RERID_CONCAT(_rerid_t, __LINE__), lhs, expr)

// Half-precision helpers of the float rule, exposed for tests.
double half_bits_to_double(uint16_t bits);
// The half holding `f` exactly, or none.
std::optional<uint16_t> float_to_half_exact(float f);

class CborEncoder {
 public:
  CborEncoder() = default;
  explicit CborEncoder(size_t reserve) { out_.reserve(reserve); }

  void uint(uint64_t v) { head(0, v); }
  void text(std::string_view s);
  void boolean(bool b) { out_.push_back(b ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void f64(double v);
  void map_head(uint64_t entries) { head(5, entries); }
  void array_head(uint64_t count) { head(4, count); }
  // A byte sequence as an array of unsigned integers, one per byte.
  void byte_array(std::span<const uint8_t> bytes);

  // The first failure of the output, if any; appending to memory never fails.
  EncodeStatus status() const { return {}; }

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void head(uint8_t major, uint64_t arg);
  std::vector<uint8_t> out_;
};

// A record type's shape for the generic reader: its name and its keys in declaration order.
struct RecordSpec {
  std::string_view name;
  std::span<const std::string_view> keys;
};

// An enum type's variant names in index order and its "expected ..." alternatives text.
struct EnumSpec {
  std::span<const std::string_view> names;
  std::string alternatives;
  explicit EnumSpec(std::span<const std::string_view> n);
};

class CborDecoder {
 public:
  static constexpr uint32_t kNestingAllowance = 128;
  static constexpr uint64_t kMaxReserve = 4096;

  explicit CborDecoder(std::span<const uint8_t> input) : in_(input) {}

  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return in_.size() - pos_; }
  // Fails with "trailing data" (offset: item length + 1) when bytes are left.
  CborStatus finish() const;

  // Value kinds. `expect` is the expectation text of the field's kind.
  Result<uint64_t, CborError> read_uint(uint64_t max, std::string_view expect);
  Result<uint8_t, CborError> read_u8() { return narrow<uint8_t>(read_uint(0xFF, "u8")); }
  Result<uint32_t, CborError> read_u32() { return narrow<uint32_t>(read_uint(0xFFFFFFFFu, "u32")); }
  Result<uint64_t, CborError> read_u64() { return read_uint(UINT64_MAX, "u64"); }
  Result<bool, CborError> read_bool();
  Result<std::string, CborError> read_text();
  Result<double, CborError> read_f64();
  // Null or undefined, the stored form of a marker field.
  CborStatus read_unit();
  // True (and consumes it) when the next item is null: an absent optional value.
  Result<bool, CborError> read_null_as_absent();
  // An array of any length of unsigned integers up to 255.
  Result<std::vector<uint8_t>, CborError> read_byte_vector();
  // An array of exactly N unsigned integers up to 255.
  template <size_t N>
  CborStatus read_byte_array(std::array<uint8_t, N>& out);

  // Skips one well-formed item.
  CborStatus skip_value();

  // A sequence (array of any length). `reserve(n)` is called for a definite array with its
  // count capped by kMaxReserve and by the bytes left over `min_element_size`; `element()`
  // reads one element.
  template <class Reserve, class Element>
  CborStatus read_sequence(std::string_view expect, size_t min_element_size, Reserve&& reserve,
                           Element&& element);

  // An array of exactly `n` elements: fewer fail with "invalid length k, expected <expect>",
  // more with "trailing data". `element(k)` reads element k.
  template <class Element>
  CborStatus read_tuple(size_t n, std::string_view expect, Element&& element);

  // A record in map or array form. `read_field(i)` reads the value of field i;
  // `missing(i, array_form)` fills a field that was not given and returns false when the
  // field is required (in array form only a single-field default may fill a trailing element).
  template <class ReadField, class Missing>
  CborStatus read_record(const RecordSpec& spec, ReadField&& read_field, Missing&& missing);

  // A unit enum in its three forms; returns the variant index.
  Result<size_t, CborError> read_unit_enum(const EnumSpec& spec);
  // An enum whose variants all carry content; `content(i)` reads variant i's content.
  template <class Content>
  CborStatus read_content_enum(const EnumSpec& spec, Content&& content);

  // A map of definite or indefinite length whose entries `entry()` reads (key then value).
  // `reserve(n)` gets the declared count capped by the bytes left over `min_entry_size`.
  template <class Reserve, class Entry>
  CborStatus read_map(std::string_view expect, size_t min_entry_size, Reserve&& reserve,
                      Entry&& entry);

  // Builds an invalid-type error for the item at the current position (consumes it).
  CborError invalid_type_here(std::string_view expect);

 private:
  struct Head {
    uint8_t initial = 0;
    uint8_t major = 0;
    uint8_t info = 0;
    uint64_t arg = 0;
    bool indefinite = false;
    bool is_break() const { return initial == 0xFF; }
  };

  template <class T>
  static Result<T, CborError> narrow(Result<uint64_t, CborError> r) {
    if (!r.ok()) return err(std::move(r).error());
    return static_cast<T>(r.value());
  }

  CborError error(CborErrorKind kind) const { return CborError::at(kind, pos_); }
  CborError eof() const { return CborError::at(CborErrorKind::eof_value, in_.size()); }
  CborError trailing() const { return CborError::at(CborErrorKind::trailing_data, pos_ + 1); }
  std::optional<uint8_t> peek() const {
    if (pos_ >= in_.size()) return std::nullopt;
    return in_[pos_];
  }

  Result<Head, CborError> read_head();
  // Reads a head after any tags; each tag takes a nesting unit, counted in `tags`.
  Result<Head, CborError> read_item_head(uint32_t& tags);
  CborStatus skip_tags(uint32_t& tags);
  void release(uint32_t units) { depth_ += units; }
  CborStatus enter();
  void leave() { ++depth_; }

  // Reads the content of a string whose head was read; appends to `out`.
  CborStatus read_string_body(const Head& h, std::string& out);
  Result<std::span<const uint8_t>, CborError> take(uint64_t n);
  // For an indefinite container: true (consumed) at the break byte; EOF gives `eof_kind`.
  Result<bool, CborError> at_break(CborErrorKind eof_kind);
  // Describes the item whose head was read, for an invalid-type text (reads its content).
  Result<std::string, CborError> describe(const Head& h);
  Result<CborError, CborError> invalid_type(const Head& h, std::string_view expect);
  Result<CborError, CborError> invalid_value(const Head& h, std::string_view expect);
  // A field key: the index of the field it names, or none (or an error).
  Result<std::optional<size_t>, CborError> read_field_key(const RecordSpec& spec);
  Result<size_t, CborError> read_variant_identifier(const EnumSpec& spec);
  Result<size_t, CborError> identifier_from_head(const Head& h, const EnumSpec& spec);
  CborStatus skip_body(const Head& h);
  // For an array read as a fixed number of items: whether it ends before item `k`
  // (the break byte of an indefinite array is consumed).
  Result<bool, CborError> array_ended(const Head& h, uint64_t k);
  // After `n` items of such an array: no item may be left ("trailing data").
  CborStatus end_fixed_array(const Head& h, uint64_t n);
  // The array form of an enum, [identifier, content] of definite or indefinite length, after its
  // tags: takes one nesting level, reads both elements with deserialize_cbor_seq, fails with
  // "trailing data" when an element is left and gives the level back. Returns the variant index.
  template <class Content>
  Result<size_t, CborError> parse_cbor_array_enum(const EnumSpec& spec, Content&& content);
  // The elements of that array in order: the identifier, then `content(index)`; "array too
  // short" when the array ends before either.
  template <class Content>
  Result<size_t, CborError> deserialize_cbor_seq(const Head& h, const EnumSpec& spec, Content&& content);
  uint64_t reserve_cap(uint64_t declared, size_t min_size) const;

  std::span<const uint8_t> in_;
  uint64_t pos_ = 0;
  uint32_t depth_ = kNestingAllowance;
};

// Decodes one whole buffer with `parse(decoder)`: an empty buffer fails with
// "EOF while parsing a value", bytes after the item with "trailing data".
template <class T, class Parse>
Result<T, CborError> decode_whole(std::span<const uint8_t> bytes, Parse&& parse) {
  CborDecoder d(bytes);
  RERID_TRY_ASSIGN(T value, parse(d));
  RERID_TRY(d.finish());
  return value;
}

// Stores the value of `r` in `out`; the shape of every field reader.
template <class T, class U>
CborStatus read_into(T& out, Result<U, CborError> r) {
  if (!r.ok()) return err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

std::string invalid_length_text(uint64_t found, std::string_view expect);
std::string struct_with_elements(std::string_view name, size_t n);

// ---- template definitions ----

template <size_t N>
CborStatus CborDecoder::read_byte_array(std::array<uint8_t, N>& out) {
  static const std::string expect = "an array of length " + std::to_string(N);
  return read_tuple(N, expect, [&](size_t k) -> CborStatus {
    RERID_TRY_ASSIGN(out[k], read_u8());
    return {};
  });
}

template <class Reserve, class Element>
CborStatus CborDecoder::read_sequence(std::string_view expect, size_t min_element_size,
                                      Reserve&& reserve, Element&& element) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major != 4) {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, expect));
    return err(std::move(e));
  }
  RERID_TRY(enter());
  if (h.indefinite) {
    for (;;) {
      RERID_TRY_ASSIGN(bool done, at_break(CborErrorKind::eof_array));
      if (done) break;
      RERID_TRY(element());
    }
  } else {
    reserve(static_cast<size_t>(reserve_cap(h.arg, min_element_size)));
    for (uint64_t i = 0; i < h.arg; ++i) RERID_TRY(element());
  }
  leave();
  release(tags);
  return {};
}

template <class Element>
CborStatus CborDecoder::read_tuple(size_t n, std::string_view expect, Element&& element) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major != 4) {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, expect));
    return err(std::move(e));
  }
  RERID_TRY(enter());
  for (size_t k = 0; k < n; ++k) {
    RERID_TRY_ASSIGN(bool ended, array_ended(h, k));
    if (ended) return err(CborError::custom(invalid_length_text(k, expect)));
    RERID_TRY(element(k));
  }
  RERID_TRY(end_fixed_array(h, n));
  leave();
  release(tags);
  return {};
}

template <class ReadField, class Missing>
CborStatus CborDecoder::read_record(const RecordSpec& spec, ReadField&& read_field,
                                    Missing&& missing) {
  const size_t n = spec.keys.size();
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major == 5) {
    RERID_TRY(enter());
    std::bitset<32> seen;
    for (uint64_t i = 0; h.indefinite || i < h.arg; ++i) {
      if (h.indefinite) {
        RERID_TRY_ASSIGN(bool done, at_break(CborErrorKind::eof_map));
        if (done) break;
      }
      RERID_TRY_ASSIGN(std::optional<size_t> field, read_field_key(spec));
      if (!field) {
        RERID_TRY(skip_value());
        continue;
      }
      if (seen[*field])
        return err(CborError::custom("duplicate field `" + std::string(spec.keys[*field]) + "`"));
      seen.set(*field);
      RERID_TRY(read_field(*field));
    }
    leave();
    for (size_t f = 0; f < n; ++f) {
      if (!seen[f] && !missing(f, false))
        return err(CborError::custom("missing field `" + std::string(spec.keys[f]) + "`"));
    }
  } else if (h.major == 4) {
    RERID_TRY(enter());
    for (size_t k = 0; k < n; ++k) {
      RERID_TRY_ASSIGN(bool ended, array_ended(h, k));
      if (ended) {
        for (size_t f = k; f < n; ++f) {
          if (!missing(f, true))
            return err(CborError::custom(invalid_length_text(k, struct_with_elements(spec.name, n))));
        }
        leave();
        release(tags);
        return {};
      }
      RERID_TRY(read_field(k));
    }
    RERID_TRY(end_fixed_array(h, n));
    leave();
  } else {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, "struct " + std::string(spec.name)));
    return err(std::move(e));
  }
  release(tags);
  return {};
}

template <class Content>
Result<size_t, CborError> CborDecoder::parse_cbor_array_enum(const EnumSpec& spec, Content&& content) {
  RERID_TRY_ASSIGN(Head h, read_head());
  RERID_TRY(enter());
  RERID_TRY_ASSIGN(size_t idx, deserialize_cbor_seq(h, spec, content));
  RERID_TRY(end_fixed_array(h, 2));
  leave();
  return idx;
}

template <class Content>
Result<size_t, CborError> CborDecoder::deserialize_cbor_seq(const Head& h, const EnumSpec& spec, Content&& content) {
  RERID_TRY_ASSIGN(bool e0, array_ended(h, 0));
  if (e0) return err(error(CborErrorKind::array_too_short));
  RERID_TRY_ASSIGN(size_t idx, read_variant_identifier(spec));
  RERID_TRY_ASSIGN(bool e1, array_ended(h, 1));
  if (e1) return err(error(CborErrorKind::array_too_short));
  RERID_TRY(content(idx));
  return idx;
}

template <class Content>
CborStatus CborDecoder::read_content_enum(const EnumSpec& spec, Content&& content) {
  uint32_t tags = 0;
  RERID_TRY(skip_tags(tags));
  auto b = peek();
  if (!b) return err(eof());
  if ((*b >> 5) == 4) {
    RERID_TRY(parse_cbor_array_enum(spec, content));
    release(tags);
    return {};
  }
  if (*b == 0xA1) {
    RERID_TRY_ASSIGN(Head h, read_head());
    (void)h;
    RERID_TRY(enter());
    RERID_TRY_ASSIGN(size_t idx, read_variant_identifier(spec));
    RERID_TRY(content(idx));
    leave();
    release(tags);
    return {};
  }
  RERID_TRY_ASSIGN(size_t idx, read_variant_identifier(spec));
  (void)idx;
  return err(CborError::custom("invalid type: unit variant, expected newtype variant"));
}

template <class Reserve, class Entry>
CborStatus CborDecoder::read_map(std::string_view expect, size_t min_entry_size, Reserve&& reserve,
                                 Entry&& entry) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major != 5) {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, expect));
    return err(std::move(e));
  }
  RERID_TRY(enter());
  if (h.indefinite) {
    for (;;) {
      RERID_TRY_ASSIGN(bool done, at_break(CborErrorKind::eof_map));
      if (done) break;
      RERID_TRY(entry());
    }
  } else {
    uint64_t cap = min_entry_size == 0 ? h.arg : std::min<uint64_t>(h.arg, remaining() / min_entry_size);
    reserve(static_cast<size_t>(cap));
    for (uint64_t i = 0; i < h.arg; ++i) RERID_TRY(entry());
  }
  leave();
  release(tags);
  return {};
}

}  // namespace rerid::db
