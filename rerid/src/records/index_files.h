// The payloads of the "p_index" and "k_index" files: versioned data of version 1 around the CBOR
// body of a PIndex or a KIndexContainer. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "primitives/index_errors.h"
#include "primitives/result.h"
#include "records/kindex.h"
#include "records/pindex.h"

namespace rerid::db::pindex {

// PIndex::serialize_cbor: the whole "p_index" payload.
Result<std::vector<uint8_t>, PIndexError> serialize_cbor(const PIndex& index);
// PIndex::deserialize: header, version 1, then exactly one PIndex in the declared body; bytes
// after the body are ignored.
Result<PIndex, PIndexError> deserialize(std::span<const uint8_t> data);

}  // namespace rerid::db::pindex

namespace rerid::db::kindex {

// KIndexContainer::serialize_versioned / deserialize_versioned: the "k_index" payload.
Result<std::vector<uint8_t>, KIndexError> serialize_versioned(const KIndexContainer& index);
Result<KIndexContainer, KIndexError> deserialize_versioned(std::span<const uint8_t> data);

}  // namespace rerid::db::kindex
