// The owner interface of a transfer buffer: what the data channel and the completion port workers
// ask of the transmitter whose block a buffer carries (the change decision, the local cache, the
// hash queue, the block bitmap, its state, error text and stop), and BufferOwnerBase, which keeps the
// state, error text and stop parts for its subclasses. Owners outlive the buffers attached to them.
// Every operation may be called from several workers at once; the base's members are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "winsim/sync/sync.h"

class AsyncOverLapped;

// A block's 32-byte BLAKE3 digest; all zeros means that no digest is known.
using BlockDigest = std::array<unsigned char, 32>;

class IBufferOwner {
 public:
  // Transmitter states the data channel sets.
  static constexpr std::int32_t kStateFailed = 4;
  static constexpr std::int32_t kStateInterrupted = 5;

  virtual ~IBufferOwner() = default;

  // Stores the block index in the buffer and this owner as its transmitter.
  virtual void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) = 0;
  // True when the stop flag is set or the state is failed or interrupted.
  virtual bool IsCancelled() const = 0;
  // After a failed overlapped read: 0 read again and sent, 2 could not be sent, other: not handled.
  virtual std::int32_t RereadAndSendBlock(AsyncOverLapped* buffer, bool ignoreReadErrors) = 0;
  // Completion-key and own-handler notifications of the workers.
  virtual void OnCompletion(AsyncOverLapped* /*buffer*/) {}
  virtual void OnBufferCompleted(AsyncOverLapped* /*buffer*/) {}

  // Computes the block's digest into `digest`; true when it differs from the stored one.
  virtual bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                              BlockDigest& digest) = 0;
  virtual bool HasLocalCache() const = 0;
  // The local cache's Write of the block under its digest.
  virtual bool WriteLocalCache(const BlockDigest& digest, const unsigned char* data, std::uint32_t length) = 0;
  // 0 queued, 1 failed, or the flush's result when the queue became full.
  virtual std::int32_t QueueHash(AsyncOverLapped* buffer, std::int64_t block, const BlockDigest& digest) = 0;
  virtual void MarkBlockSent(std::int64_t block) = 0;
  // The volume name the data channel's messages give.
  virtual std::string VolumeName() const = 0;

  virtual std::int32_t GetState() const = 0;
  virtual void SetState(std::int32_t state) = 0;
  virtual std::string GetError() const = 0;
  // Appends "==>" and the text.
  virtual void AppendError(const std::string& text) = 0;
  // AppendError unless the text already holds `marker` / unless it is not empty; one check and
  // append, so two workers cannot both add the entry.
  virtual void AppendErrorUnlessContains(const std::string& marker, const std::string& text) = 0;
  virtual void AppendErrorIfEmpty(const std::string& text) = 0;
  // Sets the stop flag and signals the wake event.
  virtual void RequestStop() = 0;

  // The overlapped reads of this owner's blocks still in flight: counted when one is issued, and
  // released by the worker once its completion is handled (sent, read again or failed), so that
  // the owner ends only after every read's outcome is known.
  virtual void ReadIssued() = 0;
  virtual void ReadHandled() = 0;
};

// The state, error text, stop flag and wake event of an owner.
class BufferOwnerBase : public IBufferOwner {
 public:
  bool IsCancelled() const override {
    const std::int32_t state = state_.load();
    return stop_.load() || state == kStateFailed || state == kStateInterrupted;
  }
  std::int32_t GetState() const override { return state_.load(); }
  void SetState(std::int32_t state) override { state_.store(state); }
  std::string GetError() const override {
    std::lock_guard<std::mutex> hold(errorMutex_);
    return error_;
  }
  void AppendError(const std::string& text) override {
    std::lock_guard<std::mutex> hold(errorMutex_);
    error_ += "==>" + text;
  }
  void AppendErrorUnlessContains(const std::string& marker, const std::string& text) override {
    std::lock_guard<std::mutex> hold(errorMutex_);
    if (error_.find(marker) == std::string::npos) error_ += "==>" + text;
  }
  void AppendErrorIfEmpty(const std::string& text) override {
    std::lock_guard<std::mutex> hold(errorMutex_);
    if (error_.empty()) error_ += "==>" + text;
  }
  void RequestStop() override {
    stop_.store(true);
    wake_.Set();
  }
  void ReadIssued() override { readsInFlight_.fetch_add(1); }
  void ReadHandled() override { readsInFlight_.fetch_sub(1); }
  std::int64_t ReadsInFlight() const { return readsInFlight_.load(); }
  bool StopRequested() const { return stop_.load(); }
  const winsim::Event& WakeEvent() const { return wake_; }

 private:
  std::atomic<std::int32_t> state_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> readsInFlight_{0};
  winsim::Event wake_{winsim::Event::ResetMode::kManual, false};
  mutable std::mutex errorMutex_;
  std::string error_;
};
