/*
 * Reads disk regions chunk by chunk on the calling thread and sends them from several threads, the
 * bounded queue holding the reader back when the sends are slower. The first nonzero send code
 * stays in result_, while a failed read is noted apart in readFailed_. A failed send or a stop
 * event closes the queue, which releases a reader waiting for room and lets the senders leave.
 */
#include "agent/disk_upload/extent_sender.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/logging/log_manager.h"

namespace disk_manager {

// The clamp guards both ends: with a chunk of 0 ReadExtent would never advance, and a chunk above
// the block size could overrun the buffer that SenderLoop copies into.
ExtentSender::ExtentSender(const std::vector<std::vector<RemoteExtent>>& extents, BufferManager& pool,
                           std::uint64_t chunkSize)
    : extents_(extents), pool_(pool), chunkSize_(std::clamp<std::uint64_t>(chunkSize, 1, BufferManager::kBlockSize)) {}

// Wait(0) only polls. Closing the queue passes the stop on to threads blocked in Push or Pop.
bool ExtentSender::StopRequested() {
  if (!stop_ || stop_->Wait(0) != winsim::kWaitObject0) return false;
  queue_.Close();
  return true;
}

std::int32_t ExtentSender::SendAll(bool logExtra, std::optional<winsim::Event> stopEvent, std::uint32_t senderCount) {
  CLogManager& log = CLogManager::GetInstance();
  log.LogRaw(kLogToFile, L"Sending disk partition information...\r\n");
  logExtra_ = logExtra;
  stop_ = std::move(stopEvent);
  if (senderCount < 1) {
    // Without a sender nobody drains the queue and the reader would wait for ever.
    log.LogWarning(kLogToFile, L"SR_SENDER_COUNT is %lu, using 1 sender\r\n", static_cast<unsigned long>(senderCount));
    senderCount = 1;
  }
  std::vector<std::thread> senders;
  for (std::uint32_t i = 0; i < senderCount; ++i) senders.emplace_back([this] { SenderLoop(); });
  bool stopped = false;
  for (const std::vector<RemoteExtent>& list : extents_) {
    for (const RemoteExtent& extent : list) {
      // The assignment records the stop, because this break leaves only the inner loop and the
      // outer one tests the flag next.
      if ((stopped = StopRequested())) break;
      ReadExtent(extent);
    }
    if (stopped || (stopped = StopRequested())) break;
  }
  // Must come before the joins: a sender waiting in Pop leaves only when the queue is closed and
  // empty.
  queue_.Close();
  for (std::thread& sender : senders) sender.join();
  std::int32_t result = result_.load();
  // A send code goes first, so a lost connection stays 2 even when a read failed as well.
  if (result == 0 && readFailed_.load()) result = 1;
  log.LogRaw(kLogToFile, L"Sending disk partition information finished %s errors.\r\n",
             result != 0 ? L"with" : L"without");
  return result;
}

void ExtentSender::ReadExtent(const RemoteExtent& extent) {
  CLogManager& log = CLogManager::GetInstance();
  auto found = disks_.find(extent.disk);
  // Each disk is opened once for all its extents; a null result is kept too, so the open is not
  // tried again.
  if (found == disks_.end()) found = disks_.emplace(extent.disk, OpenPhysicalDisk(extent.disk)).first;
  const std::shared_ptr<PhysicalDisk>& disk = found->second;
  if (!disk) return;
  std::int64_t remaining = extent.here.size, source = extent.here.skip, target = extent.there.skip, used = 0;
  while (remaining > 0) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(chunkSize_), remaining);
    std::vector<std::uint8_t> data;
    if (extent.here.bytes) {
      data.assign(static_cast<std::size_t>(n), 0);
      const std::int64_t carried = static_cast<std::int64_t>(extent.here.bytes->size());
      // Past the carried bytes the chunk stays zero. With size 1024, 600 carried bytes and chunks
      // of 512, the second chunk copies 88 bytes and leaves 424 zeros.
      if (used < carried)
        std::memcpy(data.data(), extent.here.bytes->data() + used, static_cast<std::size_t>(std::min(n, carried - used)));
    } else {
      data = disk->ReadAt(static_cast<std::uint64_t>(source), static_cast<std::uint32_t>(n));
    }
    if (data.empty()) {
      // A failed read does not end the extent: the positions still advance by n, so later chunks
      // keep their places.
      readFailed_.store(true);
      // The appliance's copy keeps whatever it held in this range: always worth a warning.
      log.LogWarning(kLogToFile, L"Cannot read disk data: file=%S, skip=%lld, count=%lld.\r\n", extent.name,
                     static_cast<long long>(source), static_cast<long long>(n));
      if (logExtra_)
        log.LogVerbose(kLogToFile,
                       L"disk_manager::ExtentSender::ReadExtent: read did not return any data: file=%S, skip=%lld, "
                       L"count=%lld. (0x%08lx)\r\n",
                       extent.name, static_cast<long long>(source), static_cast<long long>(n), 0ul);
    }
    queue_.Push({std::move(data), target, extent.name});
    source += n;
    target += n;
    used += n;
    remaining -= n;
  }
  Truncate(*disk, extent.name);
}

void ExtentSender::Truncate(const PhysicalDisk& disk, const std::string& name) {
  if (name.find(kOriginalSuffix) != std::string::npos) return;
  const std::uint64_t size = disk.GetDiskSize();
  disk.GetUsedSize();  // logs its own warnings about the table
  CLogManager::GetInstance().LogInfo(kLogToFile, L"Send truncate for %S as %llu\r\n", name,
                                     static_cast<unsigned long long>(size));
  AsyncOverLapped* buffer = pool_.GetBuffer();
  if (!buffer) return;
  buffer->truncateRequest.__set_volumeId(name);
  buffer->m_offset = static_cast<std::int64_t>(size);
  // An image file left at another length is no whole disk: the send did not succeed.
  if (const std::int32_t code = buffer->sendTruncate(); code != 0) {
    std::int32_t none = 0;
    // Replaces only 0, so an earlier failure is kept. The queue stays open here, and the remaining
    // chunks are still sent.
    result_.compare_exchange_strong(none, code);
  }
  pool_.PutBuffer(buffer);
}

void ExtentSender::SenderLoop() {
  for (;;) {
    if (StopRequested()) return;
    std::optional<ExtentChunk> chunk = queue_.Pop();
    if (!chunk) return;
    if (chunk->data.empty()) continue;
    AsyncOverLapped* buffer = pool_.GetBuffer();
    if (!buffer) {
      std::int32_t none = 0;
      result_.compare_exchange_strong(none, 1);
      queue_.Close();
      return;
    }
    buffer->transmitter = nullptr;
    buffer->m_blockNumber = -1;
    buffer->m_startOffset = 0;
    buffer->dataRequest.__set_volumeId(chunk->name);
    buffer->m_length = static_cast<std::uint32_t>(chunk->data.size());
    buffer->m_offset = chunk->offset;
    std::memcpy(buffer->area(), chunk->data.data(), chunk->data.size());
    const std::int32_t code = buffer->sendData();
    // Returned before the code is looked at, so the failure path gives the buffer back as well.
    pool_.PutBuffer(buffer);
    if (code != 0) {
      std::int32_t none = 0;
      result_.compare_exchange_strong(none, code);
      queue_.Close();
      return;
    }
  }
}

}  // namespace disk_manager
