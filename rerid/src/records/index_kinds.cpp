/*
 * Creates key and presence indexes and runs inserts, removals and lookups on them. Key index calls
 * branch on the outer variant: alternative 0 is a lossless map, alternative 1 a key format that is
 * in turn Full or Compact. Keys and offsets are shortened and encoded on the way in, and offsets
 * decoded on the way out. Presence calls use a key set or a quotient filter, where insert and
 * lookup must follow the same probe path. The `sorted` argument should come from kindex_is_sorted
 * for the same index.
 */
#include "records/index_kinds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "primitives/byte_order.h"
#include "primitives/key_hash.h"
#include "primitives/siphash.h"
#include "records/kindex_ops.h"

namespace rerid::db::index_kinds {
namespace {

uint64_t low_mask(unsigned bits) { return bits >= 64 ? ~0ULL : ((1ULL << bits) - 1); }

template <class F>
typename F::Key short_key(const Key32& key) {
  typename F::Key k{};
  std::memcpy(k.data(), key.data(), F::key_size);
  return k;
}

template <class F>
typename F::Value encode_value(uint32_t offset) {
  if constexpr (F::lossless) {
    return offset;
  } else {
    // Bytes past the fourth stay zero through the value initialisation, so equal offsets encode to
    // equal values, which remove_value relies on. Offset 258 gives the bytes 2, 1, 0, 0 in a
    // 4-byte value.
    typename F::Value v{};
    put_le(offset, std::span(v).first(std::min<size_t>(F::value_size, 4)));
    return v;
  }
}

template <class F>
uint32_t decode_value(const typename F::Value& v) {
  if constexpr (F::lossless) {
    return v;
  } else {
    return static_cast<uint32_t>(get_le(std::span(v).first(std::min<size_t>(F::value_size, 4))));
  }
}

template <class F>
void full_candidates(const MultiMap<F>& m, const Key32& key, std::vector<uint32_t>& out) {
  auto it = m.lists.find(short_key<F>(key));
  if (it == m.lists.end()) return;
  for (const auto& v : it->second) out.push_back(decode_value<F>(v));
}

template <class F>
void compact_candidates(const CompactEntries<F>& c, const Key32& key, bool sorted, std::vector<uint32_t>& out) {
  const auto k = short_key<F>(key);
  if (sorted) {
    CompactEntry<F> probe{k, {}};
    auto lo = std::lower_bound(c.entries.begin(), c.entries.end(), probe, CompactEntry<F>::key_less);
    for (; lo != c.entries.end() && lo->key == k; ++lo) out.push_back(decode_value<F>(lo->value));
    return;
  }
  for (const auto& e : c.entries)
    if (e.key == k) out.push_back(decode_value<F>(e.value));
}

// The quotient filter's probe: home slot and stored remainder of a key.
struct QfSlot {
  uint64_t home;
  uint64_t tag;  // remainder | occupied mark
};

// Requires a usable filter. With quotient_bits 3, remainder_bits 4 and hash 0xB5, home is 5, the
// remainder is 22 & 15 = 6 and the tag is 6 | 16 = 22. The mark bit keeps the tag nonzero even for
// remainder 0, so a zero slot can mean empty.
QfSlot qf_slot(const QuotientFilter& f, const Key32& key) {
  SipHash24 h(f.hash_builder.k0, f.hash_builder.k1);
  h.write(key);
  const uint64_t hash = h.finish();
  const uint64_t home = hash & f.quotient_mask;
  const uint64_t rem = (f.quotient_bits >= 64 ? 0 : (hash >> f.quotient_bits)) & f.remainder_mask;
  return {home, rem | (1ULL << f.remainder_bits)};
}

uint64_t qf_get(const QuotientFilter& f, uint64_t slot) {
  const uint64_t bit = slot * f.slot_bits;
  const uint64_t word = bit / 64, shift = bit % 64;
  uint64_t v = f.table[word] >> shift;
  // A slot may straddle two words. With 5-bit slots, slot 12 starts at bit 60: four bits come from
  // word 0 and the fifth from word 1, shifted left by 4. Since slot_bits is at most 64, shift is
  // not 0 here and 64 - shift stays below 64.
  if (shift + f.slot_bits > 64) v |= f.table[word + 1] << (64 - shift);
  return v & f.slot_mask;
}

void qf_set(QuotientFilter& f, uint64_t slot, uint64_t value) {
  const uint64_t bit = slot * f.slot_bits;
  const uint64_t word = bit / 64, shift = bit % 64;
  f.table[word] = (f.table[word] & ~(f.slot_mask << shift)) | (value << shift);
  if (shift + f.slot_bits > 64) {
    // For the same slot 12, spill is 1: only the lowest bit of the next word is replaced, by value
    // >> 4, because the bits above it belong to later slots.
    const unsigned spill = static_cast<unsigned>(shift + f.slot_bits - 64);
    f.table[word + 1] = (f.table[word + 1] & ~low_mask(spill)) | (value >> (64 - shift));
  }
}

// q grows until three quarters of the slots cover expected_keys, or stops at 40. For 1000 keys and
// fpp 0.01, 1024 slots are too few (3072 < 4000), so q is 11; -log2(0.01) is about 6.64, so r is
// 7, a slot is 8 bits and the table takes 2048 * 8 / 64 = 256 words.
QuotientFilter new_quotient_filter(double fpp, uint64_t expected_keys) {
  QuotientFilter f;
  unsigned q = 1;
  while (q < 40 && (1ULL << q) * 3 < expected_keys * 4) ++q;
  // An fpp outside (0, 1), NaN included, gives 14 remainder bits without a call to log2.
  double want = (fpp > 0 && fpp < 1) ? std::ceil(-std::log2(fpp)) : 14.0;
  unsigned r = static_cast<unsigned>(std::clamp(want, 1.0, 62.0));
  // Leaves the sum within the limit that is_usable checks; at q = 40, at most 23 remainder bits
  // remain.
  if (q + r > 63) r = 63 - q;
  f.quotient_bits = static_cast<uint8_t>(q);
  f.remainder_bits = static_cast<uint8_t>(r);
  f.slot_bits = static_cast<uint8_t>(r + 1);
  f.quotient_mask = low_mask(q);
  f.remainder_mask = low_mask(r);
  f.slot_mask = low_mask(r + 1);
  f.table.assign(((1ULL << q) * f.slot_bits + 63) / 64, 0);
  uint64_t keys[2];
  fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(keys), sizeof keys));
  f.hash_builder.k0 = keys[0];
  f.hash_builder.k1 = keys[1];
  SipHash24 h(keys[0], keys[1]);
  auto& st = f.hash_builder.hasher.hasher.hasher;
  st.k0 = keys[0];
  st.k1 = keys[1];
  // Follows the member order of State; listing v1 second would still compile and would swap two
  // words.
  st.state = {h.state().v0, h.state().v2, h.state().v1, h.state().v3};
  return f;
}

}  // namespace

