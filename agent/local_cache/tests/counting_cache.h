// CountingCache: a double of LocalCache::ILocalCache for the backup cycle's tests: its Flush answers
// what the test programs, IsEnabled what it was made with, and Interrupt, Flush and IsEnabled are
// counted; writes are taken and dropped, reads find nothing. Owned by the test through shared
// ownership; safe from any thread (the transmitters and the cycle call it at once).
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/local_cache/local_cache.h"

namespace local_cache_test {

class CountingCache final : public LocalCache::ILocalCache {
 public:
  explicit CountingCache(bool enabled = true) : enabled_(enabled) {}

  void SetFlushResult(bool result) { flushResult_.store(result); }
  std::uint32_t interrupts() const { return interrupts_.load(); }
  std::uint32_t flushes() const { return flushes_.load(); }
  std::uint32_t enabledQueries() const { return enabledQueries_.load(); }

  bool Write(const LocalCache::BlockKey&, const std::uint8_t*, std::uint32_t) override { return true; }
  bool Flush() override {
    ++flushes_;
    return flushResult_.load();
  }
  std::optional<LocalCache::KeySet> Read(const std::vector<LocalCache::BlockKey>&) override {
    return LocalCache::KeySet{};
  }
  bool StartVerification(std::uint32_t) override { return true; }
  bool StopVerification() override { return true; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(std::uint64_t) override {
    return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
  }
  bool PauseVerification() override { return true; }
  bool ResumeVerification() override { return true; }
  bool SaveVerificationResults() override { return true; }
  std::optional<std::uint32_t> GetWritersNumber() override { return 1; }
  std::optional<std::uint64_t> GetSize() override { return 0; }
  std::optional<std::uint64_t> RescanAndTrim(std::uint64_t, std::optional<std::uint64_t>,
                                             std::optional<std::uint64_t>) override {
    return 0;
  }
  bool Close() override { return true; }
  bool IsEnabled() override {
    ++enabledQueries_;
    return enabled_;
  }
  void Interrupt() override { ++interrupts_; }

 private:
  const bool enabled_;
  std::atomic<bool> flushResult_{true};
  std::atomic<std::uint32_t> interrupts_{0};
  std::atomic<std::uint32_t> flushes_{0};
  std::atomic<std::uint32_t> enabledQueries_{0};
};

}  // namespace local_cache_test
