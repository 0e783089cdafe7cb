#include "winsim/clock/clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "winsim/profile/profile.h"

namespace winsim {
namespace {

using RealSteady = std::chrono::steady_clock;

// The state of the installed ManualClock. `waits` and the wake-ups run under `m`; the time itself is
// an atomic, so a waiter reads it under its own mutex without taking `m` (see TimedWait's rule).
struct ManualState {
  std::mutex m;
  std::condition_variable registered;  // a wait was registered
  std::vector<TimedWait::Registration*> waits;
  std::atomic<std::int64_t> steadyNs{0};
  std::int64_t startNs = 0;
  std::chrono::system_clock::time_point calendarStart;
  std::int64_t endAtOnceMs = -1;  // EndWaitsAtOnce's bound; -1: none
  std::vector<std::chrono::milliseconds> begun;
};

std::atomic<ManualState*> g_manual{nullptr};

// Above this the scale stops meaning "faster" and starts meaning "no waits at all".
constexpr std::int64_t kMaxScale = 1'000'000;

std::uint32_t ReadScale() {
  const std::optional<std::int64_t> scale = profile::Integer({"time_scale"});
  if (!scale || *scale < 2 || *scale > kMaxScale) return 1;
  return static_cast<std::uint32_t>(*scale);
}

// The real steady time at which scaled time starts counting; fixed at its first use.
RealSteady::time_point ScaleOrigin() {
  static const RealSteady::time_point origin = RealSteady::now();
  return origin;
}

// `ms` of clock time as real time under the machine's scale.
std::chrono::nanoseconds RealSpan(std::uint32_t ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms) * 1'000'000 / TimeScale());
}

// Wakes every registered wait whose deadline the clock reached. Caller holds state.m.
void WakeExpired(ManualState& state) {
  const SteadyClock::time_point now{SteadyClock::duration(state.steadyNs.load())};
  for (TimedWait::Registration* wait : state.waits) {
    if (wait->deadline > now) continue;
    std::lock_guard<std::mutex> lock(*wait->mutex);
    wait->cv->notify_all();
  }
}

}  // namespace

SteadyClock::time_point SteadyClock::now() {
  if (ManualState* manual = g_manual.load()) return time_point(duration(manual->steadyNs.load()));
  const std::uint32_t scale = TimeScale();
  if (scale == 1) return time_point(std::chrono::duration_cast<duration>(RealSteady::now().time_since_epoch()));
  const RealSteady::time_point origin = ScaleOrigin();  // before the reading, so it never lies ahead
  const RealSteady::duration passed = RealSteady::now() - origin;
  return time_point(std::chrono::duration_cast<duration>(origin.time_since_epoch() + passed * scale));
}

std::chrono::system_clock::time_point CalendarNow() {
  if (ManualState* manual = g_manual.load()) {
    return manual->calendarStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::nanoseconds(manual->steadyNs.load() - manual->startNs));
  }
  return std::chrono::system_clock::now();
}

LocalTime LocalTimeNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(CalendarNow());
  struct tm local {};
  LocalTime time;
  if (::localtime_r(&now, &local) == nullptr) return time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  time.second = local.tm_sec;
  time.weekday = local.tm_wday;
  return time;
}

std::uint64_t GetSystemTimeAsFileTime() {
  // 100-ns units between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;
  const std::int64_t units =
      std::chrono::duration_cast<std::chrono::nanoseconds>(CalendarNow().time_since_epoch()).count() / 100;
  return static_cast<std::uint64_t>(units + kUnixEpochAsFileTime);
}

