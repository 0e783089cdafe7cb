// The crash path's local clock against the C library's conversion, in zones with and without changes.
#include "winsim/crash/local_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

struct ScopedZone {
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (previous)
      setenv("TZ", previous->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> previous;
};

std::int32_t Offset(std::int64_t t) {
  time_t at = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&at, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

void ExpectSameAsCLibrary(const winsim::crash::LocalClock& clock, std::int64_t t) {
  time_t at = static_cast<time_t>(t);
  struct tm local;
  ASSERT_NE(localtime_r(&at, &local), nullptr);
  winsim::crash::CivilTime expected = winsim::crash::CivilFromTm(local, 250);
  winsim::crash::CivilTime got = clock.ToCivil(t, 250);
  EXPECT_EQ(got.year, expected.year) << t;
  EXPECT_EQ(got.month, expected.month) << t;
  EXPECT_EQ(got.day, expected.day) << t;
  EXPECT_EQ(got.hour, expected.hour) << t;
  EXPECT_EQ(got.minute, expected.minute) << t;
  EXPECT_EQ(got.second, expected.second) << t;
  EXPECT_EQ(got.millisecond, 250) << t;
}

TEST(LocalClockTest, AgreesWithTheCLibraryForNineYearsAndAtEveryZoneChange) {
  const char* zones[] = {
      "UTC0",
      "CET-1CEST,M3.5.0,M10.5.0/3",     // changes in spring and autumn
      "AEST-10AEDT,M10.1.0,M4.1.0/3",   // southern: summer time across the new year
      "<+0530>-5:30",                   // a half-hour offset, no changes
      "<-0330>3:30<-0230>,M3.2.0,M11.1.0",  // west of UTC, half hours and changes
  };
  constexpr std::int64_t kStep = 3 * 3600 + 17;  // not a divisor of a day: every hour of the day is met
  constexpr std::int64_t kSpan = 9LL * 366 * 86400;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    ScopedZone scoped(zone);
    winsim::crash::LocalClock clock;
    clock.Prepare();
    const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
    int changes = 0;
    for (std::int64_t t = now; t < now + kSpan; t += kStep) {
      ExpectSameAsCLibrary(clock, t);
      if (Offset(t) == Offset(t + kStep)) continue;
      // The exact second of the change, and the seconds on both sides of it.
      std::int64_t before = t;
      std::int64_t after = t + kStep;
      while (after - before > 1) {
        const std::int64_t mid = before + (after - before) / 2;
        (Offset(mid) == Offset(t) ? before : after) = mid;
      }
      ExpectSameAsCLibrary(clock, before);
      ExpectSameAsCLibrary(clock, after);
      ++changes;
    }
    if (std::string(zone).find(',') != std::string::npos) {
      EXPECT_GE(changes, 16);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(LocalClockTest, UnpreparedItTellsUniversalTime) {
  winsim::crash::LocalClock clock;
  winsim::crash::CivilTime t = clock.ToCivil(951782400 + 86399, 0);  // 2000-02-29 23:59:59 UTC
  EXPECT_EQ(t.year, 2000);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.minute, 59);
  EXPECT_EQ(t.second, 59);
}

}  // namespace
