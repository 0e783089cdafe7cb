// CChunkBitmap: a set of block or cluster numbers in [0, size) on a compressed 64-bit bitmap, saved
// and loaded as a ChunkBitmap file (the agent reads the files Zirovad writes). Owned by one holder;
// not copyable; not safe for concurrent use (callers lock).
//
// ChunkBitmap file, little-endian: u32 magic 0x00B175A3, u32 tag 0x0EF50001, u64 version 1, i64 size
// in bits (not negative), then the set indices as CRoaring's portable 64-bit map serialisation. No
// checksum, no trailer; an empty bitmap is a 32-byte file.
//
// Throws: "plain text" failures throw a const char*, which a catch of std::exception does not catch;
// the others throw std::out_of_range.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/chunk_bitmap/chunk_bits.h"

class CChunkBitmap {
 public:
  // size = byteCount x 8; with setAll every index is set. A negative count throws plain text.
  CChunkBitmap(std::int64_t byteCount, bool setAll);
  CChunkBitmap(const CChunkBitmap&) = delete;
  CChunkBitmap& operator=(const CChunkBitmap&) = delete;
  ~CChunkBitmap();

  std::int64_t GetSize() const { return size_; }

  // Bound-checked single indices: Get throws plain text, BitmapSet and BitmapClear std::out_of_range.
  bool Get(std::int64_t index) const;
  void BitmapSet(std::int64_t index);
  void BitmapClear(std::int64_t index);
  // Returns when start <= end <= size for the half-open range [start, end); throws otherwise.
  void CheckRanges(std::int64_t start, std::int64_t end) const;

  // Checked: CheckRanges(start, start + count), then sets [start, start + count).
  void SetRange(std::int64_t start, std::uint32_t count);
  // Unchecked: sets [start, end); start <= end <= size is the caller's duty (a negative start counts
  // from 0). An empty or reversed range changes nothing. Above 5 indices the range goes in at once.
  void SetRange(std::int64_t start, std::int64_t end);
  // Unchecked, as SetRange; above 16 indices the range goes at once.
  void ClearRange(std::int64_t start, std::int64_t end);
  // Inverts every index of [0, size).
  void FlipAll();
  std::int64_t Count() const;
  // The lowest set index, or -1 when none is set.
  std::int64_t FindFirstSet() const { return bits_.IsEmpty() ? -1 : static_cast<std::int64_t>(bits_.Minimum()); }
  // Calls f(index) for every set index, ascending; f must not change this bitmap.
  template <class F>
  void ForEachSet(F f) const {
    bits_.ForEach([&](std::uint64_t index) { f(static_cast<std::int64_t>(index)); });
  }
  // The set indices in [start, end) clipped to [0, size); 0 for an empty or reversed range.
  std::int64_t CountRange(std::int64_t start, std::int64_t end) const;

  // Combine with another bitmap's indices; the size stays (the caller keeps the indices inside it).
  void Or(const CChunkBitmap& other) { bits_ |= other.bits_; }
  void And(const CChunkBitmap& other) { bits_ &= other.bits_; }
  void AndNot(const CChunkBitmap& other) { bits_ -= other.bits_; }
  void Or(const ChunkBits& other) { bits_ |= other; }
  void AndNot(const ChunkBits& other) { bits_ -= other; }

  // Applies a memory bitmap (bit k of byte j is index first + 8j + k): mode 1 sets every index whose
  // bit is 1, mode 2 clears every index whose bit is 0; whole 64-bit words of one value are skipped
  // or applied at once. Indices are not checked against the size. Returns first + 8 x count. Any
  // other mode throws plain text.
  std::int64_t InitFromMemory(const unsigned char* bytes, std::uint32_t count, std::int64_t first, int mode);
  // InitFromMemory in mode 1: the name Zirovad's code uses.
  std::int64_t SetFromBuffer(const unsigned char* bytes, std::uint32_t count, std::int64_t first) {
    return InitFromMemory(bytes, count, first, 1);
  }

  // Calls f(start, end) for every maximal run [start, end) of set indices, ascending; the work grows
  // with the set indices, not with the size.
  template <class F>
  void ForEachSetRun(F f) const {
    std::int64_t start = -1, end = -1;
    bits_.ForEach([&](std::uint64_t index) {
      const auto i = static_cast<std::int64_t>(index);
      if (i == end) {
        ++end;
        return;
      }
      if (start >= 0) f(start, end);
      start = i;
      end = i + 1;
    });
    if (start >= 0) f(start, end);
  }

  // A five-line picture (CR LF ended) drawn with the ten characters of `set`: corners and edges, then
  // the empty, dense, medium and light cells. 234 cells each cover size / 234 indices.
  std::string RenderSummary(const char* set) const;

  // The bytes of the ChunkBitmap file; none when the memory for them cannot be had.
  std::optional<std::string> FileBytes() const;
  // Writes the ChunkBitmap file in place (no temporary file: a failed save can leave a partial file,
  // which Load refuses). True when the whole file was written. Never logs.
  bool Save(const std::wstring& path) const;
  // Reads a ChunkBitmap file. False, leaving an empty bitmap of size 0, when it cannot be read or is
  // not a whole valid file, including one that holds an index at or past its size. Never logs.
  bool Load(const std::wstring& path);

 private:
  std::int64_t size_ = 0;
  ChunkBits bits_;
};

// A new bitmap of byteCount x 8 bits on the heap, all set when setAll is given.
std::unique_ptr<CChunkBitmap> MakeChunkBitmap(std::int64_t byteCount, bool setAll);
