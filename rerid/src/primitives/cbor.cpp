/*
 * Writes CBOR items in their shortest form and reads them back from a byte slice with a bounded
 * nesting depth. A typical read skips tags, reads one head into a Head, then lets the caller judge
 * the major type and consume the content. Position and the remaining nesting budget are the
 * decoder's shared state: tags and open containers take units from the budget and give them back
 * when their item is complete. An error return generally leaves both where they stood, so reading
 * cannot resume after one.
 */
#include "primitives/cbor.h"

#include "primitives/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace rerid::db {

namespace {


std::string format_double(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Keeps a whole number recognisable as a float: 1 prints as "1.0", while "1e+30", "inf" and
  // "nan" already hold one of these characters and stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string format_negative(uint64_t arg) {
  // CBOR negative integers reach -2^64, beyond int64_t.
  unsigned __int128 m = static_cast<unsigned __int128>(arg) + 1;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return "-" + digits;
}

uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }

}  // namespace

double half_bits_to_double(uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0) {
    // Exponent 0 has no implicit leading bit, so the value is mant * 2^-24, which also covers
    // zero.
    v = std::ldexp(static_cast<double>(mant), -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Adds the implicit bit and scales the 11-bit integer: 0x3C00 has exp 15 and mant 0, giving
    // 1024 * 2^-10 = 1.0.
    v = std::ldexp(static_cast<double>(mant | 0x400), exp - 25);
  }
  return sign ? -v : v;
}

std::optional<uint16_t> float_to_half_exact(float f) {
  const uint32_t b = float_bits(f);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000);
  const int exp = static_cast<int>((b >> 23) & 0xFF);
  const uint32_t mant = b & 0x7FFFFF;
  // Zero is handled apart because its exponent field is 0; returning the sign bit keeps -0.0
  // distinct, as 0x8000.
  if (exp == 0 && mant == 0) return sign;
  if (exp == 0 || exp == 0xFF) return std::nullopt;  // single subnormals are far below half range
  const int e = exp - 127;
  if (e > 15) return std::nullopt;
  if (e >= -14) {
    // A half keeps 10 of the 23 mantissa bits, so the 13 dropped ones must be zero. For 1.5, e is
    // 0 and mant 0x400000, which gives 0x3C00 | 0x200 = 0x3E00.
    if (mant & 0x1FFF) return std::nullopt;
    return static_cast<uint16_t>(sign | ((e + 15) << 10) | (mant >> 13));
  }
  if (e < -24) return std::nullopt;
  // From here the result is a half subnormal, counted in units of 2^-24, so the implicit bit must
  // be made explicit before shifting. For 2^-24, e is -24 and the shift 23, giving 0x0001; a set
  // bit among those shifted out means the value is not exact.
  const uint32_t sig = 0x800000 | mant;
  const int shift = -(e + 1);  // 14..23
  if (sig & ((1u << shift) - 1)) return std::nullopt;
  return static_cast<uint16_t>(sign | (sig >> shift));
}

// ---------------- encoder ----------------

void CborEncoder::head(uint8_t major, uint64_t arg) {
  // The major type fills the top three bits, and the low five hold the argument itself or the code
  // for 1, 2, 4 or 8 following big-endian bytes. Taking the first range that fits keeps the head
  // shortest: 500 with major 0 becomes 19 01 F4.
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<uint8_t>(m | arg));
  } else if (arg <= 0xFF) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<uint8_t>(arg));
  } else if (arg <= 0xFFFF) {
    out_.push_back(m | 25);
    out_.push_back(static_cast<uint8_t>(arg >> 8));
    out_.push_back(static_cast<uint8_t>(arg));
  } else if (arg <= 0xFFFFFFFFu) {
    out_.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(arg >> s));
  } else {
    out_.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(arg >> s));
  }
}

