/*
 * Frames a body behind a fixed little-endian header and parses it back. Both writers share one
 * path through a ByteSink, the vector version merely supplying a sink over its own buffer. Reading
 * checks the header's size first, then the body length it declares, before a view is handed out.
 */
#include "util/versioned_data.h"

#include <limits>

#include "primitives/byte_order.h"

namespace rerid::util {
namespace {
constexpr const char kWriteFailed[] = "write versioned data: failed to write data!";
}

Result<void, UtilError> write_versioned_data_into(ByteSink& sink, uint16_t version, std::span<const uint8_t> body) {
  // The length field has 32 bits; without this check the cast below would silently truncate a
  // larger size.
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    return err(UtilError::io_error(kWriteFailed, std::nullopt,
                                   IoError::custom(IoErrorKind::InvalidInput, "body too long for a 32-bit length")));
  }
  auto len = static_cast<uint32_t>(body.size());
  uint8_t header[VersionedDataFixedHeader::kSize];
  // Version 3 with a 5-byte body gives the header 03 00 05 00 00 00, 11 bytes in all.
  put_le(version, std::span(header).first(2));
  put_le(len, std::span(header).subspan(2, 4));
  auto r = sink.write_all(header);
  // The body is skipped when the header fails, but a failing body write can leave the header in
  // the sink.
  if (r.ok()) r = sink.write_all(body);
  if (!r.ok()) return err(UtilError::io_error(kWriteFailed, std::nullopt, std::move(r).error()));
  return {};
}

Result<std::vector<uint8_t>, UtilError> write_versioned_data(uint16_t version, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(VersionedDataFixedHeader::kSize + body.size());
  VectorSink sink(out);
  auto r = write_versioned_data_into(sink, version, body);
  if (!r.ok()) return err(std::move(r).error());
  return out;
}

Result<VersionedDataFixedHeader, IoError> read_versioned_header(std::span<const uint8_t> data) {
  if (data.size() < VersionedDataFixedHeader::kSize) {
    return err(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  VersionedDataFixedHeader h;
  h.version = static_cast<uint16_t>(get_le(data.first(2)));
  h.length = static_cast<uint32_t>(get_le(data.subspan(2, 4)));
  return h;
}

Result<VersionedData, UtilError> read_versioned_data(std::span<const uint8_t> data) {
  auto header = read_versioned_header(data);
  if (!header.ok()) {
    return err(UtilError::invalid_versioned_data("failed to deserialize the header", any_cause(std::move(header).error())));
  }
  // The sum is taken in 64 bits so that a length near 2^32 cannot wrap and pass the check. With
  // length 5, needed is 11: 10 bytes are refused, while 12 are accepted and the last is ignored.
  uint64_t needed = VersionedDataFixedHeader::kSize + static_cast<uint64_t>(header->length);
  if (needed > data.size()) {
    return err(UtilError::invalid_versioned_data_leaf("data is not the expected length: " + std::to_string(header->length)));
  }
  return VersionedData{header->version, header->length, data.subspan(VersionedDataFixedHeader::kSize, header->length)};
}

}  // namespace rerid::util
