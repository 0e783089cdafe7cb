// The local cache: the one interface through which the agent reaches its local chunk store, and its
// three kinds: LocalCacheRerid over a store opened through the library, LocalCacheNull that stores
// nothing, and LocalCacheErrorsHandlingWrapper that turns write failures into successes up to a
// limit. The agent holds a cache by shared reference; every kind may be called from several threads
// at once (LocalCacheRerid serialises its library calls with one mutex, Interrupt excepted).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/local_cache/rerid_api.h"
#include "common/config/config_file.h"

namespace LocalCache {

// A block's key: the 32-byte digest of the block as the volume's hash file keeps it.
using BlockKey = std::array<std::uint8_t, 32>;
struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const {
    std::size_t h;  // the digest's bytes are already well mixed
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};
using KeySet = std::unordered_set<BlockKey, BlockKeyHash>;

// The cancel flag whose address the library's canceler callback receives: non-zero asks a call
// waiting between retries to give up.
using CancelFlag = std::atomic<std::uint8_t>;

class ILocalCache {
 public:
  virtual ~ILocalCache() = default;
  virtual bool Write(const BlockKey& key, const std::uint8_t* data, std::uint32_t length) = 0;
  virtual bool Flush() = 0;
  // The given keys that the store holds.
  virtual std::optional<KeySet> Read(const std::vector<BlockKey>& keys) = 0;
  virtual bool StartVerification(std::uint32_t thresholdBlocks) = 0;
  virtual bool StopVerification() = 0;
  // (chunks removed, blocks compacted).
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(
      std::uint64_t maxAgeSeconds) = 0;
  virtual bool PauseVerification() = 0;
  virtual bool ResumeVerification() = 0;
  virtual bool SaveVerificationResults() = 0;
  virtual std::optional<std::uint32_t> GetWritersNumber() = 0;
  virtual std::optional<std::uint64_t> GetSize() = 0;
  // The size reached.
  virtual std::optional<std::uint64_t> RescanAndTrim(std::uint64_t targetBytes,
                                                     std::optional<std::uint64_t> minAgeSeconds,
                                                     std::optional<std::uint64_t> maxAgeSeconds) = 0;
  virtual bool Close() = 0;
  virtual bool IsEnabled() = 0;
  // Makes a library call in progress give up at its next retry wait; returns once it has returned.
  virtual void Interrupt() = 0;
};

// A store opened through the library. Writes collect in pending records and reach the store in
// batches of `batchSize`; a failed batch is reported and dropped. Every operation but Interrupt
// holds the mutex for its whole run. Destruction closes the store without writing pending records.
class LocalCacheRerid final : public ILocalCache {
 public:
  static constexpr std::uint32_t kMaxBatchSize = 1024;

  // Owns `store` and `cancel` (the canceler context the store was opened with); `config` is
  // rezeze.cfg, read for LOCAL_CACHE_MODE when a write fails; `path` is the cache path as set.
  LocalCacheRerid(const ReridApi& api, rerid_store* store, std::uint32_t batchSize,
                  std::unique_ptr<CancelFlag> cancel, CConfigFile& config, std::string path);
  ~LocalCacheRerid() override;
  LocalCacheRerid(const LocalCacheRerid&) = delete;
  LocalCacheRerid& operator=(const LocalCacheRerid&) = delete;

  bool Write(const BlockKey& key, const std::uint8_t* data, std::uint32_t length) override;
  bool Flush() override;
  std::optional<KeySet> Read(const std::vector<BlockKey>& keys) override;
  bool StartVerification(std::uint32_t thresholdBlocks) override;
  bool StopVerification() override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(
      std::uint64_t maxAgeSeconds) override;
  bool PauseVerification() override;
  bool ResumeVerification() override;
  bool SaveVerificationResults() override;
  std::optional<std::uint32_t> GetWritersNumber() override;
  std::optional<std::uint64_t> GetSize() override;
  std::optional<std::uint64_t> RescanAndTrim(std::uint64_t targetBytes, std::optional<std::uint64_t> minAgeSeconds,
                                             std::optional<std::uint64_t> maxAgeSeconds) override;
  bool Close() override;
  bool IsEnabled() override { return true; }
  void Interrupt() override;

 private:
  struct PendingWrite {
    BlockKey key;
    std::vector<std::uint8_t> data;
  };

