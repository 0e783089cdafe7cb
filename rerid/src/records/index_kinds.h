// The index kinds a new chunk or superchunk gets, and the key operations on them that the block
// layer uses. Pure functions over index values owned by the caller; no locks.
//
// Key index (`kindex_type`): "cmm10" (default) = CompactMultiMapIndex, Lossy10x4 (the first 10 key
// bytes, a 4-byte little-endian value); "cmm" = CompactMultiMapIndex, Lossless; "map" = Map
// (Lossless). A value is the byte offset of the block's record in the chunk's data file; the record
// starts with the whole key, so a lossy match is confirmed against it before a block counts as
// present. Other texts fail with InvalidIndexType.
//
// Presence index (`pindex_type`): "q" (default) = QuotientFilter; "set" = Set. The filter's slot
// for a key comes from SipHash-2-4 under the filter's stored hash_builder keys (k0, k1) over the 32
// key bytes: the low quotient_bits bits choose the home slot, the next remainder_bits bits are
// stored in the slot with bit remainder_bits as the occupied mark; collisions probe linearly.
// A full or unusable filter answers "maybe", so the key index decides. A chunk's presence index
// receives its keys; a superchunk's own presence index is made with the configured kind at the
// smallest size and receives none (lookups consult the chunks' indexes).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "primitives/index_errors.h"
#include "primitives/result.h"
#include "records/kindex.h"
#include "records/pindex.h"
#include "records/records.h"

namespace rerid::db::index_kinds {

Result<KIndexContainer, kindex::KIndexError> new_kindex(const ChunkConfig& config);
// `expected_keys` sizes a filter (at most 75 % of its slots are used); `fpp` sets the remainder bits.
Result<PIndex, pindex::PIndexError> new_pindex(std::string_view type, double fpp, uint64_t expected_keys);

// Adds `key` -> `offset` to a Full or Map key index (a Compact one is sealed and refuses: false).
bool kindex_insert(KIndexContainer& index, const Key32& key, uint32_t offset);
// Takes one `key` -> `offset` entry out of a Full or Map key index (an append that is undone);
// false when there is none or the index is Compact.
bool kindex_remove(KIndexContainer& index, const Key32& key, uint32_t offset);
// Record offsets whose stored (possibly shortened) key matches. Entries known sorted (`sorted`) are
// binary-searched; other Compact entries are scanned.
std::vector<uint32_t> kindex_candidates(const KIndexContainer& index, const Key32& key, bool sorted);
// Whether a Compact key index's entries are in key order (Full forms answer true).
bool kindex_is_sorted(const KIndexContainer& index);

// The place of the record (`key`, `offset`) in a Compact key index, the same for every load of a
// sealed chunk's index: in key-ordered entries, the start of the key's run plus the rank of the
// offset among the run's offsets (ties among equal keys follow no fixed order); in entries kept in
// file order, the entry's index. None for Full forms (Map kind, unsealed chunks) or no such entry.
std::optional<uint32_t> kindex_position(const KIndexContainer& index, const Key32& key, uint32_t offset, bool sorted);
// The record offsets of a Compact key index by position (the inverse of kindex_position); none for
// Full forms.
std::optional<std::vector<uint32_t>> kindex_offsets_by_position(const KIndexContainer& index, bool sorted);

void pindex_insert(PIndex& index, const Key32& key);
// False only when the key is certainly absent.
bool pindex_may_contain(const PIndex& index, const Key32& key);

}  // namespace rerid::db::index_kinds