void CborEncoder::text(std::string_view s) {
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void CborEncoder::byte_array(std::span<const uint8_t> bytes) {
  head(4, bytes.size());
  // Bytes below 24 take one output byte and the rest two: {5, 200} becomes 82 05 18 C8.
  for (uint8_t b : bytes) head(0, b);
}

void CborEncoder::f64(double v) {
  // Finite values not exact in single precision take the double form; the finiteness test
  // comes first so NaN and infinities go on to their half forms.
  if (std::isfinite(v) &&
      (std::fabs(v) > std::numeric_limits<float>::max() || static_cast<double>(static_cast<float>(v)) != v)) {
    out_.push_back(0xFB);
    const uint64_t b = std::bit_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(b >> s));
    return;
  }
  if (std::isnan(v)) {
    // NaNs share this one encoding, so their sign and payload are not kept.
    out_.insert(out_.end(), {0xF9, 0x7E, 0x00});
    return;
  }
  if (std::isinf(v)) {
    out_.insert(out_.end(), {0xF9, static_cast<uint8_t>(v > 0 ? 0x7C : 0xFC), 0x00});
    return;
  }
  const float s = static_cast<float>(v);
  if (auto h = float_to_half_exact(s)) {
    out_.insert(out_.end(), {0xF9, static_cast<uint8_t>(*h >> 8), static_cast<uint8_t>(*h)});
    return;
  }
  // Reached by values exact in single but not in half precision, such as 100000.0, which is above
  // the half range.
  out_.push_back(0xFA);
  const uint32_t b = float_bits(s);
  for (int sh = 24; sh >= 0; sh -= 8) out_.push_back(static_cast<uint8_t>(b >> sh));
}

// ---------------- decoder ----------------

std::string invalid_length_text(uint64_t found, std::string_view expect) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expect);
}

std::string struct_with_elements(std::string_view name, size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Builds the alternatives text once, for use in unknown-variant errors: "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`". The names are held as a span, so the array behind them must outlive the
// spec.
EnumSpec::EnumSpec(std::span<const std::string_view> n) : names(n) {
  auto q = [](std::string_view s) { return std::string("`").append(s).append("`"); };
  if (names.size() == 1) {
    alternatives = q(names[0]);
  } else if (names.size() == 2) {
    alternatives = q(names[0]) + " or " + q(names[1]);
  } else {
    alternatives = "one of ";
    for (size_t i = 0; i < names.size(); ++i) alternatives += (i ? ", " : "") + q(names[i]);
  }
}

CborStatus CborDecoder::finish() const {
  if (pos_ < in_.size()) return err(trailing());
  return {};
}

CborStatus CborDecoder::enter() {
  // The last unit is never handed out, so a budget of 128 allows 127 open levels, tags included.
  // This also bounds the recursion of skip_value.
  if (depth_ <= 1) return err(error(CborErrorKind::recursion_limit_exceeded));
  --depth_;
  return {};
}

uint64_t CborDecoder::reserve_cap(uint64_t declared, size_t min_size) const {
  // The declared count comes from the input and may exceed what the bytes can hold: 1000000
  // declared with 10 bytes left and a minimum size of 1 reserves 10. It is only a reservation
  // hint; the reading loop still expects the declared count. The inner max avoids dividing by
  // zero.
  return std::min<uint64_t>({declared, kMaxReserve, remaining() / std::max<size_t>(min_size, 1)});
}

Result<std::span<const uint8_t>, CborError> CborDecoder::take(uint64_t n) {
  // Comparing with what is left, not adding n to pos_, cannot overflow for a huge n. A failed take
  // leaves the position unchanged; a successful one returns a view into the input, not a copy.
  if (n > remaining()) return err(eof());
  auto s = in_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
  pos_ += n;
  return s;
}

Result<CborDecoder::Head, CborError> CborDecoder::read_head() {
  if (pos_ >= in_.size()) return err(eof());
  Head h;
  h.initial = in_[pos_++];
  h.major = h.initial >> 5;
  h.info = h.initial & 0x1F;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, most significant first. Longer heads than
    // needed are accepted, so 18 05 reads as 5.
    const size_t n = size_t{1} << (h.info - 24);
    RERID_TRY_ASSIGN(auto bytes, take(n));
    for (uint8_t b : bytes) h.arg = (h.arg << 8) | b;
  } else if (h.info <= 30) {
    return err(error(CborErrorKind::unassigned_type));
  } else if (h.major == 0 || h.major == 1 || h.major == 6) {
    return err(error(CborErrorKind::unassigned_type));
  } else if (h.major != 7) {
    h.indefinite = true;
  }
  if (h.major == 7 && (h.info < 20 || h.info == 24)) return err(error(CborErrorKind::unassigned_type));
  // Lengths above 2^32 - 1 are refused, but an eight-byte head holding a small length still
  // passes.
  if (h.major >= 2 && h.major <= 5 && h.info == 27 && h.arg > 0xFFFFFFFFu)
    return err(error(CborErrorKind::length_out_of_range));
  return h;
}

