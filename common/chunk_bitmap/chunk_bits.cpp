#include "common/chunk_bitmap/chunk_bits.h"

#include <roaring/roaring.h>

#include <iterator>
#include <new>
#include <stdexcept>

#include "common/chunk_bitmap/little_endian.h"

namespace {

constexpr std::uint64_t kBucketSpan = std::uint64_t{1} << 32;

std::uint32_t High(std::uint64_t index) { return static_cast<std::uint32_t>(index >> 32); }
std::uint32_t Low(std::uint64_t index) { return static_cast<std::uint32_t>(index); }

// Indices of `bucket` in [lo, hi), hi up to 2^32.
std::uint64_t CountIn(const Roaring& bucket, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return 0;
  std::uint64_t upTo = bucket.rank(static_cast<std::uint32_t>(hi - 1));
  return lo == 0 ? upTo : upTo - bucket.rank(static_cast<std::uint32_t>(lo - 1));
}

// The library's reader checks that the bytes are there, not what they say: an array or run container
// out of order, runs that overlap or pass 65,535, or a bitset whose stated count is not its bits
// give a map whose iteration, count and membership disagree. A map read from a file must be one the
// library could have written.
bool IsWellFormed(const roaring_bitmap_t& map) {
  const roaring_array_t& all = map.high_low_container;
  for (std::int32_t i = 0; i < all.size; ++i) {
    if (i > 0 && all.keys[i] <= all.keys[i - 1]) return false;
    const void* container = all.containers[i];
    switch (all.typecodes[i]) {
      case ARRAY_CONTAINER_TYPE_CODE: {
        const auto& array = *static_cast<const array_container_t*>(container);
        if (array.cardinality <= 0) return false;
        for (std::int32_t k = 1; k < array.cardinality; ++k)
          if (array.array[k] <= array.array[k - 1]) return false;
        break;
      }
      case RUN_CONTAINER_TYPE_CODE: {
        const auto& run = *static_cast<const run_container_t*>(container);
        if (run.n_runs <= 0) return false;
        std::int64_t end = -1;  // the last value of the run before
        for (std::int32_t k = 0; k < run.n_runs; ++k) {
          const std::int64_t start = run.runs[k].value;
          const std::int64_t last = start + run.runs[k].length;
          if (start <= end || last > 0xFFFF) return false;
          end = last;
        }
        break;
      }
      case BITSET_CONTAINER_TYPE_CODE: {
        const auto& bitset = *static_cast<const bitset_container_t*>(container);
        std::int64_t count = 0;
        for (std::size_t w = 0; w < 1024; ++w) count += __builtin_popcountll(bitset.array[w]);
        if (count == 0 || count != bitset.cardinality) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

void ChunkBits::DropIfEmpty(std::map<std::uint32_t, Roaring>::iterator bucket) {
  if (bucket->second.isEmpty()) buckets_.erase(bucket);
}

void ChunkBits::Add(std::uint64_t index) { buckets_[High(index)].add(Low(index)); }

void ChunkBits::Remove(std::uint64_t index) {
  auto bucket = buckets_.find(High(index));
  if (bucket == buckets_.end()) return;
  bucket->second.remove(Low(index));
  DropIfEmpty(bucket);
}

bool ChunkBits::Contains(std::uint64_t index) const {
  auto bucket = buckets_.find(High(index));
  return bucket != buckets_.end() && bucket->second.contains(Low(index));
}

std::uint64_t ChunkBits::Cardinality() const {
  std::uint64_t total = 0;
  for (const auto& [high, bucket] : buckets_) total += bucket.cardinality();
  return total;
}

std::uint64_t ChunkBits::Maximum() const {
  if (buckets_.empty()) return 0;
  const auto& [high, bucket] = *buckets_.rbegin();
  return (static_cast<std::uint64_t>(high) << 32) | bucket.maximum();
}

std::uint64_t ChunkBits::Minimum() const {
  if (buckets_.empty()) return 0;
  const auto& [high, bucket] = *buckets_.begin();
  return (static_cast<std::uint64_t>(high) << 32) | bucket.minimum();
}

std::uint64_t ChunkBits::CountInRange(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return 0;
  const std::uint64_t last = end - 1;
  std::uint64_t total = 0;
  for (auto it = buckets_.lower_bound(High(start)); it != buckets_.end() && it->first <= High(last); ++it) {
    std::uint64_t lo = it->first == High(start) ? Low(start) : 0;
    std::uint64_t hi = it->first == High(last) ? std::uint64_t{Low(last)} + 1 : kBucketSpan;
    total += CountIn(it->second, lo, hi);
  }
  return total;
}

void ChunkBits::Flip(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  const std::uint64_t last = end - 1;
  for (std::uint64_t high = High(start); high <= High(last); ++high) {
    std::uint64_t lo = high == High(start) ? Low(start) : 0;
    std::uint64_t hi = high == High(last) ? std::uint64_t{Low(last)} + 1 : kBucketSpan;
    Roaring range;
    range.addRange(lo, hi);
    auto [bucket, added] = buckets_.try_emplace(static_cast<std::uint32_t>(high), std::move(range));
    if (added) continue;
    // Into a new bucket: CRoaring drops the containers an in-place inversion empties one by one,
    // which takes quadratic time on a full bucket.
    bucket->second = bucket->second ^ range;
    DropIfEmpty(bucket);
  }
}

void ChunkBits::RemoveRange(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  const std::uint64_t last = end - 1;
  for (auto it = buckets_.lower_bound(High(start)); it != buckets_.end() && it->first <= High(last);) {
    const std::uint64_t lo = it->first == High(start) ? Low(start) : 0;
    const std::uint64_t hi = it->first == High(last) ? std::uint64_t{Low(last)} + 1 : kBucketSpan;
    if (lo == 0 && hi == kBucketSpan) {
      it = buckets_.erase(it);
      continue;
    }
    Roaring range;
    range.addRange(lo, hi);
    it->second -= range;
    const auto next = std::next(it);
    DropIfEmpty(it);
    it = next;
  }
}

ChunkBits& ChunkBits::operator|=(const ChunkBits& other) {
  for (const auto& [high, bucket] : other.buckets_) {
    auto [mine, added] = buckets_.try_emplace(high, bucket);
    if (!added) mine->second |= bucket;
  }
  return *this;
}

ChunkBits& ChunkBits::operator&=(const ChunkBits& other) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    auto theirs = other.buckets_.find(it->first);
    if (theirs == other.buckets_.end()) {
      it = buckets_.erase(it);
      continue;
    }
    it->second &= theirs->second;
    it = it->second.isEmpty() ? buckets_.erase(it) : std::next(it);
  }
  return *this;
}

ChunkBits& ChunkBits::operator-=(const ChunkBits& other) {
  for (const auto& [high, bucket] : other.buckets_) {
    auto mine = buckets_.find(high);
    if (mine == buckets_.end()) continue;
    mine->second -= bucket;
    DropIfEmpty(mine);
  }
  return *this;
}

bool ChunkBits::operator==(const ChunkBits& other) const { return buckets_ == other.buckets_; }

std::size_t ChunkBits::SerializedSize() const {
  std::size_t total = sizeof(std::uint64_t);
  for (const auto& [high, bucket] : buckets_) total += sizeof(std::uint32_t) + bucket.getSizeInBytes(true);
  return total;
}

std::size_t ChunkBits::Serialize(char* out) const {
  char* at = out;
  chunk_bitmap_le::Put(at, buckets_.size(), 8);
  at += 8;
  for (const auto& [high, bucket] : buckets_) {
    chunk_bitmap_le::Put(at, high, 4);
    at += 4;
    at += bucket.write(at, true);
  }
  return static_cast<std::size_t>(at - out);
}

std::optional<ChunkBits> ChunkBits::Deserialize(const char* data, std::size_t size) {
  if (size < 8) return std::nullopt;
  const std::uint64_t count = chunk_bitmap_le::Get(data, 8);
  std::size_t at = 8;
  ChunkBits result;
  try {
    // Every bucket takes at least 12 bytes, so a huge count runs out of bytes long before memory.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (size - at < 4) return std::nullopt;
      const auto high = static_cast<std::uint32_t>(chunk_bitmap_le::Get(data + at, 4));
      at += 4;
      // Advance by what the reader consumed: the size the bucket would take when written again
      // differs from it for some inputs (the library's own 64-bit reader relies on that one).
      const std::size_t used = roaring_bitmap_portable_deserialize_size(data + at, size - at);
      if (used == 0) return std::nullopt;
      roaring_bitmap_t* read = roaring_bitmap_portable_deserialize_safe(data + at, size - at);
      if (read == nullptr) return std::nullopt;
      Roaring bucket(read);
      if (!IsWellFormed(bucket.roaring)) return std::nullopt;
      at += used;
      if (bucket.isEmpty()) continue;  // a writer that kept an empty bucket
      auto [mine, added] = result.buckets_.try_emplace(high, std::move(bucket));
      if (!added) mine->second |= bucket;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::runtime_error&) {  // the library's allocation failures
    return std::nullopt;
  }
  return result;
}
