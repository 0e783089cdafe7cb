// The store's own encoder of each record the chunk store record target reads, under one name: to_cbor
// for the metadata records, the item encoder for the p_index body. Functions only.
#pragma once

#include "records/pindex.h"
#include "records/records.h"

namespace fuzz {

template <class Record>
rerid::Result<rerid::db::Bytes, rerid::db::CborEncodeError> Encode(const Record& record) {
  return Record::to_cbor(record);
}
inline rerid::Result<rerid::db::Bytes, rerid::db::CborEncodeError> Encode(const rerid::db::PIndex& index) {
  return rerid::db::encode_to_bytes([&](rerid::db::CborEncoder& e) { return rerid::db::PIndex::serialize_cbor_item(index, e); });
}

}  // namespace fuzz
