// ChunkBits: a set of 64-bit indices held the way CRoaring's 64-bit map holds it: one 32-bit CRoaring
// bitmap (a bucket) per value of the upper 32 bits. Ours rather than the library's 64-bit map so that a
// range inversion works bucket by bucket up to 2^32, no empty bucket is ever kept (an empty set
// serialises to 8 bytes), and reading a serialisation never leaves its buffer. Its serialisation is
// CRoaring's portable 64-bit map format, readable by every CRoaring reader.
// A value (copyable, movable); not safe for concurrent changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include <roaring/roaring.hh>

class ChunkBits {
 public:
  void Add(std::uint64_t index);
  void Remove(std::uint64_t index);
  bool Contains(std::uint64_t index) const;
  void Clear() { buckets_.clear(); }

  bool IsEmpty() const { return buckets_.empty(); }
  std::uint64_t Cardinality() const;
  // The largest index held; 0 for an empty set.
  std::uint64_t Maximum() const;
  // The smallest index held; 0 for an empty set.
  std::uint64_t Minimum() const;
  // Number of indices held in [start, end).
  std::uint64_t CountInRange(std::uint64_t start, std::uint64_t end) const;

  // Inverts every index of [start, end): held ones go, missing ones come. On an empty set this is a
  // plain range insertion. An empty or reversed range changes nothing.
  void Flip(std::uint64_t start, std::uint64_t end);
  // Removes every index of [start, end). Works only on the buckets held, so a range of any width
  // takes no more memory than the set. An empty or reversed range changes nothing.
  void RemoveRange(std::uint64_t start, std::uint64_t end);

  ChunkBits& operator|=(const ChunkBits& other);
  ChunkBits& operator&=(const ChunkBits& other);
  ChunkBits& operator-=(const ChunkBits& other);
  bool operator==(const ChunkBits& other) const;

  // Calls f(index) for every index held, ascending.
  template <class F>
  void ForEach(F f) const {
    for (const auto& [high, bucket] : buckets_)
      for (std::uint32_t low : bucket) f((static_cast<std::uint64_t>(high) << 32) | low);
  }

  // Bytes of the portable serialisation.
  std::size_t SerializedSize() const;
  // Writes the portable serialisation into `out`, which holds at least SerializedSize() bytes;
  // returns the bytes written.
  std::size_t Serialize(char* out) const;
  // Reads a portable serialisation from exactly the `size` bytes at `data` (bytes after its end are
  // ignored); empty when the bytes are not one (containers out of order, overlapping runs, a count
  // that is not the bits), run out, or memory runs out. Never reads past
  // `data + size` and never prints.
  static std::optional<ChunkBits> Deserialize(const char* data, std::size_t size);

 private:
  void DropIfEmpty(std::map<std::uint32_t, Roaring>::iterator bucket);

  std::map<std::uint32_t, Roaring> buckets_;  // never holds an empty bucket
};
