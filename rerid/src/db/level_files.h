// The bookkeeping the levels of the store share. Their files kept as resilient file sets: reading
// a set with the options' retry settings, repair rule and file operations, loading and saving a
// metadata record ("dbconfig"), loading and saving a presence index ("p_index"); failures become
// errors of the level's own type (ReridError, SuperChunkError or ChunkError) with the caller's
// operation and texts, and a set with no copy left is the level's DoesNotExist. And the two steps
// of a superchunk's and a chunk's life around them: the flush's check of the load level and the
// close in the destructor. Functions; the caller gives the level exclusive access.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/load_level.h"
#include "db/options.h"
#include "primitives/log.h"
#include "primitives/result.h"
#include "records/index_files.h"
#include "records/pindex.h"
#include "util/error_chain.h"
#include "util/file_set.h"
#include "util/file_set_io.h"

namespace rerid::db {

// A read-only store repairs no copy.
inline util::ReadRepair read_repair(const DBOptions& options) {
  return options.read_only ? util::ReadRepair::Never : util::ReadRepair::Allowed;
}

// A failed read or write of a set: the level's DoesNotExist when no copy was found, else the
// util error wrapped under `operation` and `reason`.
template <class Error>
Error file_set_error(std::string operation, std::string reason, util::UtilError e) {
  if (util::UtilError::is_not_found(e)) return Error::does_not_exist();
  return Error::general_util_error(std::move(operation), std::move(reason), std::move(e));
}

// Reads a set; a copy that verifies but does not decode (`decodes`) is passed over and repaired
// like a bad one.
inline Result<std::vector<uint8_t>, util::UtilError> read_level_set(uint32_t copies, const util::path& nominal,
                                                                    const DBOptions& options,
                                                                    const util::CopyDecodes& decodes) {
  return util::read_from_resilient_file_set(copies, nominal, std::nullopt, true, options.retry_settings,
                                            read_repair(options), options.files(), options.retry_sleeper(), decodes);
}

// read_level_set of a record whose copies are checked by decoding them: the bytes of the copy
// read, and that copy's decoded value when the check kept it (else the caller decodes the bytes).
template <class T>
struct DecodedLevelSet {
  std::vector<uint8_t> bytes;
  std::optional<T> value;
};

template <class T, class Decode>
Result<DecodedLevelSet<T>, util::UtilError> read_decoded_level_set(uint32_t copies, const util::path& nominal,
                                                                   const DBOptions& options, Decode decode) {
  std::optional<T> last;
  std::vector<uint8_t> last_bytes;
  auto bytes = read_level_set(copies, nominal, options, [&](std::span<const uint8_t> b) {
    auto r = decode(b);
    if (!r.ok()) return false;
    last.emplace(std::move(r).value());
    last_bytes.assign(b.begin(), b.end());
    return true;
  });
  if (!bytes.ok()) return err(std::move(bytes).error());
  DecodedLevelSet<T> out{std::move(bytes).value(), std::nullopt};
  if (last && out.bytes == last_bytes) out.value = std::move(last);
  return out;
}

// Loads a metadata record: a failed read under `operation` and `read_reason`, a record that does
// not decode under `operation` / "failed to deserialize metadata".
template <class Error, class MetaData>
Result<MetaData, Error> load_metadata_set(uint32_t copies, const util::path& nominal, const DBOptions& options,
                                          const char* operation, const char* read_reason) {
  auto bytes = read_level_set(copies, nominal, options,
                              [](std::span<const uint8_t> b) { return MetaData::from_cbor_slice(b).ok(); });
  if (!bytes.ok()) return err(file_set_error<Error>(operation, read_reason, std::move(bytes).error()));
  auto metadata = MetaData::from_cbor_slice(*bytes);
  if (!metadata.ok())
    return err(Error::other_error(operation, "failed to deserialize metadata",
                                  util::cause_of(util::CborFailure(std::move(metadata).error()))));
  return std::move(metadata).value();
}

// Saves a metadata record; a failed encoding under `operation` / "failed to serialize data
// structure", a failed write under `operation` and `write_reason`.
template <class Error, class MetaData>
Result<void, Error> save_metadata_set(const MetaData& metadata, uint32_t copies, const util::path& nominal,
                                      util::SyncPolicy sync, const DBOptions& options, const char* operation,
                                      const char* write_reason) {
  auto bytes = MetaData::to_cbor(metadata);
  if (!bytes.ok())
    return err(Error::other_error(operation, "failed to serialize data structure",
                                  util::cause_of(util::CborFailure(std::move(bytes).error()))));
  auto w = util::write_resilient_file_set(copies, nominal, *bytes, sync, std::nullopt, std::nullopt,
                                          options.retry_settings, options.files(), options.retry_sleeper());
  if (!w.ok()) return err(Error::general_util_error(operation, write_reason, std::move(w).error()));
  return {};
}

// Loads a presence index into `held`, under "load pindex", and notes the set's change time.
template <class Error>
Result<void, Error> load_pindex_set(std::optional<PIndex>& held, util::ResilientFileSet& set,
                                    const DBOptions& options) {
  auto read = read_decoded_level_set<PIndex>(set.copies(), set.nominal_path(), options,
                                            [](std::span<const uint8_t> b) { return pindex::deserialize(b); });
  if (!read.ok())
    return err(file_set_error<Error>("load pindex", "failed to load pindex from resilient file set",
                                     std::move(read).error()));
  if (!read->value) {
    auto index = pindex::deserialize(read->bytes);
    if (!index.ok())
      return err(Error::general_pindex_error("load pindex", "failed to deserialize pindex", std::move(index).error()));
    read->value = std::move(index).value();
  }
  held = std::move(*read->value);
  set.refresh_last_modified();
  return {};
}

// Saves a presence index (the last copy synced), under "save pindex"; `serialize_reason` names a
// failed encoding.
template <class Error>
Result<void, Error> save_pindex_set(const PIndex& index, const util::ResilientFileSet& set, const DBOptions& options,
                                    const char* serialize_reason) {
  auto bytes = pindex::serialize_cbor(index);
  if (!bytes.ok()) return err(Error::general_pindex_error("save pindex", serialize_reason, std::move(bytes).error()));
  auto w = util::write_resilient_file_set(set.copies(), set.nominal_path(), *bytes, util::SyncPolicy::SyncLast,
                                          std::nullopt, std::nullopt, options.retry_settings, options.files(),
                                          options.retry_sleeper());
  if (!w.ok())
    return err(
        file_set_error<Error>("save pindex", "Failed to write pindex to resilient file set", std::move(w).error()));
  return {};
}

// Changes are held only at Full: a flush at another level with changes to write fails.
template <class Error>
std::optional<Error> modified_outside_full(LoadLevel level) {
  if (level == LoadLevel::Full) return std::nullopt;
  return Error::leaf_error("flush", std::string("unexpected state: have modified data but not in FULL level! level=") +
                                        load_level_name(level));
}

// A superchunk's or chunk's destructor: moves it to Closed unless the thread is unwinding after a
// fatal error, and logs a failure at error level as `what` followed by the rendered chain.
template <class Error, class Level>
void close_in_destructor(Level& level, const char* log_target, const char* what) {
  if (std::uncaught_exceptions() > 0) return;
  auto r = level.move_load_level(LoadLevel::Closed);
  if (r.ok() || !log::enabled(log::Level::error, log_target)) return;
  Error e = Error::nested_error("close", "failed moving load level to closed", std::move(r).error());
  log::write(log::Level::error, log_target, what + util::render_error_chain(e, true));
}

}  // namespace rerid::db
