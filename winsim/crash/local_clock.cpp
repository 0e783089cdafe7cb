/*
 * Converts unix time to local time from a table of zone offsets built beforehand. Prepare samples
 * the offset once a day and bisects to the second of each change, which fills spans_ in ascending
 * order. ToCivil takes the last span already begun, adds its offset and splits the sum into date
 * and time; Now feeds it the real-time clock.
 */
#include "winsim/crash/local_clock.h"

#include <climits>

namespace winsim::crash {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr int kDaysAhead = 3660;

std::int32_t OffsetAt(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

// Days since 1970-01-01 to the proleptic Gregorian date (the well-known era arithmetic).
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
  // Moves day 0 to 0000-03-01, so a leap day ends its year. 1970-01-01 becomes 719468: era 4, year
  // 369, day 306, month index 10, hence January 1.
  days += 719468;
  // Rounds down for negative days too, which keeps dayOfEra in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  *month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

CivilTime CivilFromTm(const struct tm& local, int millisecond) {
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     millisecond};
}

void LocalClock::Prepare() {
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  count_ = 0;
  // Starting at the smallest value gives times before now the present offset, and spans_[count_ -
  // 1] below always exists.
  spans_[count_++] = Span{LLONG_MIN, OffsetAt(now)};
  // Zones change at most a few times a year: a probe a day finds each change, a bisection its second.
  std::int64_t probed = now;
  for (int d = 1; d <= kDaysAhead && count_ < kMaxSpans; ++d) {
    const std::int64_t next = now + d * kDay;
    const std::int32_t offset = OffsetAt(next);
    if (offset != spans_[count_ - 1].offset) {
      std::int64_t before = probed;  // still the old offset
      std::int64_t after = next;     // already the new one
      // The ends close in until adjacent, about 17 halvings for a day; after is then the first
      // second of the new offset.
      while (after - before > 1) {
        const std::int64_t mid = before + (after - before) / 2;
        (OffsetAt(mid) == offset ? after : before) = mid;
      }
      spans_[count_++] = Span{after, offset};
    }
    probed = next;
  }
}

CivilTime LocalClock::Now() const {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ToCivil(static_cast<std::int64_t>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000));
}

CivilTime LocalClock::ToCivil(std::int64_t unixSeconds, int millisecond) const {
  std::int32_t offset = 0;
  for (int i = 0; i < count_; ++i)
    if (unixSeconds >= spans_[i].from) offset = spans_[i].offset;
  const std::int64_t local = unixSeconds + offset;
  std::int64_t days = local / kDay;
  std::int64_t secondOfDay = local % kDay;
  // Division truncates toward zero: -1 gives day 0, second -1, corrected here to day -1, second
  // 86399 (23:59:59).
  if (secondOfDay < 0) {
    secondOfDay += kDay;
    --days;
  }
  CivilTime civil;
  CivilFromDays(days, &civil.year, &civil.month, &civil.day);
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  civil.millisecond = millisecond;
  return civil;
}

}  // namespace winsim::crash
