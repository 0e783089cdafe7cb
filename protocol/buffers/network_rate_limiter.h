// CNetworkRateLimiter: the one network limit of the buffer pool, over the bytes every transfer buffer
// sends and receives. Megabits per second become bytes per second (1 Mbit/s = 131072 B/s); the
// throttle's reference speed is fixed by the first SetRate of the limiter's life. Safe from any
// thread; a rate of 0 makes Account return at once without taking the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "protocol/buffers/transfer_throttle.h"

class CNetworkRateLimiter {
 public:
  static constexpr double kDefaultMaxMbps = 1000.0;

  // `mbps`: the limit (0 or below: none). `maxMbps`: the link's speed without a limit (NETWORK_MAX_MBPS;
  // 0 or below: 1000), used only by the first call. Both convert as NetworkBytesPerSecond does.
  void SetRate(double mbps, double maxMbps);
  // Counts bytes moved on the network and sleeps as the throttle decides; the pause in milliseconds.
  std::int32_t Account(std::int32_t bytes);

  // Bytes per second; 0 when there is no limit.
  std::int64_t rate() const { return rate_.load(); }
  // Null until the first SetRate; for tests, while no other thread sets the rate.
  const CTransferThrottle* throttle() const { return throttle_.get(); }

 private:
  std::unique_ptr<CTransferThrottle> throttle_;
  std::mutex mutex_;
  std::atomic<std::int64_t> rate_{0};
};