CborStatus CborDecoder::skip_tags(uint32_t& tags) {
  // Tag numbers are read and dropped. A tag takes a nesting unit, so a long chain of tags runs
  // into the recursion limit; the caller must release the count once the tagged item is complete.
  while (pos_ < in_.size() && (in_[pos_] >> 5) == 6) {
    RERID_TRY(read_head());
    RERID_TRY(enter());
    ++tags;
  }
  return {};
}

Result<CborDecoder::Head, CborError> CborDecoder::read_item_head(uint32_t& tags) {
  RERID_TRY(skip_tags(tags));
  RERID_TRY_ASSIGN(Head h, read_head());
  // A break is valid only where a container or chunked string looks for it through at_break, so
  // one found in an item's place is an error.
  if (h.is_break()) return err(error(CborErrorKind::unexpected_code));
  return h;
}

Result<bool, CborError> CborDecoder::at_break(CborErrorKind eof_kind) {
  if (pos_ >= in_.size()) return err(CborError::at(eof_kind, in_.size()));
  if (in_[pos_] != 0xFF) return false;
  ++pos_;
  return true;
}

Result<bool, CborError> CborDecoder::array_ended(const Head& h, uint64_t k) {
  // This consumes the break byte when it is there, so call it once before each element, in order.
  if (h.indefinite) return at_break(CborErrorKind::eof_array);
  return k >= h.arg;
}

CborStatus CborDecoder::end_fixed_array(const Head& h, uint64_t n) {
  if (h.indefinite) {
    // The break must come directly after item n. A definite array shorter than n is not reported
    // here, as the reading loop has already caught it through array_ended.
    RERID_TRY_ASSIGN(bool done, at_break(CborErrorKind::eof_array));
    if (!done) return err(trailing());
  } else if (h.arg > n) {
    return err(trailing());
  }
  return {};
}

CborStatus CborDecoder::read_string_body(const Head& h, std::string& out) {
  auto append = [&](uint64_t n) -> CborStatus {
    RERID_TRY_ASSIGN(auto bytes, take(n));
    // Validated chunk by chunk, so a character split across two text chunks is refused even if the
    // joined text would be valid.
    if (h.major == 3 && !valid_utf8(bytes)) return err(error(CborErrorKind::invalid_utf8));
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  if (!h.indefinite) return append(h.arg);
  for (;;) {
    RERID_TRY_ASSIGN(bool done, at_break(CborErrorKind::eof_value));
    if (done) return {};
    RERID_TRY_ASSIGN(Head c, read_head());
    // Chunks must be definite strings of the same major type as the outer head, so chunked strings
    // cannot nest.
    if (c.major != h.major || c.indefinite) return err(error(CborErrorKind::unexpected_code));
    RERID_TRY(append(c.arg));
  }
}

Result<std::string, CborError> CborDecoder::describe(const Head& h) {
  switch (h.major) {
    case 0: return "integer `" + std::to_string(h.arg) + "`";
    case 1: return "integer `" + format_negative(h.arg) + "`";
    case 2: {
      std::string scratch;
      // The content is read even though the text does not show it, so a truncated byte string
      // reports its own error and not a type mismatch.
      RERID_TRY(read_string_body(h, scratch));
      return std::string("byte array");
    }
    case 3: {
      std::string s;
      RERID_TRY(read_string_body(h, s));
      return "string \"" + s + "\"";
    }
    case 4: return std::string("sequence");
    case 5: return std::string("map");
    default: break;
  }
  switch (h.info) {
    case 20: return std::string("boolean `false`");
    case 21: return std::string("boolean `true`");
    case 25: return "floating point `" + format_double(half_bits_to_double(static_cast<uint16_t>(h.arg))) + "`";
    case 26:
      return "floating point `" +
             format_double(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(h.arg)))) + "`";
    case 27: return "floating point `" + format_double(std::bit_cast<double>(h.arg)) + "`";
    default: return std::string("null");  // null and undefined
  }
}

// The success value is itself an error, ready to return; the error side means the offending item
// could not be read. Callers return whichever they get, so a malformed item takes precedence over
// its wrong type.
Result<CborError, CborError> CborDecoder::invalid_type(const Head& h, std::string_view expect) {
  RERID_TRY_ASSIGN(std::string found, describe(h));
  return CborError::custom("invalid type: " + found + ", expected " + std::string(expect));
}