Result<KIndexContainer, kindex::KIndexError> new_kindex(const ChunkConfig& config) {
  // Each level is built in place (the key format in its Full form): moving a nested temporary
  // through the three variants leaves g++ unable to see which alternative it holds, and it warns
  // of reads it cannot prove initialised in an optimised build.
  KIndexContainer c;
  if (config.kindex_type == "cmm10") {
    c.index.emplace<KIndexKeyFormat>().map.emplace<CompactMultiMap<Lossy10x4>>();
  } else if (config.kindex_type == "cmm") {
    c.index.emplace<KIndexKeyFormat>().map.emplace<CompactMultiMap<LosslessFormat>>();
  } else if (config.kindex_type == "map") {
    c.index.emplace<MultiMap<LosslessFormat>>();
  } else {
    return err(kindex::KIndexError::invalid_index_type("create kindex", config.kindex_type));
  }
  return c;
}

Result<PIndex, pindex::PIndexError> new_pindex(std::string_view type, double fpp, uint64_t expected_keys) {
  PIndex p;
  if (type == "q") {
    p.index = new_quotient_filter(fpp, expected_keys);
  } else if (type == "set") {
    p.index = PIndexKeySet{};
  } else {
    return err(pindex::PIndexError::invalid_index_type("create pindex", std::string(type)));
  }
  return p;
}

