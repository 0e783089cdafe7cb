#include "protocol/buffers/network_rate_limiter.h"

void CNetworkRateLimiter::SetRate(double mbps, double maxMbps) {
  const double reference = maxMbps > 0.0 ? maxMbps : kDefaultMaxMbps;
  const std::int32_t rate = NetworkBytesPerSecond(mbps);
  std::lock_guard<std::mutex> hold(mutex_);
  rate_.store(rate);
  // The reference speed is fixed by the first call of the limiter's life.
  if (!throttle_) throttle_ = std::make_unique<CTransferThrottle>(NetworkBytesPerSecond(reference));
  throttle_->Configure(rate);
}

std::int32_t CNetworkRateLimiter::Account(std::int32_t bytes) {
  if (rate_.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(mutex_);
  return throttle_ ? throttle_->Account(bytes) : 0;
}
