// The chunk store's records as the store reads them back from its files: the store's DBMetaData, a
// superchunk's SuperChunkMetaData and a chunk's ChunkMetaData, and the body of a "p_index" payload
// (PIndex); each through from_cbor_slice, the whole buffer one record, and the first input byte
// chooses. Checked: a record read encodes, its encoding
// reads back, and encoding that again gives the same bytes (the store's own form is canonical);
// nothing throws.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "fuzz/store_records/store_encoders.h"
#include "records/pindex.h"
#include "records/records.h"

namespace {

template <class Record>
void Check(std::span<const std::uint8_t> bytes) {
  auto read = Record::from_cbor_slice(bytes);
  if (!read.ok()) return;
  auto encoded = fuzz::Encode(read.value());
  FUZZ_CHECK(encoded.ok(), "a record read does not encode");
  auto again = Record::from_cbor_slice(encoded.value());
  FUZZ_CHECK(again.ok(), "the store's own encoding of a record does not read back");
  auto reencoded = fuzz::Encode(again.value());
  FUZZ_CHECK(reencoded.ok() && reencoded.value() == encoded.value(), "the store's own encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 3:
      Check<rerid::db::PIndex>(bytes);
      break;
    case 0:
      Check<rerid::db::DBMetaData>(bytes);
      break;
    case 1:
      Check<rerid::db::SuperChunkMetaData>(bytes);
      break;
    default:
      Check<rerid::db::ChunkMetaData>(bytes);
      break;
  }
  return 0;
}
