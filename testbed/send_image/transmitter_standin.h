// TransmitterStandIn: the read path's transmitter side without control files, for the send-image
// command, the read loop's benchmark and the read path's tests. Every block counts as changed (its
// BLAKE3 digest is computed and sent, nothing is compared or cached). SendUsedBlocks runs the volume
// pass of a file system that change detection does not read: the used clusters from the volume
// bitmap, the appliance's copy truncated to the data end, then the last block, the bad clusters and
// the read loop. One object per pass on one thread; the workers call the owner side from theirs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/transfer/vol_transmitter_common.h"

namespace testbed {

class TransmitterStandIn : public CVolTransmitterCommon {
 public:
  using CVolTransmitterCommon::CVolTransmitterCommon;

  // Opens `device`, takes its geometry (from NTFS, else from Windows), sends its used blocks and its
  // last block and waits until every pool buffer is back. 0, or 1 with the error text saying why.
  int SendUsedBlocks(const std::wstring& device);

  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override {
    buffer->m_blockNumber = block;
    buffer->transmitter = this;
  }
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length, BlockDigest& digest) override;
  bool HasLocalCache() const override { return false; }
  bool WriteLocalCache(const BlockDigest&, const unsigned char*, std::uint32_t) override { return true; }
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t, const BlockDigest&) override { return 0; }
  void MarkBlockSent(std::int64_t) override { ++sent_; }

  // Blocks the appliance accepted.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace testbed