  // Under the mutex: sends every pending record in one call and drops them whatever the result.
  bool WriteBatch();
  // Under the mutex: "Closing Rerid database", clears the handle, closes the old one.
  bool CloseStore();
  // Under the mutex: one store call with its error logged and freed; false on an error.
  template <class... Params, class... Args>
  bool StoreCall(rerid_error* (*function)(Params...), const char* name, Args&&... args);

  std::mutex mutex_;
  const ReridApi& api_;
  rerid_store* store_;
  const std::uint32_t batchSize_;
  std::vector<PendingWrite> pending_;
  std::unique_ptr<CancelFlag> cancel_;
  const std::string path_;
  CConfigFile& config_;
};

// Stores nothing: writes and verification calls succeed, lookups find nothing.
class LocalCacheNull final : public ILocalCache {
 public:
  bool Write(const BlockKey&, const std::uint8_t*, std::uint32_t) override { return true; }
  bool Flush() override { return true; }
  std::optional<KeySet> Read(const std::vector<BlockKey>&) override { return std::nullopt; }
  bool StartVerification(std::uint32_t) override { return true; }
  bool StopVerification() override { return true; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(std::uint64_t) override {
    return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
  }
  bool PauseVerification() override { return true; }
  bool ResumeVerification() override { return true; }
  bool SaveVerificationResults() override { return true; }
  std::optional<std::uint32_t> GetWritersNumber() override { return std::nullopt; }
  std::optional<std::uint64_t> GetSize() override { return 0; }
  std::optional<std::uint64_t> RescanAndTrim(std::uint64_t, std::optional<std::uint64_t>,
                                             std::optional<std::uint64_t>) override {
    return 0;
  }
  bool Close() override { return true; }
  bool IsEnabled() override { return false; }
  void Interrupt() override {}
};

// Write and Flush failures answer true until `maxFailures` of them were counted; from then on those
// two calls answer `resultAfterLimit` without reaching the wrapped cache. Everything else passes
// through.
class LocalCacheErrorsHandlingWrapper final : public ILocalCache {
 public:
  LocalCacheErrorsHandlingWrapper(std::shared_ptr<ILocalCache> cache, std::uint32_t maxFailures,
                                  bool resultAfterLimit)
      : cache_(std::move(cache)), maxFailures_(maxFailures), resultAfterLimit_(resultAfterLimit) {}

  bool Write(const BlockKey& key, const std::uint8_t* data, std::uint32_t length) override;
  bool Flush() override;
  std::optional<KeySet> Read(const std::vector<BlockKey>& keys) override { return cache_->Read(keys); }
  bool StartVerification(std::uint32_t thresholdBlocks) override { return cache_->StartVerification(thresholdBlocks); }
  bool StopVerification() override { return cache_->StopVerification(); }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> StopVerificationAndCompact(
      std::uint64_t maxAgeSeconds) override {
    return cache_->StopVerificationAndCompact(maxAgeSeconds);
  }
  bool PauseVerification() override { return cache_->PauseVerification(); }
  bool ResumeVerification() override { return cache_->ResumeVerification(); }
  bool SaveVerificationResults() override { return cache_->SaveVerificationResults(); }
  std::optional<std::uint32_t> GetWritersNumber() override { return cache_->GetWritersNumber(); }
  std::optional<std::uint64_t> GetSize() override { return cache_->GetSize(); }
  std::optional<std::uint64_t> RescanAndTrim(std::uint64_t targetBytes, std::optional<std::uint64_t> minAgeSeconds,
                                             std::optional<std::uint64_t> maxAgeSeconds) override {
    return cache_->RescanAndTrim(targetBytes, minAgeSeconds, maxAgeSeconds);
  }
  bool Close() override { return cache_->Close() || resultAfterLimit_; }
  bool IsEnabled() override { return cache_->IsEnabled(); }
  void Interrupt() override { cache_->Interrupt(); }

  std::uint32_t failures() const { return failures_.load(); }

 private:
  template <class Call>
  bool Counted(Call&& call);

  std::shared_ptr<ILocalCache> cache_;
  const std::uint32_t maxFailures_;
  const bool resultAfterLimit_;
  std::atomic<std::uint32_t> failures_{0};
};

}  // namespace LocalCache
