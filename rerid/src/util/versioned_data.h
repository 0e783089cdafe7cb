// The 6-byte versioned header framing index bodies: u16 version and u32 body length, both
// little-endian, then the body. Readers accept longer input and ignore what follows the body.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "primitives/result.h"
#include "primitives/util_error.h"

namespace rerid::util {

struct VersionedDataFixedHeader {
  static constexpr size_t kSize = 6;
  uint16_t version = 0;
  uint32_t length = 0;
};

struct VersionedData {
  uint16_t version = 0;
  uint32_t length = 0;
  std::span<const uint8_t> body;  // a view into the caller's buffer
};

// Any byte sink the framing can be written to.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void, IoError> write_all(std::span<const uint8_t> data) = 0;
};

class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  Result<void, IoError> write_all(std::span<const uint8_t> data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

// A body of 2^32 bytes or more cannot be framed; it is refused with the write error below.
Result<std::vector<uint8_t>, UtilError> write_versioned_data(uint16_t version, std::span<const uint8_t> body);
Result<void, UtilError> write_versioned_data_into(ByteSink& sink, uint16_t version, std::span<const uint8_t> body);
Result<VersionedData, UtilError> read_versioned_data(std::span<const uint8_t> data);
// The header alone; fails with an unexpected-end I/O error below 6 bytes.
Result<VersionedDataFixedHeader, IoError> read_versioned_header(std::span<const uint8_t> data);

}  // namespace rerid::util
