/*
 * Turns the two index types into versioned payloads and back. Both directions go through one pair
 * of templates: frame encodes the CBOR body and then wraps it with the version, while unframe
 * reads the wrapper, checks the version and only then decodes. The public functions choose just
 * the error type, the index type and the encoder, so a change to the framing affects both
 * payloads.
 */
#include "records/index_files.h"

#include "primitives/cbor.h"
#include "records/kindex_cbor.h"
#include "util/versioned_data.h"

namespace rerid::db {
namespace {

constexpr uint16_t kIndexVersion = 1;

// Both index files frame their body the same way and report through the same-named variants of
// their own error enumeration.
template <class Error, class T, class WriteItem>
Result<std::vector<uint8_t>, Error> frame(const T& index, WriteItem write_item) {
  std::vector<uint8_t> body;
  {
    CborEncoder encoder;
    auto written = write_item(index, encoder);
    if (!written.ok()) {
      return err(Error::serialization_failed("failed to serialize data structure", util::CborFailure(written.error())));
    }
    // The body is taken only after writing has succeeded, so a failed encode does not reach the
    // framing step.
    body = encoder.take();
  }
  auto framed = util::write_versioned_data(kIndexVersion, body);
  if (!framed.ok()) return err(Error::serialization_failed_to_write_versioned_data(std::move(framed).error()));
  return std::move(framed).value();
}

template <class Error, class T>
Result<T, Error> unframe(std::span<const uint8_t> data) {
  auto framed = util::read_versioned_data(data);
  if (!framed.ok()) return err(Error::deserialization_failed_to_read_versioned_data(std::move(framed).error()));
  // The version is compared before the body is decoded: a payload marked 2 is reported as an
  // unknown version, not as malformed CBOR.
  if (framed->version != kIndexVersion) return err(Error::deserialization_failed_unknown_version(framed->version));
  auto index = T::from_cbor_slice(framed->body);
  if (!index.ok()) {
    return err(Error::deserialization_failed("failed to deserialize data structure", util::CborFailure(index.error())));
  }
  return std::move(index).value();
}

}  // namespace

namespace pindex {

Result<std::vector<uint8_t>, PIndexError> serialize_cbor(const PIndex& index) {
  return frame<PIndexError>(index, PIndex::serialize_cbor_item);
}

Result<PIndex, PIndexError> deserialize(std::span<const uint8_t> data) { return unframe<PIndexError, PIndex>(data); }

}  // namespace pindex

namespace kindex {

Result<std::vector<uint8_t>, KIndexError> serialize_versioned(const KIndexContainer& index) {
  return frame<KIndexError>(index, KIndexContainer::serialize_cbor);
}

Result<KIndexContainer, KIndexError> deserialize_versioned(std::span<const uint8_t> data) {
  return unframe<KIndexError, KIndexContainer>(data);
}

}  // namespace kindex
}  // namespace rerid::db
