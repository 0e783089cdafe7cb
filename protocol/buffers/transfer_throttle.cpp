#include "protocol/buffers/transfer_throttle.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "winsim/clock/clock.h"

namespace {

// The pause in whole milliseconds, truncated; a value the 32-bit field cannot hold (out of range,
// infinite or NaN) is the most negative one, never an undefined conversion.
std::int32_t PauseFromDouble(double value) {
  if (!std::isfinite(value) || value <= static_cast<double>(INT32_MIN) - 1.0 ||
      value >= static_cast<double>(INT32_MAX) + 1.0)
    return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::int32_t ClampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

CTransferThrottle::CTransferThrottle(std::int32_t referenceSpeed) : referenceSpeed_(referenceSpeed) {}

CTransferThrottle::~CTransferThrottle() {
  std::lock_guard<std::mutex> hold(mutex_);
  enabled_ = false;
  accumulated_ = 0;
  debt_ = 0;
}

void CTransferThrottle::Configure(std::int32_t rate) {
  std::lock_guard<std::mutex> hold(mutex_);
  rate_ = rate;
  accumulated_ = 0;
  debt_ = 0;
  step_ = static_cast<std::int32_t>(static_cast<double>(static_cast<float>(rate)) * 0.1);
  // A reference below 1000 B/s has no whole bytes per millisecond: no interval, as for a rate above
  // half the reference.
  const std::int32_t bytesPerMs = referenceSpeed_ / 1000;
  if (referenceSpeed_ <= 0 || rate > referenceSpeed_ / 2 || bytesPerMs == 0) {
    interval_ = 0;
  } else {
    interval_ = step_ / bytesPerMs;
  }
  enabled_ = true;
}

std::int32_t CTransferThrottle::Account(std::int32_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!enabled_ || rate_ < 1) return 0;
  const std::int64_t total = static_cast<std::int64_t>(accumulated_) + bytes;
  if (total < step_) {
    accumulated_ = ClampToInt32(total);
    return 0;
  }
  accumulated_ = 0;
  // A rate below 10 B/s has a step of 0 bytes: the pause arithmetic has no value (0 x infinity).
  if (step_ <= 0) return kNoPause;
  const float step = static_cast<float>(step_);
  const float rate = static_cast<float>(rate_);
  const float ratio = static_cast<float>(total) / step;
  std::int32_t pause = PauseFromDouble((static_cast<double>(step) * 1000.0 / static_cast<double>(rate) - interval_) *
                                       static_cast<double>(ratio));
  pause = std::min(pause, kMaxPauseMs);
  // Nothing to sleep; the debt stays for a later pause.
  if (pause <= 0) return pause;
  if (debt_ > 0) {
    if (pause <= debt_) {
      debt_ -= pause;
      return pause;
    }
    pause -= debt_;
    debt_ = 0;
  }
  const winsim::SteadyClock::time_point before = winsim::SteadyClock::now();
  winsim::Sleep(static_cast<std::uint32_t>(pause));
  const std::int64_t slept =
      std::chrono::duration_cast<std::chrono::nanoseconds>(winsim::SteadyClock::now() - before).count();
  if (slept > static_cast<std::int64_t>(pause) * 1'000'000) debt_ = ClampToInt32(slept / 1'000'000 - pause);
  return pause;
}

std::int32_t CTransferThrottle::step() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return step_;
}

std::int32_t CTransferThrottle::interval() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return interval_;
}

std::int32_t CTransferThrottle::debt() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return debt_;
}

std::int32_t NetworkBytesPerSecond(double mbps) {
  const double bytes = mbps * kBytesPerMbit;
  if (std::isnan(bytes)) return 0;
  if (bytes >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (bytes <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<std::int32_t>(bytes);
}

std::int32_t ReadBytesPerSecond(std::int32_t mibPerSecond) { return ClampToInt32(mibPerSecond * kBytesPerMiB); }
