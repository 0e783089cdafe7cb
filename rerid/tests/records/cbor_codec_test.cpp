// The CBOR layer itself: heads, the float rule, value kinds, structural errors, the nesting
// allowance and the enum forms.
#include <gtest/gtest.h>

#include <cbor.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "primitives/cbor.h"
#include "records/records.h"
#include "records_test_util.h"

namespace rerid::db {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::to_hex;
using test::txt;

// The cases sit on both sides of each step in head size: 23 is the last value held in the first
// byte, 24 needs one more byte, 256 two, 65536 four and 4294967296 eight.
TEST(CborEncoder, IntegersAndLengthsTakeTheShortestHead) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 ff"},
      {256, "19 01 00"},
      {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"},
      {4294967295u, "1a ff ff ff ff"},
      {4294967296u, "1b 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "1b ff ff ff ff ff ff ff ff"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(to_hex(test::uint_item(v)), want) << v;
  // A text head is 0x60 plus the length while that fits, so 23 gives 0x60 + 0x17 = 0x77. At 24 the
  // head becomes 78 followed by the length byte 18.
  EXPECT_EQ(txt(std::string(23, 'a'))[0], 0x77);
  const Bytes t24 = txt(std::string(24, 'a'));
  EXPECT_EQ(to_hex(Bytes(t24.begin(), t24.begin() + 2)), "78 18");
  CborEncoder e;
  const uint8_t bytes[] = {0, 23, 24, 255};
  // byte_array writes an array of integers, not a CBOR byte string: 84 opens four elements, and 24
  // and 255 each need an extra 18 byte.
  e.byte_array(bytes);
  EXPECT_EQ(to_hex(e.bytes()), "84 00 17 18 18 18 ff");
}

// Encodes one double on its own. The float tests use it both to check the chosen form and to write
// decoded values back.
Bytes f64_bytes(double v) {
  CborEncoder e;
  e.f64(v);
  return e.take();
}

// A value takes the half form if that loses nothing, else single, else double. 65504 is the
// largest finite half, so 65536 moves to single, while 0.1 has no exact single and keeps all eight
// bytes. Both zeros keep their sign, and NaNs collapse to one form whatever their payload.
TEST(CborEncoder, FloatsTakeTheShortestExactForm) {
  // Built from raw bits to put a payload in the low mantissa bits, which the encoder has to drop
  // for equal records to give equal bytes.
  const double nan_payload = std::bit_cast<double>(uint64_t{0x7FF800000000BEEF});
  const std::pair<double, const char*> cases[] = {
      {0.5, "f9 38 00"},
      {1.0, "f9 3c 00"},
      {0.0, "f9 00 00"},
      {-0.0, "f9 80 00"},
      {65504.0, "f9 7b ff"},
      {65536.0, "fa 47 80 00 00"},
      {100000.0, "fa 47 c3 50 00"},
      {0.1, "fb 3f b9 99 99 99 99 99 9a"},
      {0.0001, "fb 3f 1a 36 e2 eb 1c 43 2d"},
      {1e-9, "fb 3e 11 2e 0b e8 26 d6 95"},
      {std::ldexp(1.0, -24), "f9 00 01"},  // smallest half subnormal
      {std::ldexp(1.0, -25), "fa 33 00 00 00"},
      {1e300, "fb 7e 37 e4 3c 88 00 75 9c"},  // beyond single range
      {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {nan_payload, "f9 7e 00"},
      {std::numeric_limits<double>::infinity(), "f9 7c 00"},
      {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(to_hex(f64_bytes(v)), want) << v;
}

// Runs through all 65536 half patterns, with libcbor as a second opinion on the value, then
// encodes the result again and expects the same three bytes.
TEST(CborEncoder, EveryHalfValueRoundTripsThroughItsHalfForm) {
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const uint16_t h = static_cast<uint16_t>(bits);
    // F9 is the head of a half float; its two bytes follow with the high one first.
    const Bytes item = {0xF9, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
    // Independent decoding of the half by libcbor.
    cbor_load_result lr;
    cbor_item_t* ref = cbor_load(item.data(), item.size(), &lr);
    ASSERT_NE(ref, nullptr);
    const double want = cbor_float_get_float2(ref);
    // cbor_load hands over a reference, so it is released once the value has been copied out.
    cbor_decref(&ref);

    CborDecoder d(item);
    auto got = d.read_f64();
    ASSERT_TRUE(got.ok());
    // An exponent of all ones with a nonzero fraction is NaN. For example, 0x7C00 has fraction 0
    // and is infinity, while 0x7C01 is NaN.
    const bool is_nan = ((h >> 10) & 0x1F) == 0x1F && (h & 0x3FF) != 0;
    if (is_nan) {
      EXPECT_TRUE(std::isnan(*got));
      // NaN patterns can't round-trip byte for byte, since the encoder writes the single form 7e
      // 00 for them.
      EXPECT_EQ(to_hex(f64_bytes(*got)), "f9 7e 00");
    } else {
      // Bits are compared because == would accept 0.0 for the half 0x8000, which is -0.0.
      ASSERT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want)) << std::hex << h;
      ASSERT_EQ(f64_bytes(*got), item) << std::hex << h;
    }
  }
}

// A reader of one value kind, reporting the value as text.
using Reader = std::function<std::string(CborDecoder&)>;

// Turns a result into text so that one table can hold values and errors of different types.
// Doubles go through std::to_string and so show six decimals, which is why 1.0 is expected as
// "1.000000".
template <class R>
std::string show(const R& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if constexpr (std::is_same_v<std::decay_t<decltype(r.value())>, std::string>) return r.value();
  else if constexpr (std::is_same_v<std::decay_t<decltype(r.value())>, double>) return std::to_string(r.value());
  else return std::to_string(r.value());
}

// The readers are named objects at namespace scope because the table rows keep pointers to them.
const Reader u32 = [](CborDecoder& d) { return show(d.read_u32()); };
const Reader u8 = [](CborDecoder& d) { return show(d.read_u8()); };
const Reader text = [](CborDecoder& d) { return show(d.read_text()); };
const Reader f64 = [](CborDecoder& d) { return show(d.read_f64()); };
const Reader boolean = [](CborDecoder& d) { return show(d.read_bool()); };
// Skipping produces no value, so success is reported as a fixed word.
const Reader skip = [](CborDecoder& d) {
  auto r = d.skip_value();
  return r.ok() ? std::string("skipped") : "error: " + r.error().text();
};

// One decoder case: the input in hex, the reader to run on it, and the exact text that show() or
// skip must return.
struct ValueCase {
  const char* input;
  const Reader* reader;
  const char* want;
};

// A negative integer is stored as -1 minus its argument, so 20 is -1 and 3b with eight ff bytes is
// -18446744073709551616, beyond any 64-bit type; the message still has to print it exactly. The
// end-of-input offsets count the bytes present: 19 01 stops at 2, and a text declaring 4294967295
// bytes with one supplied stops at 6. Empty input reports no offset.
TEST(CborDecoder, ValueKindsAndTheirErrors) {
  const ValueCase cases[] = {
      // integers in any head length, widths checked
      {"1b 00 00 00 00 ff ff ff ff", &u32, "4294967295"},
      {"1b 00 00 00 01 00 00 00 00", &u32, "error: invalid value: integer `4294967296`, expected u32"},
      {"19 01 00", &u8, "error: invalid value: integer `256`, expected u8"},
      {"20", &u32, "error: invalid value: integer `-1`, expected u32"},
      {"3b ff ff ff ff ff ff ff ff", &u32,
       "error: invalid value: integer `-18446744073709551616`, expected u32"},
      {"c1 c2 05", &u32, "5"},  // tags are read past
      // invalid-type descriptions of every item kind
      {"f5", &u32, "error: invalid type: boolean `true`, expected u32"},
      {"f6", &u32, "error: invalid type: null, expected u32"},
      {"f7", &u32, "error: invalid type: null, expected u32"},
      {"f9 3e 00", &u32, "error: invalid type: floating point `1.5`, expected u32"},
      {"fa 3f 80 00 00", &u32, "error: invalid type: floating point `1.0`, expected u32"},
      {"63 61 62 63", &u32, "error: invalid type: string \"abc\", expected u32"},
      {"43 01 02 03", &u32, "error: invalid type: byte array, expected u32"},
      {"80", &u32, "error: invalid type: sequence, expected u32"},
      {"a0", &u32, "error: invalid type: map, expected u32"},
      {"01", &boolean, "error: invalid type: integer `1`, expected a boolean"},
      // texts
      {"7f 61 68 60 61 69 ff", &text, "hi"},
      {"42 68 69", &text, "hi"},
      {"5f 41 68 41 69 ff", &text, "hi"},
      {"42 c3 28", &text, "error: invalid value: byte array, expected a string"},
      {"01", &text, "error: invalid type: integer `1`, expected a string"},
      // floats from every form, integers converted
      {"f9 3c 00", &f64, "1.000000"},
      {"fa 3f 80 00 00", &f64, "1.000000"},
      {"fb 3f f0 00 00 00 00 00 00", &f64, "1.000000"},
      {"01", &f64, "1.000000"},
      {"20", &f64, "-1.000000"},
      {"f5", &f64, "error: invalid type: boolean `true`, expected f64"},
      // structural errors, with the offsets the format fixes
      {"", &u32, "error: EOF while parsing a value"},
      {"19 01", &u32, "error: EOF while parsing a value at offset 2"},
      {"7a ff ff ff ff 61", &text, "error: EOF while parsing a value at offset 6"},
      {"9f 01", &skip, "error: EOF while parsing an array at offset 2"},
      {"bf", &skip, "error: EOF while parsing a map at offset 1"},
      {"9f 01 02 ff", &skip, "skipped"},
      {"bf 61 61 bf ff ff", &skip, "skipped"},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.input);
    // A fresh decoder for each row keeps a failed read from affecting the next one.
    CborDecoder d(in);
    EXPECT_EQ((*c.reader)(d), c.want) << c.input;
  }
}

// Skipping has to validate as strictly as reading, because unknown keys in records are passed over
// this way. A length of 4294967296 is refused as out of range before the missing content matters,
// so those rows expect a length error and not an end-of-input error.
TEST(CborDecoder, MalformedHeadsFailWithTheirKind) {
  const std::pair<const char*, CborErrorKind> cases[] = {
      {"1c", CborErrorKind::unassigned_type},        // additional information 28
      {"5e", CborErrorKind::unassigned_type},        // 30
      {"1f", CborErrorKind::unassigned_type},        // 31 in an integer head
      {"df 00", CborErrorKind::unassigned_type},     // 31 in a tag head
      {"f0", CborErrorKind::unassigned_type},        // simple value 16
      {"f8 20", CborErrorKind::unassigned_type},     // one-byte simple value
      {"ff", CborErrorKind::unexpected_code},        // break where an item is due
      {"82 01 ff", CborErrorKind::unexpected_code},  // break inside a definite array
      {"7f 61 61 41 61 ff", CborErrorKind::unexpected_code},  // byte chunk in a text
      {"7f 7f ff ff", CborErrorKind::unexpected_code},        // nested indefinite chunk
      {"7b 00 00 00 01 00 00 00 00", CborErrorKind::length_out_of_range},
      {"9b 00 00 00 01 00 00 00 00", CborErrorKind::length_out_of_range},
      {"62 c3 28", CborErrorKind::invalid_utf8},
      {"62 ed a0", CborErrorKind::invalid_utf8},  // start of a surrogate
      {"62 c0 80", CborErrorKind::invalid_utf8},  // overlong NUL
  };
  for (auto [input, kind] : cases) {
    const Bytes in = hex(input);
    CborDecoder d(in);
    auto r = d.skip_value();
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error().kind, kind) << input << ": " << r.error().text();
    // Each input has at least one byte, and the failure is noticed after its head has been read,
    // so an offset of 0 would mean the position was lost.
    EXPECT_NE(r.error().offset, 0u) << input;
  }
}

// A ChunkState whose unknown key "x" holds `arrays` nested arrays (with `tags` tags in front).
Bytes chunk_state_with_nesting(int arrays, int tags) {
  // The head a3 declares three pairs, and callers that append a pair must raise it. The value of
  // "x" is tags, then one-element arrays, then the integer 0: arrays = 2 and tags = 1 gives c0 81
  // 81 00.
  Bytes b = cat({hex("a3"), txt("version"), hex("01"), txt("sealed"), hex("f5"), txt("x")});
  b.insert(b.end(), tags, 0xC0);
  b.insert(b.end(), arrays, 0x81);
  b.push_back(0x00);
  return b;
}

TEST(CborDecoder, NestingAllowsExactly127Levels) {
  // The record's own map is the first level.
  EXPECT_TRUE(test::decode<ChunkState>(chunk_state_with_nesting(126, 0)).ok());
  // Tags use up levels just as arrays do. Each pair here adds up to 127, which with the record's
  // map makes 128, one too many.
  for (auto [arrays, tags] : {std::pair{127, 0}, std::pair{126, 1}, std::pair{0, 127}}) {
    const Bytes in = chunk_state_with_nesting(arrays, tags);
    auto r = test::decode<ChunkState>(in);
    ASSERT_FALSE(r.ok()) << arrays << "/" << tags;
    // kind_text leaves out the offset, which differs between the three inputs.
    EXPECT_EQ(r.error().kind_text(), "recursion limit exceeded");
  }
  // 125 arrays, one tag and the record's map make exactly 127.
  EXPECT_TRUE(test::decode<ChunkState>(chunk_state_with_nesting(125, 1)).ok());
  // Each level is given back: siblings at the limit still read.
  Bytes wide = chunk_state_with_nesting(126, 0);
  // The map head goes from three pairs to four to cover the "y" appended below; without it the
  // extra bytes would lie outside the record.
  wide[0] = 0xA4;
  // "y" nests as deeply as "x". If levels were not released after "x", reading "y" would hit the
  // limit.
  const Bytes again = cat({txt("y"), Bytes(126, 0x81), hex("00")});
  wide.insert(wide.end(), again.begin(), again.end());
  EXPECT_TRUE(test::decode<ChunkState>(wide).ok());
}

// One enum case. The flag picks the encryption enum over the compression enum, whose variant
// counts differ.
struct EnumCase {
  const char* input;
  bool encryption;
  const char* want;  // variant name or error text
};

// A variant may be a name or an index, alone, as the key of a one-entry map, or first in a
// two-element array whose second item is null or undefined. The map form needs the exact head a1:
// b8 01 and bf are refused even though they also hold one entry. Index 2 is snappy for compression
// but out of range for encryption, which has two variants. Names are matched with their case, so
// `Snappy` is unknown.
TEST(CborDecoder, UnitEnumForms) {
  const EnumCase cases[] = {
      {"66 736e61707079", false, "snappy"},
      {"46 736e61707079", false, "snappy"},  // byte-string name
      {"02", false, "snappy"},
      {"1a 00 00 00 02", false, "snappy"},
      {"a1 02 f6", false, "snappy"},
      {"a1 63 6c7a34 f7", false, "lz4"},
      {"82 64 6e6f6e65 f6", false, "none"},
      {"9f 02 f6 ff", false, "snappy"},
      {"c6 a1 02 f6", false, "snappy"},
      {"81 02", false, "array too short at offset 2"},
      {"80", false, "array too short at offset 1"},
      {"83 02 f6 f6", false, "trailing data at offset 4"},
      {"9f 02 f6 f6 ff", false, "trailing data at offset 4"},
      {"82 02 00", false, "invalid type: integer `0`, expected unit"},
      {"a1 02 00", false, "invalid type: integer `0`, expected unit"},
      {"b8 01 02 f6", false, "invalid type: map, expected variant identifier"},
      {"a2 02 f6 01 f6", false, "invalid type: map, expected variant identifier"},
      {"bf 02 f6 ff", false, "invalid type: map, expected variant identifier"},
      {"9c", false, "unassigned type at offset 1"},
      {"f5", false, "invalid type: boolean `true`, expected variant identifier"},
      {"20", false, "invalid type: integer `-1`, expected variant identifier"},
      {"03", false, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"66 536e61707079", false, "unknown variant `Snappy`, expected one of `none`, `lz4`, `snappy`"},
      {"", false, "EOF while parsing a value"},
      {"02", true, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"6b 4145532d47434d2d534956", true, "unknown variant `AES-GCM-SIV`, expected `none` or `aes-gcm-siv`"},
      {"6b 6165732d67636d2d736976", true, "aes-gcm-siv"},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.input);
    CborDecoder d(in);
    std::string got;
    if (c.encryption) {
      auto r = EncryptionAlgorithm::parse_value_cbor(d);
      got = r.ok() ? std::string(r->name()) : r.error().text();
    } else {
      auto r = CompressionAlgorithm::parse_value_cbor(d);
      got = r.ok() ? std::string(r->name()) : r.error().text();
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

}  // namespace
}  // namespace rerid::db
