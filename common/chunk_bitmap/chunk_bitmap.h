// CChunkBitmap: a set of block or cluster numbers in [0, size) on a compressed 64-bit bitmap.
// Owned by one holder; not copyable; not safe for concurrent changes (callers lock).
#pragma once

#include <cstdint>
#include <string>

#include <roaring/roaring64map.hh>

class CChunkBitmap {
 public:
  // size = byteCount x 8; with setAll every index is set. A negative count throws.
  CChunkBitmap(std::int64_t byteCount, bool setAll);
  CChunkBitmap(const CChunkBitmap&) = delete;
  CChunkBitmap& operator=(const CChunkBitmap&) = delete;

  std::int64_t GetSize() const { return size_; }
  bool Get(std::int64_t index) const;
  void BitmapSet(std::int64_t index);
  void BitmapClear(std::int64_t index);
  std::int64_t Count() const;

  // A five-line picture (CR LF ended) drawn with the ten characters of `set`: corners and edges, then
  // the empty, dense, medium and light cells. 234 cells each cover size / 234 indices.
  std::string RenderSummary(const char* set) const;

 private:
  std::int64_t size_ = 0;
  Roaring64Map bits_;
};
