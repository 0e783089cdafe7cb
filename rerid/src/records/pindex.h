// PIndex: the presence index of a chunk or superchunk, as the CBOR item that forms the body
// of its "p_index" payload. Owns its filter or key set; used by one thread at a time. The
// payload framing (version header) and the file live with the presence-index file code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "primitives/key_hash.h"
#include "records/filters.h"

namespace rerid::db {

using Key32 = std::array<uint8_t, 32>;

namespace array32 {
// One 32-byte key: 0x98 0x20 and one unsigned integer per byte.
inline EncodeStatus serialize_cbor(const Key32& key, CborEncoder& e) {
  e.byte_array(key);
  return e.status();
}
}  // namespace array32

// The "Set" content: 32-byte keys in a hash set with fresh random hashing keys (never stored),
// so iteration order, and the written order, differ between runs.
struct PIndexKeySet {
  std::unordered_set<Key32, KeyBytesHash> keys;

  // Compares by lookup: two sets hash with different keys, so their layouts differ.
  bool operator==(const PIndexKeySet& o) const {
    if (keys.size() != o.keys.size()) return false;
    for (const Key32& k : keys)
      if (!o.keys.contains(k)) return false;
    return true;
  }
  // Reads the array of keys; a repeated key leaves the set unchanged.
  static Result<PIndexKeySet, CborError> visit_cbor_seq(CborDecoder& d);
  static EncodeStatus serialize_cbor(const PIndexKeySet& s, CborEncoder& e);
};

// Variant index order: 0 BloomFilterIndex, 1 PartitionedBloomFilterIndex,
// 2 QuotientFilterIndex, 3 Set.
struct PIndex {
  static constexpr std::string_view variant_names[] = {"BloomFilterIndex", "PartitionedBloomFilterIndex",
                                                       "QuotientFilterIndex", "Set"};
  std::variant<BloomFilter, PartitionedBloomFilter, QuotientFilter, PIndexKeySet> index;

  bool operator==(const PIndex&) const = default;

  // One PIndex in the one-entry map form or the array form [variant, content].
  static Result<PIndex, CborError> parse_value_cbor(CborDecoder& d);
  // A whole body: exactly one PIndex, no byte after it.
  static Result<PIndex, CborError> from_cbor_slice(std::span<const uint8_t> body);
  // Appends the item: 0xA1, the variant name, then the content.
  static EncodeStatus serialize_cbor_item(const PIndex& p, CborEncoder& e);
};

}  // namespace rerid::db
