// Reading and writing resilient file sets: N numbered copies of the same bytes, each with a JSON
// hash companion. A write replaces copy 1..N in order, each through a temporary file and a rename,
// so a copy never stands beside a companion made for other bytes. A read verifies every copy and
// returns the bytes of the best one, repairing the copies that failed. Both run in the retry loop
// on the calling thread; there are no locks, in the process or between processes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "primitives/result.h"
#include "primitives/retryable_processor.h"
#include "primitives/util_error.h"
#include "util/file_ops.h"
#include "util/util_classifier.h"

namespace rerid::util {

using db::retryable_processor::RetrySettings;
using db::retryable_processor::Sleeper;

// Which copies are flushed to stable storage before they replace the old ones.
enum class SyncPolicy : uint8_t { NoSync = 0, SyncLast = 1, SyncAll = 2 };

// Whether a read may rewrite copies that failed (never in a store opened read-only).
enum class ReadRepair : uint8_t { Allowed, Never };

// One attempt over copies 1..N. For each copy the policy selects, the temporary data file and the
// temporary companion are flushed, and the directory is flushed once after both renames, so the
// new copy survives a power cut; unselected copies are not flushed at all.
Result<void, UtilError> write_resilient_file_set_attempt(uint32_t copies, const path& nominal,
                                                         std::span<const uint8_t> data, SyncPolicy sync,
                                                         std::optional<std::string_view> hash_suffix,
                                                         std::optional<std::string_view> hash_algorithm,
                                                         FileOps& ops = default_file_ops());

// The attempt in the retry loop ("write_resilient_file_set"); the last attempt's error unchanged.
Result<void, UtilError> write_resilient_file_set(uint32_t copies, const path& nominal, std::span<const uint8_t> data,
                                                 SyncPolicy sync, std::optional<std::string_view> hash_suffix,
                                                 std::optional<std::string_view> hash_algorithm,
                                                 const RetrySettings& retry, FileOps& ops = default_file_ops(),
                                                 Sleeper& sleeper = db::retryable_processor::real_sleeper());

// Whether a copy's bytes decode as what the set holds (a record or an index). A copy that
// verifies against its companion but does not decode is damaged like one that does not verify.
using CopyDecodes = std::function<bool(std::span<const uint8_t>)>;

// One attempt: verifies every copy and returns the lowest-numbered verified copy; only when none
// verifies, the lowest-numbered copy taken without a companion (when those are accepted). With
// `decodes`, a copy that does not decode is passed over for the next one; when no copy decodes,
// the copy that would have been chosen is returned as it is, so the caller reports its own
// decoding error. Copies that failed (also by not decoding) are rewritten (sha256, no flush) from
// a verified copy that decodes only, unless repair is off. When every copy fails, the error is
// not-found only when no copy's data file exists; otherwise it is the first error of a copy that
// exists.
Result<std::vector<uint8_t>, UtilError> read_from_resilient_file_set_attempt(
    uint32_t copies, const path& nominal, std::optional<std::string_view> hash_suffix, bool accept_missing_hash,
    ReadRepair repair = ReadRepair::Allowed, FileOps& ops = default_file_ops(), const CopyDecodes& decodes = {});

// The attempt in the retry loop ("read_from_resilient_file_set").
Result<std::vector<uint8_t>, UtilError> read_from_resilient_file_set(
    uint32_t copies, const path& nominal, std::optional<std::string_view> hash_suffix, bool accept_missing_hash,
    const RetrySettings& retry, ReadRepair repair = ReadRepair::Allowed, FileOps& ops = default_file_ops(),
    Sleeper& sleeper = db::retryable_processor::real_sleeper(), const CopyDecodes& decodes = {});

// The retry decisions of both operations: the util classifier (transient I/O errors retry,
// a not-found I/O error ends quietly, everything else is final and logged).
inline RetryDecision classify_resilient_write_result(const Result<void, UtilError>& r) {
  return classify_util_result(r);
}
inline RetryDecision classify_resilient_read_result(const Result<std::vector<uint8_t>, UtilError>& r) {
  return classify_util_result(r);
}

}  // namespace rerid::util
