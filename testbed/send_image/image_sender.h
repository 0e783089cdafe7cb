// ImageSender: the buffer owner of the end-to-end path, standing where a volume transmitter will:
// one overlapped 64 KiB read per block of a device, through the pool's buffers and the completion
// port workers, to the appliance. Every block counts as changed (no hash file, no local cache); a
// block whose overlapped read failed is read again sector by sector (unreadable sectors become zeros
// when told to tolerate them) and sent synchronously. One object per pass; the workers call it from
// their threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "protocol/buffers/buffer_manager.h"
#include "winsim/iocp/overlapped_device.h"

namespace testbed {

class ImageSender : public BufferOwnerBase {
 public:
  ImageSender(winsim::OverlappedDevice& device, std::string volumeId) : device_(device), volumeId_(std::move(volumeId)) {}

  // Reads every block of the device into the pool's buffers; returns once every buffer is back.
  // False when the pass was cancelled (state, error text) or a read failed at once.
  bool SendAll(BufferManager& pool);

  std::uint64_t blocks() const { return blocks_.load(); }
  std::set<std::int64_t> Rereads() const;

  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override {
    buffer->m_blockNumber = block;
    buffer->transmitter = this;
  }
  std::int32_t RereadAndSendBlock(AsyncOverLapped* buffer, bool ignoreReadErrors) override;
  // Computes the block's BLAKE3 digest; every block counts as changed.
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length, BlockDigest& digest) override;
  bool HasLocalCache() const override { return false; }
  bool WriteLocalCache(const BlockDigest&, const unsigned char*, std::uint32_t) override { return true; }
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t, const BlockDigest&) override { return 0; }
  void MarkBlockSent(std::int64_t) override { ++sent_; }
  std::string VolumeName() const override { return volumeId_; }

  std::uint64_t sent() const { return sent_.load(); }

 private:
  void Fill(AsyncOverLapped* buffer, std::int64_t block, std::uint32_t length);

  winsim::OverlappedDevice& device_;
  std::string volumeId_;
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  std::set<std::int64_t> rereads_;
};

}  // namespace testbed
