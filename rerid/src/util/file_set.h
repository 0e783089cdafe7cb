// Resilient file set utilities: copy names ("001.<base>"), hash companions, reading every copy
// with one result per copy, the set's last-modified time and the set descriptor, plus the
// verified read of one copy against its JSON hash companion. Functions are safe from any thread;
// a ResilientFileSet is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/util_error.h"
#include "util/file_ops.h"

namespace rerid::util {

// The name of copy `index`: at least three zero-padded digits, ".", the base name.
std::string copy_file_name(uint32_t index, std::string_view base);
// The path of copy `index` of the set with this nominal path (base "data" when the path has no
// file name, the name then appended as a new component).
path copy_path(const path& nominal, uint32_t index);
// The companion path: the file name followed by `suffix` (".hash" when absent).
path hash_file_path(const path& p, std::optional<std::string_view> suffix = std::nullopt);
// base / first (/ second), where an absolute component replaces what came before.
path join_path(const path& base, const path& first, const std::optional<path>& second = std::nullopt);

// {"hashalgo":"<algo>","hashhex":"<hex>"}, compact, members in this order.
std::string hash_data_json(std::string_view algorithm, std::string_view hex);

Result<FileTime, UtilError> file_modified_time(const path& p, FileOps& ops = default_file_ops());
// The newest time among the copies that could be read; else the last copy's error; N = 0 fails.
Result<FileTime, UtilError> resilient_file_set_last_modified(const path& nominal, uint32_t copies,
                                                             FileOps& ops = default_file_ops());

// Reads one copy and checks it against its companion. A missing companion passes unverified when
// `accept_missing_hash` is set.
Result<std::vector<uint8_t>, UtilError> read_verified_copy(const path& copy, std::optional<std::string_view> suffix,
                                                           bool accept_missing_hash, FileOps& ops = default_file_ops());

struct CopyReadResult {
  uint32_t copy_index = 0;
  Result<std::vector<uint8_t>, UtilError> outcome;
};

// Every copy 1..N in order, each with its bytes or its error; never stops early.
std::vector<CopyReadResult> read_copies(const path& nominal, uint32_t copies, std::optional<std::string_view> suffix,
                                        bool accept_missing_hash, FileOps& ops = default_file_ops());
// The copy numbers whose outcome is an error, in entry order.
std::vector<uint32_t> failed_copy_indices(const std::vector<CopyReadResult>& results);

class ResilientFileSet {
 public:
  // Records the set's current time; a failure leaves nothing recorded.
  static ResilientFileSet create(path nominal, uint32_t copies, FileOps& ops = default_file_ops());

  const path& nominal_path() const { return path_; }
  uint32_t copies() const { return copies_; }
  const std::optional<FileTime>& last_modified() const { return last_modified_; }

  // True on failure, when nothing is recorded, or when the set's time is not older than the
  // recorded one (an unchanged set counts as modified). Records nothing.
  bool is_modified() const;
  // Records the current time; on failure the old value stays.
  void refresh_last_modified();

 private:
  ResilientFileSet(path p, uint32_t copies, FileOps& ops) : path_(std::move(p)), copies_(copies), ops_(&ops) {}

  path path_;
  uint32_t copies_;
  std::optional<FileTime> last_modified_;
  FileOps* ops_;
};

}  // namespace rerid::util