Result<CborError, CborError> CborDecoder::invalid_value(const Head& h, std::string_view expect) {
  RERID_TRY_ASSIGN(std::string found, describe(h));
  return CborError::custom("invalid value: " + found + ", expected " + std::string(expect));
}

CborError CborDecoder::invalid_type_here(std::string_view expect) {
  uint32_t tags = 0;
  auto h = read_item_head(tags);
  if (!h.ok()) return std::move(h).error();
  auto e = invalid_type(h.value(), expect);
  return e.ok() ? std::move(e).value() : std::move(e).error();
}

Result<uint64_t, CborError> CborDecoder::read_uint(uint64_t max, std::string_view expect) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major == 0 && h.arg <= max) {
    release(tags);
    return h.arg;
  }
  // An integer of the wrong range or sign is an invalid value, while other kinds are an invalid
  // type: 300 read as u8 gives "invalid value: integer `300`, expected u8".
  if (h.major == 0 || h.major == 1) {
    RERID_TRY_ASSIGN(CborError e, invalid_value(h, expect));
    return err(std::move(e));
  }
  RERID_TRY_ASSIGN(CborError e, invalid_type(h, expect));
  return err(std::move(e));
}

Result<bool, CborError> CborDecoder::read_bool() {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major == 7 && (h.info == 20 || h.info == 21)) {
    release(tags);
    return h.info == 21;
  }
  RERID_TRY_ASSIGN(CborError e, invalid_type(h, "a boolean"));
  return err(std::move(e));
}

Result<std::string, CborError> CborDecoder::read_text() {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  std::string s;
  if (h.major == 3) {
    RERID_TRY(read_string_body(h, s));
  } else if (h.major == 2) {
    RERID_TRY(read_string_body(h, s));
    // Byte strings are checked after their chunks are joined, so here, unlike in text strings, a
    // character may span two chunks.
    if (!valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()}))
      return err(CborError::custom("invalid value: byte array, expected a string"));
  } else {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, "a string"));
    return err(std::move(e));
  }
  release(tags);
  return s;
}

Result<double, CborError> CborDecoder::read_f64() {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  double v;
  if (h.major == 0) {
    v = static_cast<double>(h.arg);
  } else if (h.major == 1) {
    // Adding 1 in 128 bits keeps the largest arg from wrapping to 0. Integers too wide for a
    // double's 53-bit significand are rounded.
    v = -static_cast<double>(static_cast<unsigned __int128>(h.arg) + 1);
  } else if (h.major == 7 && h.info == 25) {
    v = half_bits_to_double(static_cast<uint16_t>(h.arg));
  } else if (h.major == 7 && h.info == 26) {
    v = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(h.arg)));
  } else if (h.major == 7 && h.info == 27) {
    v = std::bit_cast<double>(h.arg);
  } else {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, "f64"));
    return err(std::move(e));
  }
  release(tags);
  return v;
}

CborStatus CborDecoder::read_unit() {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  if (h.major == 7 && (h.info == 22 || h.info == 23)) {
    release(tags);
    return {};
  }
  RERID_TRY_ASSIGN(CborError e, invalid_type(h, "unit"));
  return err(std::move(e));
}

Result<bool, CborError> CborDecoder::read_null_as_absent() {
  const uint64_t pos = pos_;
  const uint32_t depth = depth_;
  uint32_t tags = 0;
  RERID_TRY(skip_tags(tags));
  // Only null means absent; undefined (F7) does not. At the end of input the answer is false,
  // which leaves the EOF error to the next reader.
  if (pos_ < in_.size() && in_[pos_] == 0xF6) {
    ++pos_;
    release(tags);
    return true;
  }
  // Rewinds over any tags and restores their nesting units, so the value's own reader sees the
  // item from its first byte.
  pos_ = pos;
  depth_ = depth;
  return false;
}

Result<std::vector<uint8_t>, CborError> CborDecoder::read_byte_vector() {
  std::vector<uint8_t> out;
  RERID_TRY(read_sequence(
      "a sequence", 1, [&](size_t n) { out.reserve(n); },
      [&]() -> CborStatus {
        RERID_TRY_ASSIGN(uint8_t b, read_u8());
        out.push_back(b);
        return {};
      }));
  return out;
}

