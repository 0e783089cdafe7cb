// The key index item: container, key formats, Full and Compact forms, and their errors.
#include <gtest/gtest.h>

#include <random>

#include "alloc_probe.h"
#include "records/kindex_cbor.h"
#include "records_test_util.h"

namespace rerid::db {
namespace {

using test::Bytes;
using test::cat;
using test::error_text;
using test::hex;
using test::to_hex;
using test::txt;

Bytes item(const KIndexContainer& c) {
  CborEncoder e;
  // EXPECT is used because ASSERT macros need a function returning void, and this one returns the
  // bytes.
  EXPECT_TRUE(KIndexContainer::serialize_cbor(c, e).ok());
  return e.take();
}

template <class F>
KIndexContainer container(CompactMultiMap<F> m) {
  return KIndexContainer{KIndexKeyFormat{std::move(m)}};
}

// Unwraps the second container alternative, then the format F. A wrong alternative at either level
// throws. The reference points into `c`, so the container must outlive it.
template <class F>
const CompactMultiMap<F>& inner(const KIndexContainer& c) {
  return std::get<CompactMultiMap<F>>(std::get<1>(c.index).map);
}

// Each variant level is a one-entry map keyed by the variant name. This covers the container and
// format levels; tests append the form level and its content.
const Bytes kLossy3x3Prefix = cat({hex("a1"), txt("CompactMultiMapIndex"), hex("a1"), txt("Lossy3x3")});

TEST(KIndexRecords, WorkedExamples) {
  MultiMap<Lossy3x3> full;
  full.insert_list({1, 2, 3}, {{0x0A, 0x0B, 0x0C}, {0xFF, 0x00, 0x01}});
  // After "Full", a1 opens a map with one key, 83 01 02 03, and 82 opens its list of two values.
  // Bytes are written as CBOR integers, not byte strings, so 0xFF takes two bytes, 18 ff, while
  // those up to 23 take one.
  const Bytes full_bytes = cat({kLossy3x3Prefix, hex("a1"), txt("Full"), hex("a1 83 01 02 03 82 83 0a 0b 0c 83 18 ff 00 01")});
  EXPECT_EQ(item(container(CompactMultiMap<Lossy3x3>{full})), full_bytes);

  // The same content as above, but the key is repeated for each value: 82 opens the entry array
  // and each entry is an 82 pair of key and value.
  CompactEntries<Lossy3x3> compact{{{{1, 2, 3}, {0x0A, 0x0B, 0x0C}}, {{1, 2, 3}, {0xFF, 0x00, 0x01}}}, std::nullopt};
  const Bytes compact_bytes =
      cat({kLossy3x3Prefix, hex("a1"), txt("Compact"), hex("82 82 83 01 02 03 83 0a 0b 0c 82 83 01 02 03 83 18 ff 00 01")});
  EXPECT_EQ(item(container(CompactMultiMap<Lossy3x3>{compact})), compact_bytes);

  for (const Bytes& b : {full_bytes, compact_bytes}) {
    auto r = KIndexContainer::from_cbor_slice(b);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(item(*r), b);
  }

  LosslessFormat::Key k{};
  k[31] = 0xEE;
  CompactEntries<LosslessFormat> lossless{{{k, 300}}, std::nullopt};
  CborEncoder e;
  ASSERT_TRUE(CompactEntries<LosslessFormat>::serialize_cbor(lossless, e).ok());
  // 81 is one entry, 82 its pair, and 98 20 an array of 32. After 31 zero bytes comes 18 EE for
  // the last key byte, then 300 as the bare integer 19 01 2C, since lossless values are numbers,
  // not arrays.
  Bytes want = hex("81 82 98 20");
  want.insert(want.end(), 31, 0x00);
  want.insert(want.end(), {0x18, 0xEE, 0x19, 0x01, 0x2C});
  EXPECT_EQ(e.bytes(), want);

  // The "Map" alternative holds its multimap directly, with no format or form level in between.
  EXPECT_EQ(item(KIndexContainer{MultiMap<LosslessFormat>{}}), cat({hex("a1"), txt("Map"), hex("a0")}));
  EXPECT_EQ(item(container(CompactMultiMap<Lossy4x4>{CompactEntries<Lossy4x4>{}})),
            cat({hex("a1"), txt("CompactMultiMapIndex"), hex("a1"), txt("Lossy4x4"), hex("a1"), txt("Compact"), hex("80")}));
}

TEST(KIndexRecords, ReadingKeepsWhatTheFileSays) {
  // A repeated key keeps its last list; an empty list is kept.
  auto r = KIndexContainer::from_cbor_slice(
      cat({kLossy3x3Prefix, hex("a1"), txt("Full"), hex("a2 83 01 02 03 81 83 01 01 01 83 01 02 03 80")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& m = std::get<0>(inner<Lossy3x3>(*r).form);
  ASSERT_EQ(m.lists.size(), 1u);
  // Empty shows that the second list replaced the first; merging them or keeping the first would
  // leave one value.
  EXPECT_TRUE(m.lists.at({1, 2, 3}).empty());

  // Compact entries keep the file's order.
  auto c = KIndexContainer::from_cbor_slice(
      cat({kLossy3x3Prefix, hex("a1"), txt("Compact"), hex("82 82 83 09 09 09 83 00 00 00 82 83 01 01 01 83 00 00 00")}));
  ASSERT_TRUE(c.ok());
  const auto& entries = std::get<1>(inner<Lossy3x3>(*c).form).entries;
  ASSERT_EQ(entries.size(), 2u);
  // Key 9 precedes key 1 in the input, so any sorting on read would put 1 here.
  EXPECT_EQ(entries[0].key[0], 9);

  // Lossless values span 32 bits.
  MultiMap<LosslessFormat> lm;
  lm.insert_list({}, {4294967295u});
  const Bytes lb = item(KIndexContainer{lm});
  // 81 is a list of one value and 1a introduces a four-byte integer, the widest a u32 needs.
  EXPECT_EQ(to_hex(Bytes(lb.end() - 6, lb.end())), "81 1a ff ff ff ff");
  EXPECT_EQ(*KIndexContainer::from_cbor_slice(lb), KIndexContainer{lm});
}

TEST(KIndexRecords, AcceptedForms) {
  const Bytes entries = hex("81 82 83 01 02 03 83 04 05 06");
  // Every row says the same thing, {1, 2, 3} to {4, 5, 6}. A variant may be a one-entry map or a
  // two-element array, named by text, byte string or index: 1 for CompactMultiMapIndex, 6 for
  // Lossy3x3, then 0 for Full or 1 for Compact. Lengths may be definite or open-ended (9f or bf,
  // closed by ff).
  const std::pair<Bytes, bool> forms[] = {  // bytes, expect Full
      {cat({hex("82 01 82 06 82 01"), entries}), false},
      {cat({hex("9f 01 9f 06 9f 01"), entries, hex("ff ff ff")}), false},
      {cat({hex("82"), txt("CompactMultiMapIndex"), hex("82"), txt("Lossy3x3"), hex("82"), txt("Full"),
            hex("a1 83 01 02 03 81 83 04 05 06")}),
       true},
      {cat({hex("a1 01 a1 06 a1 00 bf 9f 01 02 03 ff 9f 9f 04 05 06 ff ff ff")}), true},
      {cat({hex("a1 01 a1 06 a1 01 9f 9f 9f 01 02 03 ff 83 04 05 06 ff ff")}), false},
      {cat({hex("a1 01 a1 48"), Bytes{'L', 'o', 's', 's', 'y', '3', 'x', '3'}, hex("a1 01"), entries}), false},
  };
  for (const auto& [b, full] : forms) {
    auto r = KIndexContainer::from_cbor_slice(b);
    ASSERT_TRUE(r.ok()) << to_hex(b) << ": " << r.error().text();
    const auto& m = inner<Lossy3x3>(*r);
    EXPECT_EQ(m.is_full(), full) << to_hex(b);
    if (full) {
      EXPECT_EQ(std::get<0>(m.form).lists.at({1, 2, 3}), (std::vector<Lossy3x3::Value>{{4, 5, 6}}));
    } else {
      EXPECT_EQ(std::get<1>(m.form).entries, (std::vector<CompactEntry<Lossy3x3>>{{{1, 2, 3}, {4, 5, 6}}}));
    }
  }
}

TEST(KIndexRecords, DecodingErrors) {
  // The container and format levels are fixed and valid, so the given bytes start at the form
  // level and any error comes from there or deeper.
  const auto with_form = [](const char* form_hex) {
    return error_text(KIndexContainer::from_cbor_slice(cat({kLossy3x3Prefix, hex(form_hex)})));
  };
  // Several rows sit one past a limit: index 2 of two forms, index 7 of seven formats, 256 for a
  // u8 and 4294967296 for a u32. A byte string is refused as a key although AcceptedForms takes
  // one as a variant name. Extra elements, whether in a pair, in a key or after the whole item,
  // are reported as trailing data.
  const std::pair<std::string, std::string> cases[] = {
      {with_form("82 02 80"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {with_form("82 65 4f74686572 80"), "unknown variant `Other`, expected `Full` or `Compact`"},
      {with_form("bf 01 80 ff"), "invalid type: map, expected variant identifier"},
      {with_form("01"), "invalid type: unit variant, expected newtype variant"},
      {with_form("81 01"), "array too short"},
      {with_form("a1 00 80"), "invalid type: sequence, expected a map"},
      {with_form("a1 01 a0"), "invalid type: map, expected a sequence"},
      {with_form("a1 01 81 83 83 01 02 03 83 01 02 03 83 01 02 03"), "trailing data"},
      {with_form("a1 01 81 81 83 01 02 03"), "invalid length 1, expected a tuple of size 2"},
      {with_form("a1 01 81 82 84 01 02 03 04 83 01 02 03"), "trailing data"},
      {with_form("a1 01 81 82 82 01 02 83 01 02 03"), "invalid length 2, expected an array of length 3"},
      {with_form("a1 01 81 82 43 010203 83 01 02 03"), "invalid type: byte array, expected an array of length 3"},
      {with_form("a1 01 81 82 83 01 02 03 83 01 02 19 01 00"), "invalid value: integer `256`, expected u8"},
      {with_form("a1 01 80 00"), "trailing data"},
      {error_text(KIndexContainer::from_cbor_slice(cat({hex("a1"), txt("Map"), hex("a1 98 20"), Bytes(32, 0),
                                                        hex("81 1b 00 00 00 01 00 00 00 00")}))),
       "invalid value: integer `4294967296`, expected u32"},
      {error_text(KIndexContainer::from_cbor_slice(hex("82 02 a0"))),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {error_text(KIndexContainer::from_cbor_slice(hex("82 01 82 07 a0"))),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {error_text(KIndexContainer::from_cbor_slice(cat({hex("a1"), txt("Maps"), hex("a0")}))),
       "unknown variant `Maps`, expected `Map` or `CompactMultiMapIndex`"},
      {error_text(KIndexContainer::from_cbor_slice(cat({hex("a1 01 a1"), txt("Lossy9x9"), hex("a0")}))),
       "unknown variant `Lossy9x9`, expected one of `Lossless`, `Lossy10x4`, `Lossy10x3`, `Lossy4x4`, "
       "`Lossy4x3`, `Lossy3x4`, `Lossy3x3`"},
  };
  // Compares only the expected prefix, so text after it, such as an offset, is ignored. A message
  // shorter than expected still fails.
  for (const auto& [got, want] : cases) EXPECT_EQ(got.substr(0, want.size()), want);
}

TEST(KIndexRecords, DeclaredCountsDoNotDriveAllocation) {
  // A Full map that declares 2^32 - 1 keys but holds one.
  const Bytes corrupt = cat({kLossy3x3Prefix, hex("a1"), txt("Full"), hex("ba ff ff ff ff 83 01 02 03 81 83 04 05 06")});
  // Created before both decodes and read after them, so the one limit at the end covers the map
  // case and the entry array case.
  test::LargestAllocation probe;
  // The single pair is read, then input ends where a second key should start, so the reported
  // offset equals the input size.
  EXPECT_EQ(error_text(KIndexContainer::from_cbor_slice(corrupt)),
            "EOF while parsing a value at offset " + std::to_string(corrupt.size()));
  const Bytes entries = cat({kLossy3x3Prefix, hex("a1"), txt("Compact"), hex("9a ff ff ff ff 82 83 01 02 03 83 04 05 06")});
  EXPECT_EQ(error_text(KIndexContainer::from_cbor_slice(entries)).substr(0, 25), "EOF while parsing a value");
  // Reserving room for the declared 4294967295 entries of at least six bytes each would take over
  // 24 GiB, so staying under 64 KiB shows that storage follows the data present.
  EXPECT_LT(probe.bytes(), 64u * 1024);
}

// decode(encode(x)) == x over all key formats and both forms, with random content.
template <class F>
void round_trip_format(std::mt19937_64& rng) {
  auto random_key = [&] {
    typename F::Key k;
    // About a quarter of the bytes are forced below 24, which CBOR writes in one byte; the rest
    // span the full range and mostly need two. Keys therefore mix both widths.
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 24 : rng());
    return k;
  };
  auto random_value = [&] {
    typename F::Value v;
    if constexpr (F::lossless) v = static_cast<uint32_t>(rng() >> (rng() % 33));
    else for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  for (int round = 0; round < 20; ++round) {
    MultiMap<F> full;
    CompactEntries<F> compact;
    const int keys = static_cast<int>(rng() % 40);
    for (int i = 0; i < keys; ++i) {
      // Zero to three values. An empty list is stored in the Full map but adds nothing to the
      // compact entries.
      typename MultiMap<F>::List list(rng() % 4);
      for (auto& v : list) v = random_value();
      const auto k = random_key();
      // The values are copied here first because the next statement moves the list away.
      for (const auto& v : list) compact.entries.push_back({k, v});
      // Should a random key repeat, the Full map keeps only the newest list while the compact
      // entries keep both. Each form is therefore compared with its own decoded copy, never with
      // the other.
      full.insert_list(k, std::move(list));
    }
    for (const CompactMultiMap<F>& m : {CompactMultiMap<F>{full}, CompactMultiMap<F>{compact}}) {
      const KIndexContainer c = container(m);
      auto back = KIndexContainer::from_cbor_slice(item(c));
      ASSERT_TRUE(back.ok()) << F::name << ": " << back.error().text();
      EXPECT_EQ(*back, c) << F::name;
      // Bytes are compared for Compact only. A Full map is written from a hash table, whose
      // iteration order may differ after decoding even when the contents are equal.
      if (!m.is_full()) {
        EXPECT_EQ(item(*back), item(c)) << F::name;
      }
    }
    // The container's direct map is built from a Lossless multimap, so this branch is compiled for
    // that format alone.
    if constexpr (F::lossless) {
      auto back = KIndexContainer::from_cbor_slice(item(KIndexContainer{full}));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, KIndexContainer{full});
    }
  }
}

TEST(KIndexRecords, EveryFormatRoundTrips) {
  // The fixed seed makes runs repeatable. One generator is passed by reference through all seven
  // calls, so adding or reordering a call changes the data of those after it.
  std::mt19937_64 rng(11);
  round_trip_format<LosslessFormat>(rng);
  round_trip_format<Lossy10x4>(rng);
  round_trip_format<Lossy10x3>(rng);
  round_trip_format<Lossy4x4>(rng);
  round_trip_format<Lossy4x3>(rng);
  round_trip_format<Lossy3x4>(rng);
  round_trip_format<Lossy3x3>(rng);
}

}  // namespace
}  // namespace rerid::db
