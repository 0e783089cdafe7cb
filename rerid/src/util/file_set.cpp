/*
 * Names the copies of a file set and their hash companions, reads copies back with verification,
 * and tracks the set's newest modification time. A nominal path is never opened itself: copy_path
 * derives a numbered path from it and hash_file_path derives the companion from that. read_copies
 * runs read_verified_copy on each number, which loads the data, parses the companion strictly, and
 * compares digests. ResilientFileSet builds on the same naming to compare the current newest time
 * with a recorded one. All disk access goes through the FileOps passed in.
 */
#include "util/file_set.h"

#include <picojson.h>

#include <cstdio>

#include "primitives/debug_text.h"
#include "primitives/utf8.h"
#include "util/digest.h"
#include "winsim/json/json_parse.h"

namespace rerid::util {
namespace {

// A path such as "a/" has no file name, so its copies are named after "data".
std::string base_name(const path& nominal) {
  std::string base = nominal.filename().string();
  return base.empty() ? std::string("data") : base;
}

// With an empty file name the new name is appended: "a/" becomes "a/002.data", while "a/b.bin"
// becomes "a/002.b.bin".
path with_file_name(const path& p, const std::string& name) {
  if (p.filename().empty()) return p / name;
  return path(p).replace_filename(name);
}

// Lets a companion with uppercase hex match the computed digest. Only A to Z are folded, so the
// locale has no influence.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string copy_file_name(uint32_t index, std::string_view base) {
  // Room for the ten digits of the largest uint32_t and the terminator. The width is a minimum: 7
  // gives "007" and 1234 gives "1234".
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03u", index);
  return std::string(digits) + "." + std::string(base);
}

path copy_path(const path& nominal, uint32_t index) {
  return with_file_name(nominal, copy_file_name(index, base_name(nominal)));
}

// The suffix is added after the whole name, extension included: "001.b.bin" gets "001.b.bin.hash".
path hash_file_path(const path& p, std::optional<std::string_view> suffix) {
  return with_file_name(p, p.filename().string() + std::string(suffix.value_or(".hash")));
}

path join_path(const path& base, const path& first, const std::optional<path>& second) {
  path out = base / first;
  // A second part that is present but empty still counts: "a" and "b" with "" give "a/b/".
  if (second) out /= *second;
  return out;
}

std::string hash_data_json(std::string_view algorithm, std::string_view hex) {
  picojson::object o;
  // picojson writes object members sorted by name, which is the required order here too.
  o["hashalgo"] = picojson::value(std::string(algorithm));
  o["hashhex"] = picojson::value(std::string(hex));
  return picojson::value(o).serialize();
}

Result<FileTime, UtilError> file_modified_time(const path& p, FileOps& ops) {
  auto st = ops.stat(p);
  if (!st.ok()) return err(UtilError::io_error("failed to get metadata for " + display_path(p), p, std::move(st).error()));
  return st->modified;
}

// One readable copy is enough for a result, so errors of the others are hidden. With times 5,
// unreadable and 9 the answer is 9. With no copies neither variable is set, and the last return
// reports the invalid size.
Result<FileTime, UtilError> resilient_file_set_last_modified(const path& nominal, uint32_t copies, FileOps& ops) {
  std::optional<FileTime> newest;
  std::optional<UtilError> last_error;
  for (uint32_t i = 1; i <= copies; ++i) {
    auto t = file_modified_time(copy_path(nominal, i), ops);
    if (t.ok()) {
      if (!newest || *t > *newest) newest = *t;
    } else {
      last_error = std::move(t).error();
    }
  }
  if (newest) return *newest;
  if (last_error) return err(std::move(*last_error));
  return err(UtilError::other_leaf_error(
      "invalid resilient file set size when calculating the set's last modified timestamp"));
}

namespace {

using TextIt = std::string_view::const_iterator;

// A companion holds about a hundred bytes; the bound leaves room for any digest and extra members.
constexpr winsim::json::Limits kHashDataLimits{.maxBytes = 4096, .maxDepth = 64};

void skip_json_space(TextIt& it, TextIt end) {
  while (it != end && (*it == ' ' || *it == '\t' || *it == '\n' || *it == '\r')) ++it;
}

// One JSON value at `it`; advances past it. The reader's message on failure.
std::optional<std::string> parse_json_value(TextIt& it, TextIt end, picojson::value* out) {
  // The iterator moves only on success, by the length the parser reports, so the caller continues
  // right after the value.
  size_t consumed = 0;
  std::string e = winsim::json::ParsePrefix(std::string_view(it, end), *out, &consumed, kHashDataLimits);
  if (!e.empty()) return e + " while parsing struct HashData";
  it += static_cast<std::ptrdiff_t>(consumed);
  return std::nullopt;
}

// Reads a companion's HashData: one JSON value followed only by whitespace; either an object with the
// string keys "hashalgo" and "hashhex" (any order, other keys skipped, none given twice) or an array of
// exactly two strings. Text over the size or nesting bound is refused before any of it is parsed.
// Returns the reader's message on failure.
std::optional<std::string> parse_hash_data(std::string_view text, std::string* algorithm, std::string* hex) {
  // Checks the whole text first; the values are then parsed piece by piece from it.
  if (std::string bounds = winsim::json::CheckBounds(text, kHashDataLimits); !bounds.empty()) return bounds;
  TextIt it = text.begin();
  const TextIt end = text.end();
  skip_json_space(it, end);
  if (it == end) return "EOF while parsing a value, expected struct HashData";
  // The opening bracket guarantees that a successful parse yields an array, so get needs no type
  // check.
  if (*it == '[') {
    picojson::value v;
    if (auto e = parse_json_value(it, end, &v)) return e;
    const auto& a = v.get<picojson::array>();
    if (a.size() != 2) return "invalid length " + std::to_string(a.size()) + ", expected struct HashData with 2 elements";
    if (!a[0].is<std::string>() || !a[1].is<std::string>()) return "invalid type: expected a string in struct HashData";
    *algorithm = a[0].get<std::string>();
    *hex = a[1].get<std::string>();
  } else if (*it == '{') {
    ++it;
    // Track which required members were seen, to refuse repeats and to report missing ones at the
    // end. The outputs are written as members are found, so after a failure they may be partly
    // filled.
    bool have_algorithm = false, have_hex = false;
    skip_json_space(it, end);
    // An empty object leaves the member loop out and then fails as missing `hashalgo`. Handling it
    // here lets the loop insist on a key after every comma, so {"a":1,} is refused.
    if (it != end && *it == '}') {
      ++it;
    } else {
      for (;;) {
        skip_json_space(it, end);
        // Also makes the later get of the key as a string valid, since a value that starts with a
        // quote can only parse as a string.
        if (it == end || *it != '"') return "key must be a string in struct HashData";
        picojson::value key, value;
        if (auto e = parse_json_value(it, end, &key)) return e;
        skip_json_space(it, end);
        if (it == end || *it != ':') return "expected `:` in struct HashData";
        ++it;
        if (auto e = parse_json_value(it, end, &value)) return e;
        const std::string& name = key.get<std::string>();
        // Other members are parsed, to get past them, but their values and repeats are ignored.
        if (name == "hashalgo" || name == "hashhex") {
          bool& seen = name == "hashalgo" ? have_algorithm : have_hex;
          if (seen) return "duplicate field `" + name + "` in struct HashData";
          seen = true;
          if (!value.is<std::string>()) return "invalid type for `" + name + "`: expected a string in struct HashData";
          (name == "hashalgo" ? *algorithm : *hex) = value.get<std::string>();
        }
        skip_json_space(it, end);
        if (it != end && *it == ',') {
          ++it;
          continue;
        }
        if (it != end && *it == '}') {
          ++it;
          break;
        }
        return "expected `,` or `}` in struct HashData";
      }
    }
    if (!have_algorithm) return "missing field `hashalgo` in struct HashData";
    if (!have_hex) return "missing field `hashhex` in struct HashData";
  } else {
    return "invalid type: expected struct HashData";
  }
  // Only whitespace may follow, so a companion with leftover bytes behind its value is rejected.
  skip_json_space(it, end);
  if (it != end) return "trailing characters after struct HashData";
  return std::nullopt;
}

}  // namespace

Result<std::vector<uint8_t>, UtilError> read_verified_copy(const path& copy, std::optional<std::string_view> suffix,
                                                           bool accept_missing_hash, FileOps& ops) {
  auto data = ops.read_file(copy);
  // The data file is read before the companion, so a missing copy is reported with this reason.
  // data_file_missing in file_set_io.cpp compares this exact text; change both together.
  if (!data.ok()) return err(UtilError::io_error("failed reading data file contents", copy, std::move(data).error()));
  path hash_path = hash_file_path(copy, suffix);
  auto hash_text = ops.read_file(hash_path);
  if (!hash_text.ok()) {
    // Only absence is excused. A companion that exists but cannot be read, parsed or matched is an
    // error even with accept_missing_hash.
    if (accept_missing_hash && hash_text.error().is_not_found()) return std::move(data).value();
    return err(UtilError::io_error("failed reading hash file contents", copy, std::move(hash_text).error()));
  }
  if (!db::valid_utf8(*hash_text))
    return err(UtilError::io_error("failed reading hash file contents", copy,
                                   IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  std::string algorithm, expected;
  const std::string_view hash_json(reinterpret_cast<const char*>(hash_text->data()), hash_text->size());
  if (auto json_error = parse_hash_data(hash_json, &algorithm, &expected))
    return err(UtilError::unexpected_hash_data("failed parsing hash json", JsonError(*json_error)));
  // The companion names its own algorithm, so copies written with different ones can be read
  // together. An unknown name gives null.
  auto hasher = hasher_for_algorithm(algorithm);
  if (!hasher) return err(UtilError::unknown_hash_algorithm(algorithm));
  hasher->update(*data);
  std::string digest = to_hex(DigestHasher::finalize(std::move(hasher)));
  if (!equal_ignoring_ascii_case(digest, expected)) return err(UtilError::mismatching_hash(digest, expected));
  return std::move(data).value();
}

// Numbers start at 1, so results[0] belongs to copy 1.
std::vector<CopyReadResult> read_copies(const path& nominal, uint32_t copies, std::optional<std::string_view> suffix,
                                        bool accept_missing_hash, FileOps& ops) {
  std::vector<CopyReadResult> results;
  results.reserve(copies);
  for (uint32_t i = 1; i <= copies; ++i) {
    results.push_back({i, read_verified_copy(copy_path(nominal, i), suffix, accept_missing_hash, ops)});
  }
  return results;
}

std::vector<uint32_t> failed_copy_indices(const std::vector<CopyReadResult>& results) {
  std::vector<uint32_t> failed;
  for (const auto& r : results)
    if (!r.outcome.ok()) failed.push_back(r.copy_index);
  return failed;
}

// If no copy's time can be read nothing is recorded, and is_modified then answers true until a
// refresh succeeds.
ResilientFileSet ResilientFileSet::create(path nominal, uint32_t copies, FileOps& ops) {
  ResilientFileSet set(std::move(nominal), copies, ops);
  set.refresh_last_modified();
  return set;
}

bool ResilientFileSet::is_modified() const {
  auto now = resilient_file_set_last_modified(path_, copies_, *ops_);
  if (!now.ok() || !last_modified_) return true;
  // Equality counts because a rewrite within the same timestamp step would otherwise go unnoticed.
  return *now >= *last_modified_;
}

void ResilientFileSet::refresh_last_modified() {
  auto now = resilient_file_set_last_modified(path_, copies_, *ops_);
  if (now.ok()) last_modified_ = *now;
}

}  // namespace rerid::util
