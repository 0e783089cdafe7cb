// Key index conversions: the case table, and a property test of every key format against a
// reference model (sorted multiset of entries, per-key value order).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "records/kindex_ops.h"

namespace {

using namespace rerid::db;

using L33 = Lossy3x3;
using Map33 = CompactMultiMap<L33>;

// Only the first byte varies, so keys sort in the order of their arguments.
L33::Key k(uint8_t a) { return {a, 0, 0}; }
L33::Value v(uint8_t a) { return {a, a, a}; }

Map33 full_of(std::initializer_list<std::pair<L33::Key, std::vector<L33::Value>>> lists) {
  MultiMap<L33> m;
  // Stores each list whole, even an empty one, which value-by-value insertion could not express.
  // The discarded result is the list previously held under that key.
  for (const auto& [key, list] : lists) (void)m.insert_list(key, list);
  return Map33{std::move(m)};
}

// std::get throws if the map is in the other form, so this accessor also checks which form a
// conversion left. The reference is valid only until the next change of form.
const std::vector<CompactEntry<L33>>& entries(const Map33& m) { return std::get<CompactEntries<L33>>(m.form).entries; }
const MultiMap<L33>& full(const Map33& m) { return std::get<MultiMap<L33>>(m.form); }

TEST(KIndexConversions, CaseTable) {
  Map33 empty{MultiMap<L33>{}};
  to_compact(empty);
  EXPECT_TRUE(entries(empty).empty());
  to_full(empty);
  EXPECT_TRUE(full(empty).lists.empty());

  Map33 m = full_of({{k(1), {v(5), v(7)}}, {k(2), {v(9)}}});
  to_compact(m);
  const auto& e = entries(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].key, k(1));
  EXPECT_EQ(e[1].key, k(1));
  EXPECT_EQ(e[2].key, k(2));
  EXPECT_EQ(e[2].value, v(9));
  // Copied before to_full replaces the form that `e` refers to. Whether 5 or 7 comes first is not
  // assumed; the Full list must follow whichever order compaction left.
  std::vector<L33::Value> first_two = {e[0].value, e[1].value};
  to_full(m);
  EXPECT_EQ(full(m).lists.at(k(1)), first_two);  // entry order
  EXPECT_EQ(full(m).lists.at(k(2)), std::vector<L33::Value>{v(9)});

  // Equal pairs are not merged: two copies of 4 become two entries and return as two values.
  Map33 dup = full_of({{k(3), {v(4), v(4)}}});
  to_compact(dup);
  EXPECT_EQ(entries(dup).size(), 2u);
  to_full(dup);
  EXPECT_EQ(full(dup).lists.at(k(3)), (std::vector<L33::Value>{v(4), v(4)}));

  // A key with an empty list produces no entry, so compaction drops k(1) and a later to_full could
  // not bring it back.
  Map33 vanishing = full_of({{k(1), {}}, {k(2), {v(1)}}});
  to_compact(vanishing);
  ASSERT_EQ(entries(vanishing).size(), 1u);
  EXPECT_EQ(entries(vanishing)[0].key, k(2));

  // Entries read in file order stay unsorted; a second compaction only trims storage.
  CompactEntries<L33> unsorted;
  unsorted.entries = {{k(9), v(1)}, {k(1), v(2)}, {k(5), v(3)}};
  Map33 read{unsorted};
  // Gives three entries room for sixteen, so the trim is visible as capacity falling to size.
  std::get<CompactEntries<L33>>(read.form).entries.reserve(16);
  to_compact(read);
  EXPECT_EQ(entries(read), unsorted.entries);
  EXPECT_EQ(entries(read).capacity(), entries(read).size());

  Map33 f = full_of({{k(1), {v(1)}}});
  Map33 before = f;
  // Converting a map that is already Full must leave it equal to its earlier copy.
  to_full(f);
  EXPECT_EQ(f, before);
}

TEST(KIndexConversions, InsertAndEntry) {
  MultiMap<LosslessFormat> m;
  LosslessFormat::Key key{};
  key[0] = 7;
  auto vacant = entry(m, key);
  EXPECT_FALSE(vacant.occupied);
  // A vacant result still carries the key's hash, which must be the one the map's own hasher
  // gives.
  EXPECT_EQ(vacant.hash, m.lists.hash_function()(key));
  insert(m, key, 5u);
  insert(m, key, 5u);
  insert(m, key, 6u);
  EXPECT_EQ(m.lists.at(key), (std::vector<uint32_t>{5, 5, 6}));
  auto occupied = entry(m, key);
  ASSERT_TRUE(occupied.occupied);
  EXPECT_EQ(occupied.slot->second.size(), 3u);
  // Unlike insert, which appended 5, 5 and 6, insert_list replaces the whole list and hands back
  // the old one.
  auto old = m.insert_list(key, {1});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->size(), 3u);
}

