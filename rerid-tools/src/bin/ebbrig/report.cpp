/*
 * Turns the chunk list into the JSON report text. Each chunk's tick count becomes Unix seconds and
 * nanoseconds, then a UTC date text, and the chunk is filed under its writer, superchunk and chunk
 * names. The date arithmetic is done here on integers, without the C library's calendar or the
 * local time zone.
 */
#include "report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

namespace ebbrig {
namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so month lengths follow one formula. Day -1 becomes 719467 and ends as 1969-12-31.
  z += 719468;
  // 146097 days make 400 years. The adjustment rounds negative values down, so the day within the
  // era is never negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher.
  if (m <= 2) ++y;
}

// Names as text: invalid UTF-8 becomes U+FFFD (the serializer's replacement mode does the same
// for values; keys are cleaned here so that sorting sees the final bytes).
std::string clean_utf8(const std::string& s) {
  nlohmann::json j = s;
  return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

using Ordered = nlohmann::json;  // std::map keys: byte-wise order

}  // namespace

std::string format_utc(int64_t unix_seconds, uint32_t nanos) {
  // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, which is 23:59:59 on
  // 1969-12-31.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
  int64_t secs = unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char year[32];
  if (y >= 0 && y <= 9999)
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
  else
    std::snprintf(year, sizeof year, "%+05lld", static_cast<long long>(y));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s-%02u-%02u %02lld:%02lld:%02lld", year, m, d, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Takes the shortest of three, six or nine digits that loses nothing: 123456000 prints as
    // .123456 and 100 as .000000100.
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", nanos);
    out += frac;
  }
  return out + " UTC";
}

UnixTime from_windows_ticks(uint64_t ticks) {
  constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01
  // Dividing before the cast keeps even the largest tick count within int64_t.
  int64_t secs = static_cast<int64_t>(ticks / 10000000ULL) - kEpochDiff;
  // The remainder is at most 9999999, so the product is at most 999999900 and fits. It stays
  // positive before 1970: one tick before the epoch is second -1 plus 999999900 ns.
  return {secs, static_cast<uint32_t>(ticks % 10000000ULL) * 100u};
}

std::string build_report(const std::vector<rerid::db::ChunkTrimInfo>& chunks) {
  Ordered root = Ordered::object();
  for (const auto& c : chunks) {
    UnixTime t = from_windows_ticks(c.blockdata_timestamp);
    Ordered leaf = Ordered::object();
    leaf["sealed"] = c.sealed;
    leaf["size"] = c.size;
    leaf["timestamp_str"] = format_utc(t.seconds, t.nanos);
    // The field is unsigned, so times before 1970 become 0; the text above keeps the real date.
    leaf["timestamp_unix_seconds"] = static_cast<uint64_t>(t.seconds < 0 ? 0 : t.seconds);
    // Indexing creates missing levels on the way, and the assignment replaces a leaf that is
    // already there.
    root[clean_utf8(c.writer_path)][clean_utf8(c.superchunk_path)][clean_utf8(c.chunk_path)] = std::move(leaf);
  }
  return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ebbrig
