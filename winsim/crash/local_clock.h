// Local time for code that may not take locks (the crash path): the C library's conversion takes the
// time zone's lock, so LocalClock asks it once, before any crash, for the zone's offsets from now to
// ten years ahead and later turns the real-time clock into local time with arithmetic only. Prepare
// from one thread before the clock is shared; Now and ToCivil are then async-signal-safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace winsim::crash {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The broken-down form of a struct tm and a millisecond.
CivilTime CivilFromTm(const struct tm& local, int millisecond);

class LocalClock {
 public:
  // Reads the offsets (localtime_r). Not for the crash path.
  void Prepare();
  // The local time now. Before Prepare: universal time.
  CivilTime Now() const;
  CivilTime ToCivil(std::int64_t unixSeconds, int millisecond) const;

 private:
  struct Span {
    std::int64_t from;   // first second of the span (unix time)
    std::int32_t offset; // seconds east of UTC
  };
  static constexpr int kMaxSpans = 48;  // two changes a year and a few more
  Span spans_[kMaxSpans] = {};
  int count_ = 0;
};

}  // namespace winsim::crash