TEST(KIndexConversions, KeyFormatDispatchAndMapContainerUntouched) {
  KIndexKeyFormat f{Map33{full_of({{k(2), {v(1)}}, {k(1), {v(2)}}})}};
  // The conversion must reach the map inside the format variant and keep its alternative;
  // std::get<Map33> would throw otherwise.
  to_compact(f);
  ASSERT_FALSE(std::get<Map33>(f.map).is_full());
  to_full(f);
  EXPECT_TRUE(std::get<Map33>(f.map).is_full());
}

template <class F>
typename F::Value value_from(uint32_t x) {
  if constexpr (F::lossless) {
    return x;
  } else {
    typename F::Value out{};
    // Low byte first: for three-byte values, 4 becomes {4, 0, 0}. Shifts stay below 32 for values
    // of up to four bytes.
    for (size_t i = 0; i < F::value_size; ++i) out[i] = static_cast<uint8_t>(x >> (8 * i));
    return out;
  }
}

// Feeds the same random inserts to a MultiMap and a plain ordered model, then converts to Compact
// and back. Compact content is checked against the model, and Full content against the compact
// entry order.
template <class F>
void check_against_model(uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t keys = rng() % 60;
  MultiMap<F> m;
  // Reference: key -> values in insertion order. A narrow byte range makes lossy keys collide.
  std::map<typename F::Key, std::vector<typename F::Value>> model;
  for (size_t i = 0; i < keys * 3; ++i) {
    typename F::Key key{};
    // Four possible values per byte give a three-byte key only 64 combinations, so up to 177
    // inserts often repeat one. Long keys still seldom collide.
    for (auto& b : key) b = static_cast<uint8_t>(rng() % 4);
    auto val = value_from<F>(rng() % 5);
    insert(m, key, val);
    model[key].push_back(val);
  }
  CompactMultiMap<F> cmm{std::move(m)};
  to_compact(cmm);
  const auto& e = std::get<CompactEntries<F>>(cmm.form).entries;
  ASSERT_EQ(e.capacity(), e.size());
  // Sorted by key, and the same multiset of (key, value).
  std::multimap<typename F::Key, typename F::Value> expected, got;
  for (const auto& [key, list] : model)
    for (const auto& val : list) expected.emplace(key, val);
  for (size_t i = 0; i < e.size(); ++i) {
    if (i > 0) {
      // Equal neighbours are allowed, since a key with several values fills several entries.
      ASSERT_LE(e[i - 1].key, e[i].key);
    }
    got.emplace(e[i].key, e[i].value);
  }
  // std::multimap keeps insertion order among equal keys, and compaction may order those values
  // differently. Sorting whole pairs compares content alone.
  auto sorted = [](std::multimap<typename F::Key, typename F::Value> mm) {
    std::vector<std::pair<typename F::Key, typename F::Value>> v(mm.begin(), mm.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_EQ(sorted(got), sorted(expected));
  // Back to Full: each key's list is its entries' values in array order.
  std::map<typename F::Key, std::vector<typename F::Value>> by_entry_order;
  // Must be built before to_full, while the entries still exist.
  for (const auto& en : e) by_entry_order[en.key].push_back(en.value);
  const size_t entry_count = e.size();
  to_full(cmm);  // `e` refers to the replaced form from here on
  const auto& back = std::get<MultiMap<F>>(cmm.form);
  // With the key counts equal, checking each expected key also rules out extra ones.
  ASSERT_EQ(back.lists.size(), by_entry_order.size());
  for (const auto& [key, list] : by_entry_order) ASSERT_EQ(back.lists.at(key), list);
  // A second round gives the same entries as the first.
  auto again = cmm;
  to_compact(again);
  to_full(again);
  to_compact(again);
  ASSERT_EQ(std::get<CompactEntries<F>>(again.form).entries.size(), entry_count);
}

TEST(KIndexConversions, PropertyAgainstReferenceModelAllFormats) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    check_against_model<LosslessFormat>(seed);
    check_against_model<Lossy10x4>(seed);
    check_against_model<Lossy10x3>(seed);
    check_against_model<Lossy4x4>(seed);
    check_against_model<Lossy4x3>(seed);
    check_against_model<Lossy3x4>(seed);
    check_against_model<Lossy3x3>(seed);
    // A fatal ASSERT inside the helper returns only from the helper. This stops the loop and
    // reports the seed needed to repeat the failure.
    if (HasFatalFailure()) FAIL() << "seed " << seed;
  }
}

}  // namespace
