#include "common/chunk_bitmap/chunk_bitmap.h"

#include <stdexcept>

namespace {
constexpr int kCells = 234;
constexpr int kCellsPerRow = 78;
}  // namespace

CChunkBitmap::CChunkBitmap(std::int64_t byteCount, bool setAll) {
  if (byteCount < 0) throw "ChunkBitmap::Attempting to construct a bitmap of negative size";
  size_ = byteCount * 8;
  if (setAll && size_ > 0) bits_.flip(0, static_cast<std::uint64_t>(size_));
}

bool CChunkBitmap::Get(std::int64_t index) const {
  if (index < 0 || index >= size_) throw "ChunkBitmap::Get out of bounds";
  return bits_.contains(static_cast<std::uint64_t>(index));
}

void CChunkBitmap::BitmapSet(std::int64_t index) {
  if (index < 0 || index >= size_) throw std::out_of_range("CChunkBitmap::BitmapSet: out of bounds");
  bits_.add(static_cast<std::uint64_t>(index));
}

void CChunkBitmap::BitmapClear(std::int64_t index) {
  if (index < 0 || index >= size_) throw std::out_of_range("CChunkBitmap::BitmapClear: out of bounds");
  bits_.remove(static_cast<std::uint64_t>(index));
}

std::int64_t CChunkBitmap::Count() const { return static_cast<std::int64_t>(bits_.cardinality()); }

std::string CChunkBitmap::RenderSummary(const char* set) const {
  const std::uint64_t group = static_cast<std::uint64_t>(size_) / kCells;
  const std::uint64_t third = group / 3;
  std::string out;
  out.reserve(5 * (kCellsPerRow + 4));
  auto edge = [&](char left, char right) {
    out.push_back(left);
    out.append(kCellsPerRow, set[1]);
    out.push_back(right);
    out += "\r\n";
  };
  edge(set[0], set[2]);
  for (int row = 0; row < kCells / kCellsPerRow; ++row) {
    out.push_back(set[3]);
    for (int col = 0; col < kCellsPerRow; ++col) {
      std::uint64_t first = static_cast<std::uint64_t>(row * kCellsPerRow + col) * group;
      // rank(x) counts set indices <= x.
      std::uint64_t n = group == 0 ? 0
                                   : bits_.rank(first + group - 1) - (first == 0 ? 0 : bits_.rank(first - 1));
      char cell = n == 0 ? set[6] : n <= third ? set[9] : n <= 2 * third ? set[8] : set[7];
      out.push_back(cell);
    }
    out.push_back(set[3]);
    out += "\r\n";
  }
  edge(set[4], set[5]);
  return out;
}
