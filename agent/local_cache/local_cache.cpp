/*
 * Wraps a Rerid store as a block cache that collects writes into batches, and adds a second
 * wrapper that hides a limited number of write failures. A single mutex guards the store handle
 * and the pending queue, and it is held throughout each library call. Write fills the queue;
 * WriteBatch empties it when it is full, on Flush and on Close. Most other operations go through
 * StoreCall, which refuses a closed store and turns library errors into log lines and a plain
 * result. Interrupt is the exception to the locking, as it has to reach a call that is already
 * running.
 */
#include "agent/local_cache/local_cache.h"

#include <algorithm>

#include "agent/local_cache/local_cache_errors.h"
#include "common/logging/log_manager.h"

namespace LocalCache {
namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// A call on a store that was closed already: the library is not asked with a null handle.
bool RefuseClosed(const char* function) {
  Log().LogError(kLogToFile, L"Local cache: %S called after the store was closed\r\n", function);
  return false;
}

}  // namespace

LocalCacheRerid::LocalCacheRerid(const ReridApi& api, rerid_store* store, std::uint32_t batchSize,
                                 std::unique_ptr<CancelFlag> cancel, CConfigFile& config, std::string path)
    : api_(api),
      store_(store),
      batchSize_(std::clamp<std::uint32_t>(batchSize, 1, kMaxBatchSize)),
      cancel_(cancel != nullptr ? std::move(cancel) : std::make_unique<CancelFlag>(0)),
      path_(std::move(path)),
      config_(config) {
  pending_.reserve(batchSize_);
}

// Call Close first if queued blocks must be kept. The remote connection is cancelled by path after
// the store is closed, and only if the library offers that function.
LocalCacheRerid::~LocalCacheRerid() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (store_ != nullptr) CloseStore();  // pending records are not written
  }
  if (api_.cancel_remote_connection != nullptr) api_.cancel_remote_connection(path_.c_str());
}

template <class... Params, class... Args>
bool LocalCacheRerid::StoreCall(rerid_error* (*function)(Params...), const char* name, Args&&... args) {
  if (store_ == nullptr) return RefuseClosed(name);
  ReridError error = CallRerid(api_, function, name, store_, std::forward<Args>(args)...);
  if (!error) return true;
  LogAndFreeReridError(error);
  return false;
}

bool LocalCacheRerid::Write(const BlockKey& key, const std::uint8_t* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The block is copied, so the caller may reuse its buffer at once. True can mean merely queued:
  // with a batch size of 4, three writes return without a library call and the fourth reports the
  // outcome for all four.
  pending_.push_back({key, std::vector<std::uint8_t>(data, data + length)});
  if (pending_.size() < batchSize_) return true;
  return WriteBatch();
}

bool LocalCacheRerid::WriteBatch() {
  // Write drains the queue at batchSize_, which is at most kMaxBatchSize, so n covers the whole
  // queue.
  const std::size_t n = std::min<std::size_t>(pending_.size(), kMaxBatchSize);
  if (store_ == nullptr) {
    pending_.clear();
    // An empty queue counts as success, which lets Close be called twice and return true both
    // times.
    return n == 0 || RefuseClosed("rerid_write_batch");
  }
  // The library gets the keys as one packed array, key i at i * sizeof(BlockKey), with parallel
  // arrays for data and lengths. The data pointers refer into pending_, which must not change
  // until the call returns.
  std::vector<std::uint8_t> keys(n * sizeof(BlockKey));
  std::vector<const std::uint8_t*> data(n);
  std::vector<std::uint32_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(keys.data() + i * sizeof(BlockKey), pending_[i].key.data(), sizeof(BlockKey));
    data[i] = pending_[i].data.data();
    lengths[i] = static_cast<std::uint32_t>(pending_[i].data.size());
  }
  ReridError error = CallRerid(api_, api_.write_batch, "rerid_write_batch", store_, keys.data(), data.data(),
                               lengths.data(), n, RERID_KEY_KIND_DIGEST32, 0u, 0u);
  const bool ok = !error;
  if (!ok) {
    // The report needs the error, so it comes before the call that frees it.
    ReportLocalCacheWriteError(config_, error);
    LogAndFreeReridError(error);
  }
  // The queue is emptied after a failure too: the blocks of a failed batch are dropped, not
  // retried.
  pending_.clear();
  return ok;
}

bool LocalCacheRerid::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // If the batch fails, the library's flush is not called. One lock spans both steps, so no other
  // Write gets in between.
  return WriteBatch() && StoreCall(api_.flush, "rerid_flush");
}