bool kindex_insert(KIndexContainer& index, const Key32& key, uint32_t offset) {
  if (auto* map = std::get_if<0>(&index.index)) {
    insert(*map, key, offset);
    return true;
  }
  return std::visit(
      [&](auto& cmm) -> bool {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        auto* full = std::get_if<0>(&cmm.form);
        if (full == nullptr) return false;
        insert(*full, short_key<F>(key), encode_value<F>(offset));
        return true;
      },
      std::get<1>(index.index).map);
}

namespace {

// Removes the first list element equal to the encoded value, so a repeated offset loses one entry
// at a time. The key goes with its last value, and a removal leaves no empty list behind.
template <class F>
bool remove_value(MultiMap<F>& m, const typename F::Key& key, const typename F::Value& value) {
  auto it = m.lists.find(key);
  if (it == m.lists.end()) return false;
  auto& list = it->second;
  auto v = std::find(list.begin(), list.end(), value);
  if (v == list.end()) return false;
  list.erase(v);
  if (list.empty()) m.lists.erase(it);
  return true;
}

}  // namespace

bool kindex_remove(KIndexContainer& index, const Key32& key, uint32_t offset) {
  if (auto* map = std::get_if<0>(&index.index)) return remove_value(*map, key, offset);
  return std::visit(
      [&](auto& cmm) -> bool {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        auto* full = std::get_if<0>(&cmm.form);
        return full != nullptr && remove_value(*full, short_key<F>(key), encode_value<F>(offset));
      },
      std::get<1>(index.index).map);
}

std::vector<uint32_t> kindex_candidates(const KIndexContainer& index, const Key32& key, bool sorted) {
  std::vector<uint32_t> out;
  if (const auto* map = std::get_if<0>(&index.index)) {
    full_candidates(*map, key, out);
    return out;
  }
  std::visit(
      [&](const auto& cmm) {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        if (const auto* full = std::get_if<0>(&cmm.form)) {
          full_candidates(*full, key, out);
        } else {
          compact_candidates(std::get<1>(cmm.form), key, sorted, out);
        }
        (void)sizeof(F);
      },
      std::get<1>(index.index).map);
  return out;
}

bool kindex_is_sorted(const KIndexContainer& index) {
  const auto* formats = std::get_if<1>(&index.index);
  if (formats == nullptr) return true;
  return std::visit(
      [](const auto& cmm) -> bool {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        const auto* c = std::get_if<1>(&cmm.form);
        if (c == nullptr) return true;
        if (c->sorted) return *c->sorted;
        return std::is_sorted(c->entries.begin(), c->entries.end(), CompactEntry<F>::key_less);
      },
      formats->map);
}

namespace {
template <class F>
const CompactEntries<F>* compact_of(const CompactMultiMap<F>& cmm) {
  return std::get_if<1>(&cmm.form);
}
}  // namespace

// If a key's run starts at index 5 and stores offsets 300, 100, 200, then offset 200 has position
// 6, as one offset in the run is smaller. The whole run is read because its stored order is not
// fixed. Two entries with the same key and offset share one position.
std::optional<uint32_t> kindex_position(const KIndexContainer& index, const Key32& key, uint32_t offset, bool sorted) {
  const auto* formats = std::get_if<1>(&index.index);
  if (formats == nullptr) return std::nullopt;
  return std::visit(
      [&](const auto& cmm) -> std::optional<uint32_t> {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        const auto* c = compact_of(cmm);
        if (c == nullptr) return std::nullopt;
        const auto k = short_key<F>(key);
        if (!sorted) {
          for (size_t i = 0; i < c->entries.size(); ++i)
            if (c->entries[i].key == k && decode_value<F>(c->entries[i].value) == offset) return static_cast<uint32_t>(i);
          return std::nullopt;
        }
        CompactEntry<F> probe{k, {}};
        auto lo = std::lower_bound(c->entries.begin(), c->entries.end(), probe, CompactEntry<F>::key_less);
        uint32_t below = 0;
        bool found = false;
        for (auto it = lo; it != c->entries.end() && it->key == k; ++it) {
          const uint32_t v = decode_value<F>(it->value);
          below += v < offset ? 1 : 0;
          found = found || v == offset;
        }
        if (!found) return std::nullopt;
        return static_cast<uint32_t>(lo - c->entries.begin()) + below;
      },
      formats->map);
}

