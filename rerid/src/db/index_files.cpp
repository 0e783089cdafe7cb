/*
 * Turns presence and key indexes into file bytes and back, in two layers: the index is encoded as
 * CBOR, and that body is then wrapped in a frame carrying a version number. Reading peels the
 * layers in reverse and stops at the first that fails, and each layer has its own error, so a
 * damaged frame, an unknown version and an undecodable body can be told apart. The functions keep
 * no state and touch no files.
 */
#include "db/index_files.h"

#include "db/cbor.h"
#include "db/kindex_cbor.h"
#include "util/versioned_data.h"

namespace rerid::db {
namespace {

// Shared by both index kinds, for writing and reading. The readers accept this value alone, so
// raising it makes them refuse files already written, of both kinds.
constexpr uint16_t kIndexVersion = 1;
constexpr const char kSerializeReason[] = "failed to serialize data structure";
constexpr const char kDeserializeReason[] = "failed to deserialize data structure";

}  // namespace

namespace pindex {

Result<std::vector<uint8_t>, PIndexError> serialize_cbor(const PIndex& index) {
  std::vector<uint8_t> body;
  {
    CborEncoder encoder;
    auto written = PIndex::serialize_cbor_item(index, encoder);
    if (!written.ok()) return err(PIndexError::serialization_failed(kSerializeReason, util::CborFailure(written.error())));
    // Takes the finished body out of the encoder, which is freed at the end of this block, before
    // the frame is built.
    body = encoder.take();
  }
  auto framed = util::write_versioned_data(kIndexVersion, body);
  if (!framed.ok()) return err(PIndexError::serialization_failed_to_write_versioned_data(std::move(framed).error()));
  return std::move(framed).value();
}

// load_pindex_set also runs this as its check on each copy of the file set, so an error here makes
// the read pass over that copy.
Result<PIndex, PIndexError> deserialize(std::span<const uint8_t> data) {
  auto framed = util::read_versioned_data(data);
  if (!framed.ok()) return err(PIndexError::deserialization_failed_to_read_versioned_data(std::move(framed).error()));
  // Checked before decoding, so a body in another layout is never parsed as this one: a frame with
  // version 2 fails here, and the error carries the 2.
  if (framed->version != kIndexVersion) return err(PIndexError::deserialization_failed_unknown_version(framed->version));
  auto index = PIndex::from_cbor_slice(framed->body);
  if (!index.ok()) return err(PIndexError::deserialization_failed(kDeserializeReason, util::CborFailure(index.error())));
  return std::move(index).value();
}

}  // namespace pindex

namespace kindex {

Result<std::vector<uint8_t>, KIndexError> serialize_versioned(const KIndexContainer& index) {
  std::vector<uint8_t> body;
  {
    CborEncoder encoder;
    auto written = KIndexContainer::serialize_cbor(index, encoder);
    if (!written.ok()) return err(KIndexError::serialization_failed(kSerializeReason, util::CborFailure(written.error())));
    body = encoder.take();
  }
  auto framed = util::write_versioned_data(kIndexVersion, body);
  if (!framed.ok()) return err(KIndexError::serialization_failed_to_write_versioned_data(std::move(framed).error()));
  return std::move(framed).value();
}

// Follows the same order as the presence index: frame, version, body. A change to the framing has
// to be made in serialize_versioned too, or written indexes no longer read back.
Result<KIndexContainer, KIndexError> deserialize_versioned(std::span<const uint8_t> data) {
  auto framed = util::read_versioned_data(data);
  if (!framed.ok()) return err(KIndexError::deserialization_failed_to_read_versioned_data(std::move(framed).error()));
  if (framed->version != kIndexVersion) return err(KIndexError::deserialization_failed_unknown_version(framed->version));
  auto index = KIndexContainer::from_cbor_slice(framed->body);
  if (!index.ok()) return err(KIndexError::deserialization_failed(kDeserializeReason, util::CborFailure(index.error())));
  return std::move(index).value();
}

}  // namespace kindex
}  // namespace rerid::db