CborStatus CborDecoder::skip_body(const Head& h) {
  switch (h.major) {
    case 2:
    case 3: {
      // Skipped strings are still read in full, so bad UTF-8 in an ignored text value is an error.
      std::string scratch;
      return read_string_body(h, scratch);
    }
    case 4:
    case 5: {
      RERID_TRY(enter());
      // A map head counts pairs, so A2 skips four items. The break of an indefinite map is looked
      // for only before a key; in a value's place it fails as an unexpected code.
      const uint64_t per_entry = h.major == 5 ? 2 : 1;
      const CborErrorKind eof_kind = h.major == 5 ? CborErrorKind::eof_map : CborErrorKind::eof_array;
      for (uint64_t i = 0; h.indefinite || i < h.arg; ++i) {
        if (h.indefinite) {
          RERID_TRY_ASSIGN(bool done, at_break(eof_kind));
          if (done) break;
        }
        for (uint64_t k = 0; k < per_entry; ++k) RERID_TRY(skip_value());
      }
      leave();
      return {};
    }
    // For integers and major 7 items the head is the whole item.
    default: return {};
  }
}

CborStatus CborDecoder::skip_value() {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  // Tags stay charged while the body is skipped, so tag and container depth add up against one
  // limit.
  RERID_TRY(skip_body(h));
  release(tags);
  return {};
}

Result<std::optional<size_t>, CborError> CborDecoder::read_field_key(const RecordSpec& spec) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  std::optional<size_t> field;
  if (h.major == 0) {
    // An index past the last key yields none, like an unknown name, and read_record then skips the
    // value. Integer and string keys map to the same index, so key 0 followed by the first field's
    // name is caught as a duplicate.
    if (h.arg < spec.keys.size()) field = static_cast<size_t>(h.arg);
  } else if (h.major == 2 || h.major == 3) {
    std::string key;
    RERID_TRY(read_string_body(h, key));
    for (size_t i = 0; i < spec.keys.size(); ++i) {
      if (spec.keys[i] == key) {
        field = i;
        break;
      }
    }
  } else {
    RERID_TRY_ASSIGN(CborError e, invalid_type(h, "field identifier"));
    return err(std::move(e));
  }
  release(tags);
  return field;
}

Result<size_t, CborError> CborDecoder::identifier_from_head(const Head& h, const EnumSpec& spec) {
  if (h.major == 0) {
    // Unlike a field key, an unknown variant has no fallback, so a bad index or name is an error.
    if (h.arg < spec.names.size()) return static_cast<size_t>(h.arg);
    return err(CborError::custom("invalid value: integer `" + std::to_string(h.arg) +
                                 "`, expected variant index 0 <= i < " + std::to_string(spec.names.size())));
  }
  if (h.major == 2 || h.major == 3) {
    std::string name;
    RERID_TRY(read_string_body(h, name));
    for (size_t i = 0; i < spec.names.size(); ++i)
      if (spec.names[i] == name) return i;
    return err(CborError::custom("unknown variant `" + name + "`, expected " + spec.alternatives));
  }
  RERID_TRY_ASSIGN(CborError e, invalid_type(h, "variant identifier"));
  return err(std::move(e));
}

Result<size_t, CborError> CborDecoder::read_variant_identifier(const EnumSpec& spec) {
  uint32_t tags = 0;
  RERID_TRY_ASSIGN(Head h, read_item_head(tags));
  RERID_TRY_ASSIGN(size_t idx, identifier_from_head(h, spec));
  release(tags);
  return idx;
}

Result<size_t, CborError> CborDecoder::read_unit_enum(const EnumSpec& spec) {
  uint32_t tags = 0;
  RERID_TRY(skip_tags(tags));
  // The form is chosen by peeking after the tags, leaving the head for the branch that reads it.
  auto b = peek();
  if (!b) return err(eof());
  size_t idx = 0;
  if ((*b >> 5) == 4) {
    // [identifier, null]: the identifier alone is refused like a missing content.
    RERID_TRY_ASSIGN(idx, parse_cbor_array_enum(spec, [&](size_t) { return read_unit(); }));
  } else if (*b == 0xA1) {
    RERID_TRY(read_head());
    RERID_TRY(enter());
    RERID_TRY_ASSIGN(idx, read_variant_identifier(spec));
    RERID_TRY(read_unit());
    leave();
  } else {
    RERID_TRY_ASSIGN(idx, read_variant_identifier(spec));
  }
  release(tags);
  return idx;
}

}  // namespace rerid::db
