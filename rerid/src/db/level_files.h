// Saving a metadata record (chunk, superchunk or store configuration) as a resilient file set with
// the options' retry settings and file operations. Serialization failures and write failures become
// errors of the caller's type with its operation name and write reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "db/options.h"
#include "primitives/result.h"
#include "util/file_set_io.h"

namespace rerid::db {

template <class Error, class MetaData>
Result<void, Error> save_metadata_set(const MetaData& metadata, uint32_t copies, const util::path& nominal,
                                      util::SyncPolicy sync, const DBOptions& options, const char* operation,
                                      const char* write_reason) {
  auto bytes = MetaData::to_cbor(metadata);
  if (!bytes.ok())
    return err(Error::other_error(
        operation, "failed to serialize data structure",
        util::Cause::of(util::CauseKind::cbor, std::make_unique<util::CborFailure>(std::move(bytes).error()))));
  auto w = util::write_resilient_file_set(copies, nominal, *bytes, sync, std::nullopt, std::nullopt,
                                          options.retry_settings, options.files(), options.retry_sleeper());
  if (!w.ok()) return err(Error::general_util_error(operation, write_reason, std::move(w).error()));
  return {};
}

}  // namespace rerid::db