// Returns which of the keys the store holds. Blocks still queued in pending_ are not looked at. An
// empty set means none was found, while nullopt means the question could not be answered.
std::optional<KeySet> LocalCacheRerid::Read(const std::vector<BlockKey>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (store_ == nullptr) {
    RefuseClosed("rerid_read_data");
    return std::nullopt;
  }
  // Checked before reading, because the length and free functions are called directly below, and a
  // result that could not be freed would leak.
  for (const auto& [function, name] : {std::pair{api_.read_result_len != nullptr, "rerid_read_result_len"},
                                       std::pair{api_.read_result_get != nullptr, "rerid_read_result_get"},
                                       std::pair{api_.read_result_free != nullptr, "rerid_read_result_free"}}) {
    if (function) continue;
    ReridError missing = ReridError::Unavailable(api_, name);
    LogAndFreeReridError(missing);
    return std::nullopt;
  }
  std::vector<std::uint8_t> flat(keys.size() * sizeof(BlockKey));
  for (std::size_t i = 0; i < keys.size(); ++i) std::memcpy(flat.data() + i * sizeof(BlockKey), keys[i].data(), sizeof(BlockKey));
  rerid_read_result* result = nullptr;
  ReridError error =
      CallRerid(api_, api_.read_data, "rerid_read_data", store_, flat.data(), keys.size(), RERID_READ_PRESENCE, &result);
  if (error) {
    LogAndFreeReridError(error);
    return std::nullopt;
  }
  KeySet found;
  const std::size_t count = api_.read_result_len(result);
  for (std::size_t i = 0; i < count; ++i) {
    std::uintptr_t key = 0, value = 0;
    ReridError failed = CallRerid(api_, api_.read_result_get, "rerid_read_result_get", result, i, &key, &value);
    if (failed) {
      LogAndFreeReridError(failed);
      // One unreadable entry is left out of the answer and the rest are still collected.
      continue;
    }
    if (key == 0) continue;
    BlockKey held;
    // key is an address handed out by the result, so the bytes are copied before the result is
    // freed.
    std::memcpy(held.data(), reinterpret_cast<const std::uint8_t*>(key), held.size());
    found.insert(held);
  }
  api_.read_result_free(result);
  return found;
}

bool LocalCacheRerid::StartVerification(std::uint32_t thresholdBlocks) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreCall(api_.verification_start, "rerid_verification_start", thresholdBlocks);
}

bool LocalCacheRerid::StopVerification() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreCall(api_.verification_stop, "rerid_verification_stop");
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> LocalCacheRerid::StopVerificationAndCompact(
    std::uint64_t maxAgeSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t removed = 0, compacted = 0;
  if (!StoreCall(api_.verification_stop_and_compact, "rerid_verification_stop_and_compact", maxAgeSeconds, &removed,
                 &compacted)) {
    return std::nullopt;
  }
  // The first number is what was removed, the second what was compacted.
  return std::make_pair(removed, compacted);
}

bool LocalCacheRerid::PauseVerification() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreCall(api_.verification_pause, "rerid_verification_pause");
}

bool LocalCacheRerid::ResumeVerification() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreCall(api_.verification_resume, "rerid_verification_resume");
}

bool LocalCacheRerid::SaveVerificationResults() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StoreCall(api_.save_verification_results, "rerid_save_verification_results");
}

std::optional<std::uint32_t> LocalCacheRerid::GetWritersNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t writers = 0;
  if (!StoreCall(api_.get_writers_number, "rerid_get_writers_number", &writers)) return std::nullopt;
  return writers;
}

std::optional<std::uint64_t> LocalCacheRerid::GetSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t bytes = 0;
  if (!StoreCall(api_.get_size, "rerid_get_size", &bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> LocalCacheRerid::RescanAndTrim(std::uint64_t targetBytes,
                                                            std::optional<std::uint64_t> minAgeSeconds,
                                                            std::optional<std::uint64_t> maxAgeSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed rescan ends the operation before anything is trimmed.
  if (!StoreCall(api_.rescan, "rerid_rescan", 1u)) return std::nullopt;
  std::uint64_t reached = 0;
  // An absent age limit is passed as 0, so the library cannot tell it from an explicit 0.
  if (!StoreCall(api_.trim, "rerid_trim", targetBytes, minAgeSeconds.value_or(0), maxAgeSeconds.value_or(0), &reached)) {
    return std::nullopt;
  }
  return reached;
}

bool LocalCacheRerid::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both steps run before their results are combined, so the store is closed even when the last
  // batch fails.
  const bool written = WriteBatch();
  const bool closed = CloseStore();
  return written && closed;
}

bool LocalCacheRerid::CloseStore() {
  if (store_ == nullptr) return true;  // closed before
  Log().LogRaw(kLogToFile, L"Closing Rerid database\r\n");
  // The handle is cleared before the library call, so a failed close still leaves the store closed
  // and the handle is never passed to the library again. The caller must hold mutex_.
  rerid_store* old = std::exchange(store_, nullptr);
  ReridError error = CallRerid(api_, api_.close, "rerid_close", old);
  if (!error) return true;
  LogAndFreeReridError(error);
  return false;
}

void LocalCacheRerid::Interrupt() {
  // Set before locking, because the running call holds the mutex; taking the lock first would just
  // wait for it to finish by itself. The flag is lowered again under the lock so that later calls
  // are not cancelled.
  cancel_->exchange(1);
  std::lock_guard<std::mutex> lock(mutex_);  // the call in progress has returned once this is held
  cancel_->exchange(0);
}

template <class Call>
bool LocalCacheErrorsHandlingWrapper::Counted(Call&& call) {
  // Below the limit the caller sees true even for a failed call. With a limit of 3, the third
  // failure logs the warning, and from then on calls are not made and resultAfterLimit_ is
  // returned. Successes do not lower the count.
  if (failures_.load() >= maxFailures_) return resultAfterLimit_;
  if (!call()) {
    // fetch_add gives each failing thread its own number, so just one of them meets the limit
    // exactly and logs.
    if (failures_.fetch_add(1) + 1 == maxFailures_) {
      Log().LogWarning(kLogToFile, L"LocalCache write failures count exceed limit (%i) \r\n", maxFailures_);
    }
  }
  return true;
}

bool LocalCacheErrorsHandlingWrapper::Write(const BlockKey& key, const std::uint8_t* data, std::uint32_t length) {
  return Counted([&] { return cache_->Write(key, data, length); });
}

bool LocalCacheErrorsHandlingWrapper::Flush() {
  // Shares the failure count with Write, so failures of either kind use up the same limit.
  return Counted([&] { return cache_->Flush(); });
}

}  // namespace LocalCache
