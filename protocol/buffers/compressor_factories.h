// The compressors the data channel can offer the appliance, in the order it prefers them, with their
// level bounds: a configured level of 0 means the entry's default, one above its maximum is cut to
// the maximum. A constant table; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "protocol/buffers/compressor.h"

struct CompressorFactoryEntry {
  std::string_view name;  // as the appliance's getCompressionMethods names it
  std::int32_t defaultLevel;
  std::int32_t maxLevel;
  // Makes the compressor at a level.
  std::unique_ptr<Compressor::ICompressor> (*factory)(std::int32_t level);
};

inline constexpr std::array<CompressorFactoryEntry, 2> CompressorFactories{{
    {"zstd", 3, 20, &Compressor::MakeZstdCompressor},
    {"zlib", 3, 9, &Compressor::MakeZlibCompressor},
}};

// The table's entry of that name (exact, case-sensitive); null when there is none.
inline const CompressorFactoryEntry* FindCompressorFactory(std::string_view name) {
  for (const CompressorFactoryEntry& entry : CompressorFactories)
    if (entry.name == name) return &entry;
  return nullptr;
}
