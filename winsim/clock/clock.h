// The process clock: the one source of calendar time, steady time, sleeps and the deadlines of timed
// waits (winsim/sync's waits run on it). It reads real time unless one of two test modes is on:
//  - A time scale for a whole machine: "time_scale" of MachineRoot()/machine_profile.json, a whole
//    number above 1, read once per process at the first timed call. Sleeps and timed waits end that
//    many times sooner and steady time runs that many times faster; calendar time stays real. Every
//    process of that machine root runs at the same pace.
//  - A ManualClock that a test installs: time stands still until the test advances it; a sleep or a
//    timed wait whose deadline the clock passes is woken by the advance (no polling).
// Thread rules: every function is safe from any thread. A ManualClock is installed and removed while
// no other thread uses the clock: made before a test starts its threads, destroyed after they joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace winsim {

// A wait time that never ends (Windows' INFINITE), for Sleep's callers and every timed wait.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Steady time of the process clock. Its time points are a type of their own, so they are never
// mixed up with the system's steady clock, which a time scale or a manual clock leaves behind.
struct SteadyClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock>;
  static constexpr bool is_steady = true;
  static time_point now();
};

// Calendar time: real, also under a time scale; under a ManualClock its start plus what was advanced.
std::chrono::system_clock::time_point CalendarNow();

// Local wall-clock time of CalendarNow() in the process's time zone (GetLocalTime); weekday 0 is Sunday.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0..6
};
LocalTime LocalTimeNow();

// Calendar time as a FILETIME: 100-nanosecond units since 1601-01-01 UTC (GetSystemTimeAsFileTime).
std::uint64_t GetSystemTimeAsFileTime();

// Sleeps `ms` of clock time (kInfinite: for good).
void Sleep(std::uint32_t ms);

// The machine's time scale, read once per process; 1 when the profile sets none. A ManualClock
// takes the place of the scale while it lives.
std::uint32_t TimeScale();

// A wait on a condition variable bounded by `ms` of clock time (kInfinite: unbounded, 0: one look).
// Make it before locking the wait's mutex and let it go after unlocking: under a ManualClock it
// registers the pair, and ManualClock::Advance locks that mutex to wake the waiter, so no thread may
// hold the mutex while it makes or drops a TimedWait, or while it advances a ManualClock.
//
//   TimedWait wait(state.m, state.cv, ms);
//   std::unique_lock<std::mutex> lock(state.m);
//   bool got = wait.Until(lock, [&] { return state.ready; });
class TimedWait {
 public:
  TimedWait(std::mutex& mutex, std::condition_variable& cv, std::uint32_t ms);
  ~TimedWait();
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;

  // With `lock` holding the mutex: waits until `done()` (called with the lock held) gives true, and
  // gives true; or false once the time is up with `done()` still false. Notifications of the
  // condition variable make it look again, as do spurious wake-ups.
  template <class Done>
  bool Until(std::unique_lock<std::mutex>& lock, Done done);

  // Internal: a manual clock's record of this wait.
  struct Registration {
    std::mutex* mutex;
    std::condition_variable* cv;
    SteadyClock::time_point deadline;
  };

 private:
  enum class Kind { kLook, kUnbounded, kReal, kManual };
  bool ManualExpired() const;

  std::condition_variable& cv_;
  Kind kind_ = Kind::kLook;
  std::chrono::steady_clock::time_point realDeadline_{};
  Registration registration_;
};

// The test mode that replaces the process clock while the object lives (one at a time). Steady and
// calendar time start at their real values, or calendar time at `calendarStart` when given, and move
// only through Advance.
class ManualClock {
 public:
  ManualClock();
  explicit ManualClock(std::chrono::system_clock::time_point calendarStart);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves time on by `by` and wakes every sleep and timed wait whose deadline it reached.
  void Advance(std::chrono::nanoseconds by);
  // Waits in real time, at most `realLimit`, until at least `waitsAhead` sleeps or timed waits have
  // their deadline still ahead, then advances to the nearest of those deadlines; false when they did
  // not come. A loop of timed steps runs at once under a test that calls this once per step; a test
  // with more waiting threads names how many it expects, so a step that has not yet begun its next
  // wait is not jumped over by another thread's longer one.
  bool AdvanceToNextDeadline(std::size_t waitsAhead = 1,
                             std::chrono::milliseconds realLimit = std::chrono::seconds(30));
  // Sleeps and timed waits in progress.
  std::size_t Waiting() const;

  // From now on a sleep or timed wait of at least `atLeast` moves the clock to its deadline as it
  // begins, so it ends at once (waits on events it watches still see them set). Shorter ones keep
  // waiting for an advance. For code that waits on one thread between other work.
  void EndWaitsAtOnce(std::chrono::milliseconds atLeast);
  // The length of every sleep and timed wait begun under this clock, in order.
  std::vector<std::chrono::milliseconds> WaitsBegun() const;
};

template <class Done>
bool TimedWait::Until(std::unique_lock<std::mutex>& lock, Done done) {
  switch (kind_) {
    case Kind::kLook:
      return done();
    case Kind::kUnbounded:
      cv_.wait(lock, done);
      return true;
    case Kind::kReal:
      return cv_.wait_until(lock, realDeadline_, done);
    case Kind::kManual:
      while (!done()) {
        if (ManualExpired()) return false;
        cv_.wait(lock);
      }
      return true;
  }
  return done();
}

}  // namespace winsim
