// CTransferThrottle: a byte-rate limit. Callers report the bytes they are about to move and the
// throttle puts the calling thread to sleep so that the average stays at the configured rate. Safe
// from any thread: one mutex guards every field and is held through the sleep, so a pause holds up
// the whole stream the throttle limits. Sleeps and time come from the process clock (winsim/clock).
#pragma once

#include <cstdint>
#include <mutex>

class CTransferThrottle {
 public:
  // The pause length Account gives when the arithmetic has no meaningful value (a step of 0 bytes):
  // no sleep follows it.
  static constexpr std::int32_t kNoPause = INT32_MIN;
  static constexpr std::int32_t kMaxPauseMs = 5000;

  // `referenceSpeed`: bytes per second the traffic would reach without a limit.
  explicit CTransferThrottle(std::int32_t referenceSpeed);
  ~CTransferThrottle();
  CTransferThrottle(const CTransferThrottle&) = delete;
  CTransferThrottle& operator=(const CTransferThrottle&) = delete;

  // Bytes per second; below 1 means no limit. Forgets the counted traffic and the debt.
  void Configure(std::int32_t rate);
  // Counts `bytes`; once a step (10 % of the rate) is complete, decides a pause, sleeps it (less what
  // earlier over-sleep left as debt) and returns it in milliseconds; 0 when nothing was decided.
  std::int32_t Account(std::int32_t bytes);

  // For tests and the log.
  std::int32_t step() const;
  std::int32_t interval() const;
  std::int32_t debt() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::int32_t rate_ = 0;
  std::int32_t step_ = 0;
  std::int32_t referenceSpeed_ = 0;
  std::int32_t accumulated_ = 0;
  std::int32_t interval_ = 0;
  std::int32_t debt_ = 0;
};

// The units of the two limits, in the throttle's 32-bit bytes per second. A limit beyond that field
// is held at its largest value of the same sign instead of wrapping into "no limit" or into another
// limit; NaN is no limit (0).
inline constexpr double kBytesPerMbit = 131072.0;  // 2^20 bits / 8
inline constexpr std::int64_t kBytesPerMiB = 1 << 20;
// The read throttle's reference speed: 100 MiB/s.
inline constexpr std::int32_t kReadReferenceSpeed = 0x6400000;
std::int32_t NetworkBytesPerSecond(double mbps);
std::int32_t ReadBytesPerSecond(std::int32_t mibPerSecond);