void Sleep(std::uint32_t ms) {
  if (ms != kInfinite && g_manual.load() == nullptr) {
    std::this_thread::sleep_for(RealSpan(ms));
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  TimedWait wait(m, cv, ms);
  std::unique_lock<std::mutex> lock(m);
  wait.Until(lock, [] { return false; });
}

std::uint32_t TimeScale() {
  static const std::uint32_t scale = ReadScale();
  return scale;
}

TimedWait::TimedWait(std::mutex& mutex, std::condition_variable& cv, std::uint32_t ms)
    : cv_(cv), registration_{&mutex, &cv, {}} {
  if (ms == 0) return;
  if (ms == kInfinite) {
    kind_ = Kind::kUnbounded;
    return;
  }
  if (ManualState* manual = g_manual.load()) {
    kind_ = Kind::kManual;
    std::lock_guard<std::mutex> lock(manual->m);
    registration_.deadline = SteadyClock::time_point(SteadyClock::duration(manual->steadyNs.load())) +
                             std::chrono::milliseconds(ms);
    manual->begun.emplace_back(ms);
    if (manual->endAtOnceMs >= 0 && static_cast<std::int64_t>(ms) >= manual->endAtOnceMs) {
      manual->steadyNs = registration_.deadline.time_since_epoch().count();
      WakeExpired(*manual);
    }
    manual->waits.push_back(&registration_);
    manual->registered.notify_all();
    return;
  }
  kind_ = Kind::kReal;
  realDeadline_ = RealSteady::now() + RealSpan(ms);
}

TimedWait::~TimedWait() {
  if (kind_ != Kind::kManual) return;
  ManualState* manual = g_manual.load();
  if (manual == nullptr) return;
  std::lock_guard<std::mutex> lock(manual->m);
  auto& waits = manual->waits;
  waits.erase(std::remove(waits.begin(), waits.end(), &registration_), waits.end());
}

bool TimedWait::ManualExpired() const {
  const ManualState* manual = g_manual.load();
  // A clock removed under a waiter (against the rule) ends the wait rather than leave it forever.
  if (manual == nullptr) return true;
  return SteadyClock::duration(manual->steadyNs.load()) >= registration_.deadline.time_since_epoch();
}

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point calendarStart) {
  auto* state = new ManualState;
  state->startNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(RealSteady::now().time_since_epoch()).count();
  state->steadyNs = state->startNs;
  state->calendarStart = calendarStart;
  ManualState* none = nullptr;
  if (!g_manual.compare_exchange_strong(none, state)) {
    delete state;
    throw std::logic_error("a manual clock is installed already");
  }
}

ManualClock::~ManualClock() { delete g_manual.exchange(nullptr); }

void ManualClock::Advance(std::chrono::nanoseconds by) {
  ManualState& state = *g_manual.load();
  std::lock_guard<std::mutex> lock(state.m);
  state.steadyNs += by.count();
  WakeExpired(state);
}

bool ManualClock::AdvanceToNextDeadline(std::size_t waitsAhead, std::chrono::milliseconds realLimit) {
  ManualState& state = *g_manual.load();
  std::unique_lock<std::mutex> lock(state.m);
  // The earliest deadline ahead; set whenever findAhead answers true (at least one wait is ahead).
  SteadyClock::time_point next = SteadyClock::time_point::max();
  auto findAhead = [&] {
    const SteadyClock::time_point now{SteadyClock::duration(state.steadyNs.load())};
    next = SteadyClock::time_point::max();
    std::size_t ahead = 0;
    for (const TimedWait::Registration* wait : state.waits) {
      if (wait->deadline <= now) continue;  // passed already; its thread has yet to wake
      ++ahead;
      next = std::min(next, wait->deadline);
    }
    return ahead >= std::max<std::size_t>(waitsAhead, 1);
  };
  if (!state.registered.wait_for(lock, realLimit, findAhead)) return false;
  state.steadyNs = next.time_since_epoch().count();
  WakeExpired(state);
  return true;
}

void ManualClock::EndWaitsAtOnce(std::chrono::milliseconds atLeast) {
  ManualState& state = *g_manual.load();
  std::lock_guard<std::mutex> lock(state.m);
  state.endAtOnceMs = atLeast.count();
}

std::vector<std::chrono::milliseconds> ManualClock::WaitsBegun() const {
  ManualState& state = *g_manual.load();
  std::lock_guard<std::mutex> lock(state.m);
  return state.begun;
}

std::size_t ManualClock::Waiting() const {
  ManualState& state = *g_manual.load();
  std::lock_guard<std::mutex> lock(state.m);
  return state.waits.size();
}

}  // namespace winsim
