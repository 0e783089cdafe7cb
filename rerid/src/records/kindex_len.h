// Counting what a key index holds, for a chunk's remaining capacity. Pure functions over the
// in-memory key index; the caller gives exclusive access.
#pragma once

#include <cstddef>
#include <variant>

#include "records/kindex.h"

namespace rerid::db {

// The (key, value) pairs of one format's map: the sum of the list lengths (Full) or the entry count
// (Compact).
inline size_t len(const KIndexKeyFormat& f) {
  return std::visit(
      [](const auto& m) -> size_t {
        if (const auto* full = std::get_if<0>(&m.form)) {
          size_t n = 0;
          for (const auto& [key, list] : full->lists) n += list.size();
          return n;
        }
        return std::get<1>(m.form).entries.size();
      },
      f.map);
}

// The entries a chunk's capacity counts: the keys of a `Map`, the pairs of a `CompactMultiMapIndex`.
inline size_t capacity_entries(const KIndexContainer& c) {
  if (const auto* map = std::get_if<0>(&c.index)) return map->lists.size();
  return len(std::get<1>(c.index));
}

}  // namespace rerid::db
