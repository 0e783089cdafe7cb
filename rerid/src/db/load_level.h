// LoadLevel: how much of a superchunk or chunk is held in memory, ordered by value.
#pragma once

#include <cstdint>

namespace rerid::db {

enum class LoadLevel : uint8_t { Closed = 0, Open = 1, Index = 2, Full = 3 };

constexpr const char* load_level_name(LoadLevel l) {
  switch (l) {
    case LoadLevel::Closed: return "Closed";
    case LoadLevel::Open: return "Open";
    case LoadLevel::Index: return "Index";
    case LoadLevel::Full: return "Full";
  }
  return "Closed";
}

}  // namespace rerid::db
