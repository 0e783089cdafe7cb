// A buffer owner for tests: stored digests in memory (BLAKE3 of the block, as the hash file keeps
// them), an optional recording local cache, a recorded hash queue and sent set, and a scripted reread.
// Safe from several workers at once.
#pragma once

#include <blake3.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocol/buffers/buffer_manager.h"

// Connects buffers to scripted answers: AttachBuffer ties a buffer to a block and to this object,
// and the later overrides return preset results while recording what they were asked. Workers
// share the records and the stored digests under mutex_. A test sets the answers first, runs the
// buffers, then reads the records through With.
class TestOwner : public BufferOwnerBase {
 public:
  explicit TestOwner(std::string volume = "vol-1") : volume_(std::move(volume)) {}

  static BlockDigest Digest(const void* data, std::size_t length) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, data, length);
    BlockDigest digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
  }

  void StoreDigest(std::int64_t block, const BlockDigest& digest) {
    std::lock_guard<std::mutex> hold(mutex_);
    stored_[block] = digest;
  }

  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override {
    buffer->m_blockNumber = block;
    buffer->transmitter = this;
  }
  // The script runs with mutex_ held, so reread_ must not call StoreDigest, With or another method
  // that takes the lock.
  std::int32_t RereadAndSendBlock(AsyncOverLapped* buffer, bool ignoreReadErrors) override {
    std::lock_guard<std::mutex> hold(mutex_);
    rereads_.push_back(buffer->m_blockNumber);
    lastIgnore_ = ignoreReadErrors;
    return reread_ ? reread_(buffer) : rereadResult_;
  }
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                      BlockDigest& digest) override {
    // Hashed before locking, so workers can hash in parallel; the caller gets the digest even for
    // an unchanged block.
    digest = Digest(data, length);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = stored_.find(block);
    if (it == stored_.end() || it->second == BlockDigest{}) return true;
    return it->second != digest;
  }
  bool HasLocalCache() const override { return hasCache_; }
  bool WriteLocalCache(const BlockDigest& digest, const unsigned char*, std::uint32_t) override {
    std::lock_guard<std::mutex> hold(mutex_);
    cached_.push_back(digest);
    return cacheResult_;
  }
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t block, const BlockDigest&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    queued_.push_back(block);
    return queueResult_;
  }
  void MarkBlockSent(std::int64_t block) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // A block marked twice stays once in sent_ but brings marks_ to 2, which exposes repeated
    // marks.
    sent_.insert(block);
    ++marks_;
  }
  std::string VolumeName() const override { return volume_; }

  // Set before the buffers are used.
  bool hasCache_ = true;
  bool cacheResult_ = true;
  std::int32_t queueResult_ = 0;
  std::int32_t rereadResult_ = 1;
  std::function<std::int32_t(AsyncOverLapped*)> reread_;

  // Holds the lock while f runs, so f may touch the fields but not call locking methods. Plain
  // auto drops references: returning a container copies it.
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> hold(mutex_);
    return f(*this);
  }
  std::vector<BlockDigest> cached_;
  std::vector<std::int64_t> queued_;
  std::vector<std::int64_t> rereads_;
  std::set<std::int64_t> sent_;
  int marks_ = 0;
  bool lastIgnore_ = false;

 private:
  std::string volume_;
  std::mutex mutex_;
  std::map<std::int64_t, BlockDigest> stored_;
};
