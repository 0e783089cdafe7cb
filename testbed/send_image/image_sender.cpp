/*
 * Feeds a device to the appliance block by block. SendAll takes a buffer from the pool, labels it
 * through Fill and starts an overlapped read; from then on the workers own the buffer and call
 * back into this object through its `transmitter` pointer. The object must therefore outlive all
 * reads in flight, which SendAll ensures by waiting until the pool is full again. State shared
 * with the workers is atomic or guarded by `mutex_`.
 */
#include "testbed/send_image/image_sender.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "winsim/clock/clock.h"

namespace testbed {

void ImageSender::Fill(AsyncOverLapped* buffer, std::int64_t block, std::uint32_t length) {
  const std::uint64_t position = static_cast<std::uint64_t>(block) * BufferManager::kBlockSize;
  // The read position and the send offset are the same number, so a block lands in the image where
  // it lay on the device.
  buffer->SetPosition(position);
  buffer->m_offset = static_cast<std::int64_t>(position);
  buffer->m_length = length;
  buffer->m_startOffset = 0;
  buffer->dataRequest.volumeId = volumeId_;
  AttachBuffer(buffer, block);
}

bool ImageSender::SendAll(BufferManager& pool) {
  const std::uint64_t size = device_.size();
  // Rounds up so that a partial last block is sent: 200,000 bytes make 4 blocks, the last one
  // 3,392 bytes long.
  const std::uint64_t count = (size + BufferManager::kBlockSize - 1) / BufferManager::kBlockSize;
  bool issued = true;
  for (std::uint64_t block = 0; block < count && !IsCancelled(); ++block) {
    AsyncOverLapped* buffer = pool.GetBuffer();
    const std::uint64_t left = size - block * BufferManager::kBlockSize;
    Fill(buffer, static_cast<std::int64_t>(block),
         static_cast<std::uint32_t>(std::min<std::uint64_t>(left, BufferManager::kBlockSize)));
    const winsim::WinError error = device_.Read(buffer->area(), buffer->m_length, buffer);
    // Only a pending read passes the buffer on to a worker. After any other result it must be put
    // back here, or the wait below would never see a full pool.
    if (error != winsim::kErrorIoPending) {
      pool.PutBuffer(buffer);
      SetState(kStateFailed);
      AppendError("read of block " + std::to_string(block) + " failed at once: " + std::to_string(error) + "\r\n");
      RequestStop();
      issued = false;
      break;
    }
    // Counts reads started, whereas `sent_` counts blocks reported through MarkBlockSent.
    ++blocks_;
  }
  while (pool.freeCount() != pool.bufferCount()) winsim::Sleep(10);
  // The state is read after the wait, so a failure recorded while the last buffers were in flight
  // still makes the pass fail.
  return issued && GetState() != kStateFailed && GetState() != kStateInterrupted;
}

std::int32_t ImageSender::RereadAndSendBlock(AsyncOverLapped* buffer, bool ignoreReadErrors) {
  {
    // Several workers can be here at once. The lock covers only the insert, so the slow sector
    // reads run in parallel.
    std::lock_guard<std::mutex> hold(mutex_);
    rereads_.insert(buffer->m_blockNumber);
  }
  const std::uint32_t sector = device_.sectorSize();
  const std::uint64_t position = static_cast<std::uint64_t>(buffer->m_blockNumber) * BufferManager::kBlockSize;
  const std::uint32_t length = std::min<std::uint32_t>(BufferManager::kBlockSize,
                                                       static_cast<std::uint32_t>(device_.size() - position));
  for (std::uint32_t at = 0; at < length; at += sector) {
    std::uint32_t done = 0;
    if (device_.ReadAt(position + at, buffer->area() + at, sector, &done) != winsim::kErrorSuccess) {
      // Without tolerance the first bad sector gives up the block and nothing is sent. With it,
      // zeros take the sector's place, so stale buffer content is not sent and later sectors keep
      // their offsets.
      if (!ignoreReadErrors) return 1;
      std::memset(buffer->area() + at, 0, sector);
    }
  }
  Fill(buffer, buffer->m_blockNumber, length);
  const std::int32_t result = buffer->sendData();
  // Passes 0 and 2 through and folds every other result into 1.
  return result == 2 ? 2 : result == 0 ? 0 : 1;
}

bool ImageSender::IsBlockChanged(std::int64_t, const unsigned char* data, std::uint32_t length, BlockDigest& digest) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, length);
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return true;
}

std::set<std::int64_t> ImageSender::Rereads() const {
  // Returns a copy made under the lock, so the caller can walk it while workers still insert.
  std::lock_guard<std::mutex> hold(mutex_);
  return rereads_;
}

}  // namespace testbed