// Decodes the offsets in storage order, then sorts them run by run: the run 300, 100, 200 from
// index 5 becomes 100, 200, 300, and index 6 yields 200, matching kindex_position.
std::optional<std::vector<uint32_t>> kindex_offsets_by_position(const KIndexContainer& index, bool sorted) {
  const auto* formats = std::get_if<1>(&index.index);
  if (formats == nullptr) return std::nullopt;
  return std::visit(
      [&](const auto& cmm) -> std::optional<std::vector<uint32_t>> {
        using F = typename std::decay_t<decltype(cmm)>::Format;
        const auto* c = compact_of(cmm);
        if (c == nullptr) return std::nullopt;
        std::vector<uint32_t> out;
        out.reserve(c->entries.size());
        for (const auto& e : c->entries) out.push_back(decode_value<F>(e.value));
        if (!sorted) return out;
        // Within each run of equal keys, offsets in ascending order.
        size_t start = 0;
        // Goes one step past the last entry to close the final run; the size test comes first so
        // that entries[i] is not read there. An empty index skips the loop.
        for (size_t i = 1; i <= c->entries.size(); ++i) {
          if (i < c->entries.size() && c->entries[i].key == c->entries[start].key) continue;
          std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(i));
          start = i;
        }
        return out;
      },
      formats->map);
}

void pindex_insert(PIndex& index, const Key32& key) {
  if (auto* set = std::get_if<PIndexKeySet>(&index.index)) {
    set->keys.insert(key);
    return;
  }
  auto* f = std::get_if<QuotientFilter>(&index.index);
  // is_usable also bounds the shifts and table accesses of the slot helpers, so it must come
  // before them.
  if (f == nullptr || !f->is_usable()) return;  // answers "maybe" for every key
  const QfSlot s = qf_slot(*f, key);
  const uint64_t slots = 1ULL << f->quotient_bits;
  for (uint64_t i = 0; i < slots; ++i) {
    const uint64_t slot = (s.home + i) & f->quotient_mask;
    const uint64_t v = qf_get(*f, slot);
    // Another key with the same tag on this path also ends here, so len grows with stored tags,
    // not with inserted keys.
    if (v == s.tag) return;
    if (v == 0) {
      qf_set(*f, slot, s.tag);
      ++f->len;
      return;
    }
  }
}

bool pindex_may_contain(const PIndex& index, const Key32& key) {
  if (const auto* set = std::get_if<PIndexKeySet>(&index.index)) return set->keys.contains(key);
  const auto* f = std::get_if<QuotientFilter>(&index.index);
  if (f == nullptr || !f->is_usable()) return true;
  const QfSlot s = qf_slot(*f, key);
  const uint64_t slots = 1ULL << f->quotient_bits;
  for (uint64_t i = 0; i < slots; ++i) {
    const uint64_t v = qf_get(*f, (s.home + i) & f->quotient_mask);
    if (v == s.tag) return true;
    // Insert fills the first empty slot of this same path and nothing here empties a slot, so
    // reaching one proves the tag was not stored. Zeroing a slot to remove a key would break this
    // for tags placed beyond it.
    if (v == 0) return false;
  }
  // No empty slot was met, so a key that pindex_insert could not place in a full filter still gets
  // "maybe".
  return true;
}

}  // namespace rerid::db::index_kinds
