// disk_manager::ExtentSender: copies every RemoteExtent of the disk manager's per-disk lists (the disk's
// raw bytes, or the bytes an extent carries) into the appliance files the extents name, over the data
// channel's buffer pool: the reader runs on the caller's thread, the sends on sender threads through an
// ExtentQueue, and each extent of a disk image file (not ".orig") is followed by a truncate to the
// disk size. One SendAll per object, from one thread; the lists and the pool outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "agent/disk_upload/extent_queue.h"
#include "agent/disks/disk_io_base.h"
#include "agent/disks/physical_disk.h"
#include "protocol/buffers/buffer_manager.h"
#include "winsim/sync/sync.h"

namespace disk_manager {

class ExtentSender {
 public:
  ExtentSender(const std::vector<std::vector<RemoteExtent>>& extents, BufferManager& pool, std::uint64_t chunkSize);

  // 0 everything was read and sent; 1 a send was refused or failed, or a disk read failed (the
  // appliance's image lacks those bytes); 2 the connection was lost. A sender count below 1 runs one.
  std::int32_t SendAll(bool logExtra, std::optional<winsim::Event> stopEvent, std::uint32_t senderCount);
  void ReadExtent(const RemoteExtent& extent);

 private:
  bool StopRequested();
  void SenderLoop();
  void Truncate(const PhysicalDisk& disk, const std::string& name);

  const std::vector<std::vector<RemoteExtent>>& extents_;
  std::map<std::int32_t, std::shared_ptr<PhysicalDisk>> disks_;
  BufferManager& pool_;
  std::uint64_t chunkSize_;
  bool logExtra_ = false;
  ExtentQueue queue_;
  std::atomic<std::int32_t> result_{0};
  std::atomic<bool> readFailed_{false};
  std::optional<winsim::Event> stop_;
};

}  // namespace disk_manager
