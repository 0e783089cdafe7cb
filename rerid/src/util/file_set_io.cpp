/*
 * Writes and reads a file set, with every copy replaced through temporary files and renames. A
 * write goes through the copies in order and stops at the first failure. A read loads all copies,
 * ranks the usable ones by companion and by whether they decode, returns the best, and may rewrite
 * damaged ones from it through the same write_copy. The public functions without "attempt" in
 * their names wrap one whole attempt in a retry processor.
 */
#include "util/file_set_io.h"

#include <algorithm>

#include "primitives/debug_text.h"
#include "util/digest.h"
#include "util/file_set.h"
#include "util/temp_file.h"

namespace rerid::util {
namespace {

constexpr std::string_view kAtomic = "failed writing data atomically: ";
constexpr std::string_view kDefaultAlgorithm = "sha256";
// read_verified_copy's reason when the copy's data file cannot be read.
constexpr std::string_view kDataReadReason = "failed reading data file contents";

std::string atomic_reason(std::string_view what) { return std::string(kAtomic) + std::string(what); }

// A bare file name has an empty parent, which could not be opened for syncing, so the current
// directory stands in.
path directory_of(const path& p) {
  path dir = p.parent_path();
  return dir.empty() ? path(".") : dir;
}

// Steps of one copy's replacement. `flush` makes the copy durable: both temporary files are
// flushed before their renames and the directory after them.
Result<void, UtilError> write_copy(const path& copy, std::span<const uint8_t> data, bool flush,
                                   std::optional<std::string_view> suffix, std::string_view algorithm,
                                   FileOps& ops) {
  const path dir = directory_of(copy);
  const path hash_path = hash_file_path(copy, suffix);

  // The temporary file shares the copy's directory because rename cannot cross file systems.
  auto data_tmp = create_temp_file(dir, ops);
  if (!data_tmp.ok())
    return err(UtilError::io_error(atomic_reason("failed creating a temporary data file in the same directory"), copy,
                                   std::move(data_tmp).error()));
  if (auto r = data_tmp->write_all(data); !r.ok())
    return err(UtilError::io_error(
        atomic_reason("failed writing data to temp file " + display_path(data_tmp->file_path())), copy,
        std::move(r).error()));
  if (flush) {
    // Has to precede the rename; otherwise a power cut could leave the final name on bytes that
    // never reached the disk.
    if (auto r = ops.fsync(data_tmp->handle().fd()); !r.ok())
      return err(UtilError::io_error(atomic_reason("failed syncing data to disk after writing to temp file"), copy,
                                     std::move(r).error()));
  }

  auto hash_tmp = create_temp_file(dir, ops);
  if (!hash_tmp.ok())
    return err(UtilError::io_error(atomic_reason("failed creating a temporary hash file in the same directory"), copy,
                                   std::move(hash_tmp).error()));
  auto hasher = hasher_for_algorithm(algorithm);
  // Nothing under the final names has changed yet, so an unknown algorithm leaves the old copy and
  // its companion intact.
  if (!hasher)
    return err(UtilError::hash_generation_failure(
        atomic_reason("failed generating hash of data"),
        Cause::nested(UtilError::unknown_hash_algorithm(std::string(algorithm)))));
  hasher->update(data);
  const std::string json = hash_data_json(algorithm, to_hex(DigestHasher::finalize(std::move(hasher))));
  const auto* json_bytes = reinterpret_cast<const uint8_t*>(json.data());
  if (auto r = hash_tmp->write_all({json_bytes, json.size()}); !r.ok())
    return err(UtilError::io_error(
        atomic_reason("failed writing hash to temp file " + display_path(hash_tmp->file_path())), copy,
        std::move(r).error()));
  if (flush) {
    if (auto r = ops.fsync(hash_tmp->handle().fd()); !r.ok())
      return err(UtilError::io_error(atomic_reason("failed syncing hash to disk after writing to temp file"), copy,
                                     std::move(r).error()));
  }

  // The old companion goes first: from here until the new one lands the copy has none, which
  // readers accept, instead of one that names other bytes.
  if (auto r = ops.remove_file(hash_path); !r.ok() && !r.error().is_not_found())
    return err(UtilError::io_error(atomic_reason("failed removing previous hash file"), hash_path,
                                   std::move(r).error()));

  // The data lands before its companion, so the new hash never sits beside the old bytes. A
  // failure between the two leaves a copy without a companion.
  auto data_file = std::move(*data_tmp).persist(copy);
  if (!data_file.ok())
    return err(UtilError::io_error(
        atomic_reason("failed atomically moving temp file to data file (" + display_path(copy) + ")"), copy,
        std::move(data_file.error().error)));
  // Closed explicitly to see the error, which the handle's destructor would ignore. The new data
  // is already in place by now.
  if (auto r = close_handle(*data_file); !r.ok())
    return err(UtilError::io_error("file close syscall failed", copy, std::move(r).error()));

  auto hash_file = std::move(*hash_tmp).persist(hash_path);
  if (!hash_file.ok())
    return err(UtilError::io_error(
        atomic_reason("failed atomically moving temp file to hash file (" + display_path(hash_path) + ")"), hash_path,
        std::move(hash_file.error().error)));
  if (auto r = close_handle(*hash_file); !r.ok())
    return err(UtilError::io_error("file close syscall failed", hash_path, std::move(r).error()));

  if (flush) {
    // One sync after both renames covers them and the earlier removal, as all three changed the
    // same directory.
    if (auto r = ops.sync_dir(dir); !r.ok())
      return err(UtilError::io_error(atomic_reason("failed syncing directory to disk after renaming"), copy,
                                     std::move(r).error()));
  }
  return {};
}

// Not-found alone is not enough, since a missing companion gives it too; the reason text shows
// which file was absent.
bool data_file_missing(const UtilError& e) {
  return e.kind() == UtilError::Kind::IOError && e.reason() == kDataReadReason && UtilError::is_not_found(e);
}

}  // namespace

Result<void, UtilError> write_resilient_file_set_attempt(uint32_t copies, const path& nominal,
                                                         std::span<const uint8_t> data, SyncPolicy sync,
                                                         std::optional<std::string_view> hash_suffix,
                                                         std::optional<std::string_view> hash_algorithm,
                                                         FileOps& ops) {
  if (copies == 0) return err(UtilError::other_leaf_error("write to resilient file set: number of copies must be > 0"));
  const std::string_view algorithm = hash_algorithm.value_or(kDefaultAlgorithm);
  // A failure at copy 2 of 3 leaves copy 1 new and copy 3 old. Calling the attempt again starts
  // over from copy 1.
  for (uint32_t i = 1; i <= copies; ++i) {
    // With 3 copies, SyncLast flushes only copy 3, after the other two are written; SyncAll
    // flushes each.
    const bool flush = sync == SyncPolicy::SyncAll || (sync == SyncPolicy::SyncLast && i == copies);
    if (auto r = write_copy(copy_path(nominal, i), data, flush, hash_suffix, algorithm, ops); !r.ok()) return r;
  }
  return {};
}

Result<void, UtilError> write_resilient_file_set(uint32_t copies, const path& nominal, std::span<const uint8_t> data,
                                                 SyncPolicy sync, std::optional<std::string_view> hash_suffix,
                                                 std::optional<std::string_view> hash_algorithm,
                                                 const RetrySettings& retry, FileOps& ops, Sleeper& sleeper) {
  db::retryable_processor::RetryableProcessor processor(retry, sleeper);
  return processor.process(
      [&] { return write_resilient_file_set_attempt(copies, nominal, data, sync, hash_suffix, hash_algorithm, ops); },
      "write_resilient_file_set", UtilResultClassifier{});
}

Result<std::vector<uint8_t>, UtilError> read_from_resilient_file_set_attempt(
    uint32_t copies, const path& nominal, std::optional<std::string_view> hash_suffix, bool accept_missing_hash,
    ReadRepair repair, FileOps& ops, const CopyDecodes& decodes) {
  if (copies == 0)
    return err(UtilError::other_leaf_error("read from resilient file set: number of copies must be > 0"));
  std::vector<CopyReadResult> results = read_copies(nominal, copies, hash_suffix, accept_missing_hash, ops);
  const std::vector<uint32_t> failed = failed_copy_indices(results);

  // If copy 1 is missing and copy 2 has a wrong hash, the mismatch of copy 2 is returned. If all
  // are missing, the first copy's error is.
  if (failed.size() == results.size()) {
    // Damage must not read as absence: not-found only when no copy's data file exists.
    for (auto& r : results)
      if (!data_file_missing(r.outcome.error())) return err(std::move(r.outcome).error());
    return err(std::move(results.front().outcome).error());
  }

  // A copy without its companion proves nothing about its bytes (a power cut can leave one behind
  // a rename), so it serves only when no copy verifies, and then repairs nothing. Among copies of
  // the same standing, one that decodes serves before one that does not.
  struct Candidate {
    // Points into results, which must not grow or shrink while candidates are in use.
    CopyReadResult* copy;
    bool verified;
    // Stays true for all copies when the caller passes no decode check.
    bool decodes;
  };
  std::vector<Candidate> candidates;
  const std::vector<uint8_t>* checked = nullptr;  // the last bytes found to decode
  for (auto& r : results) {
    if (!r.outcome.ok()) continue;
    // When companions are required, a successful read already proves a match. Otherwise success
    // looks the same with and without one, so the companion's presence is looked up.
    const bool has_companion =
        !accept_missing_hash || ops.stat(hash_file_path(copy_path(nominal, r.copy_index), hash_suffix)).ok();
    bool good = true;
    if (decodes) {
      // Copies of one set usually hold the same bytes: those decode once.
      good = (checked != nullptr && *checked == *r.outcome) || decodes(*r.outcome);
      if (good) checked = &*r.outcome;
    }
    candidates.push_back({&r, has_companion, good});
  }
  const Candidate* chosen = nullptr;
  // The passes try, in this order: verified and decoding, unverified but decoding, verified but
  // not decoding, neither. Within a pass the lowest copy number wins.
  for (int pass = 0; pass < 4 && chosen == nullptr; ++pass) {
    const bool want_verified = pass == 0 || pass == 2;
    const bool want_decodes = pass < 2;
    for (const auto& c : candidates)
      if (c.verified == want_verified && c.decodes == want_decodes) {
        chosen = &c;
        break;
      }
  }
  // At least one copy was read, and the four passes cover every combination of the flags, so this
  // only guards the dereference below.
  if (chosen == nullptr)
    return err(UtilError::other_leaf_error("read from resilient files: expected at least one successful result!"));

  // Repair needs a source with both properties; a weaker choice is returned to the caller but
  // never copied over other files.
  const bool source_is_good = chosen->verified && chosen->decodes;
  // Failed reads and copies that do not decode cannot overlap, so no number appears twice. Failed
  // {3} and undecodable {1} sort to {1, 3}. Copies that merely lack a companion are not included.
  std::vector<uint32_t> damaged = failed;
  for (const auto& c : candidates)
    if (!c.decodes) damaged.push_back(c.copy->copy_index);
  std::sort(damaged.begin(), damaged.end());
  // Moved out only after the last use of the candidates' flags, avoiding a copy of the data.
  std::vector<uint8_t> bytes = std::move(chosen->copy->outcome).value();
  // Repair is best effort: it is not flushed and its failures are dropped, because the caller's
  // bytes are already in hand. The rewritten companion uses the default algorithm whatever the set
  // used before, which works because readers take the algorithm from the companion.
  if (source_is_good && repair == ReadRepair::Allowed) {
    for (uint32_t index : damaged)
      (void)write_copy(copy_path(nominal, index), bytes, false, hash_suffix, kDefaultAlgorithm, ops);
  }
  return bytes;
}

Result<std::vector<uint8_t>, UtilError> read_from_resilient_file_set(
    uint32_t copies, const path& nominal, std::optional<std::string_view> hash_suffix, bool accept_missing_hash,
    const RetrySettings& retry, ReadRepair repair, FileOps& ops, Sleeper& sleeper, const CopyDecodes& decodes) {
  // Each run of the lambda reads all copies afresh, so a copy repaired by an earlier run can
  // verify in the next.
  db::retryable_processor::RetryableProcessor processor(retry, sleeper);
  return processor.process(
      [&] {
        return read_from_resilient_file_set_attempt(copies, nominal, hash_suffix, accept_missing_hash, repair, ops,
                                                    decodes);
      },
      "read_from_resilient_file_set", UtilResultClassifier{});
}

}  // namespace rerid::util
