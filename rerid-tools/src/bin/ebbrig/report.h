// Ebbrig's JSON report: writer -> superchunk -> chunk -> {sealed, size, timestamp_str,
// timestamp_unix_seconds}, keys in byte order, two-space indent, "{}" when empty, no final line
// break. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/chunk.h"

namespace ebbrig {

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC" for a Unix time; years outside 0..9999 carry
// a sign and at least four digits.
std::string format_utc(int64_t unix_seconds, uint32_t nanos);

// Unix seconds and nanoseconds of a 100-ns tick count since 1601-01-01 UTC.
struct UnixTime {
  int64_t seconds;
  uint32_t nanos;
};
UnixTime from_windows_ticks(uint64_t ticks);

// Later entries with the same three names replace earlier ones.
std::string build_report(const std::vector<rerid::db::ChunkTrimInfo>& chunks);

}  // namespace ebbrig
