// Operations on the in-memory key index (types in kindex.h): inserting into a Full map and the
// conversions between the Full and Compact forms. No locks: the owning chunk gives one thread at a
// time exclusive access, and nothing may read a map while it is converted.
#pragma once

#include <algorithm>
#include <optional>
#include <variant>

#include "records/kindex.h"

namespace rerid::db {

// The lookup step of insert: an occupied slot (the stored key and its list) or a vacant one
// (the key and its hash, with room reserved for one more key).
template <class F>
struct MultiMapEntry {
  typename MultiMap<F>::Map::iterator slot;  // valid when occupied
  typename F::Key key;
  size_t hash = 0;
  bool occupied = false;
};

template <class F>
MultiMapEntry<F> entry(MultiMap<F>& m, const typename F::Key& key) {
  MultiMapEntry<F> e;
  e.key = key;
  e.hash = m.lists.hash_function()(key);
  e.slot = m.lists.find(key);
  e.occupied = e.slot != m.lists.end();
  if (!e.occupied) {
    m.lists.reserve(m.lists.size() + 1);
    e.slot = m.lists.end();
  }
  return e;
}

// Appends `value` to the key's list, or adds the key with a one-value list. Repeated values are
// kept.
template <class F>
void insert(MultiMap<F>& m, const typename F::Key& key, const typename F::Value& value) {
  auto e = entry(m, key);
  if (e.occupied) {
    e.slot->second.push_back(value);
  } else {
    typename MultiMap<F>::List list;
    list.reserve(1);
    list.push_back(value);
    m.lists.emplace(key, std::move(list));
  }
}

// To the Compact form: one entry per value (empty lists vanish), sorted by key bytes only, storage
// trimmed. A map already Compact only has its storage trimmed; it is never re-sorted.
template <class F>
void to_compact(CompactMultiMap<F>& m) {
  if (auto* compact = std::get_if<CompactEntries<F>>(&m.form)) {
    compact->entries.shrink_to_fit();
    return;
  }
  auto& full = std::get<MultiMap<F>>(m.form);
  CompactEntries<F> out;
  out.entries.reserve(full.lists.size());
  for (const auto& [key, list] : full.lists)
    for (const auto& value : list) out.entries.push_back({key, value});
  std::sort(out.entries.begin(), out.entries.end(), CompactEntry<F>::key_less);
  out.entries.shrink_to_fit();
  out.sorted = true;
  m.form = std::move(out);
}

// To the Full form: entries inserted in vector order, so a key's values keep their entry order.
template <class F>
void to_full(CompactMultiMap<F>& m) {
  auto* compact = std::get_if<CompactEntries<F>>(&m.form);
  if (compact == nullptr) return;
  MultiMap<F> full;
  full.lists.reserve(compact->entries.size());
  for (const auto& en : compact->entries) insert(full, en.key, en.value);
  m.form = std::move(full);
}

inline void to_compact(KIndexKeyFormat& f) {
  std::visit([](auto& map) { to_compact(map); }, f.map);
}

inline void to_full(KIndexKeyFormat& f) {
  std::visit([](auto& map) { to_full(map); }, f.map);
}

}  // namespace rerid::db
