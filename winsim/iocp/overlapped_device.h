// Overlapped reads of a file, disk, volume or shadow copy opened through the storage layer: ReadFile
// with an OVERLAPPED on a handle opened with FILE_FLAG_OVERLAPPED answers kErrorIoPending and
// completes later on the completion port the handle was associated with, from a small pool of read
// threads of its own. Requests the storage layer would refuse outright (on devices and unbuffered
// handles a buffer, position or length off the sector size: 87; a position at or past the end: 38)
// fail at once without a packet. Close aborts the requests not yet started (995) and waits for the running
// ones, so no buffer is written once it returns. Faults for tests: the device vanishes after N reads,
// FSCTL_ALLOW_EXTENDED_DASD_IO fails. Every member is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "winsim/iocp/completion_port.h"
#include "winsim/storage/storage_handle.h"

namespace winsim {

inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

class OverlappedDevice {
 public:
  static constexpr std::size_t kReadThreads = 4;

  // CreateFileW(path, GENERIC_READ, read/write sharing, OPEN_EXISTING, flags). Without
  // kFileFlagOverlapped in `flags` the handle serves only ReadAt.
  static WinError Open(std::wstring_view path, std::uint32_t flags, std::unique_ptr<OverlappedDevice>* device);
  ~OverlappedDevice();
  OverlappedDevice(const OverlappedDevice&) = delete;
  OverlappedDevice& operator=(const OverlappedDevice&) = delete;

  // CreateIoCompletionPort(handle, port, key, 0): completions of this handle go to `port` with `key`.
  WinError Associate(PortHandle port, std::uintptr_t key);
  // ReadFile(handle, buffer, length, null, overlapped) at the overlapped's position.
  WinError Read(void* buffer, std::uint32_t length, Overlapped* overlapped);
  // A synchronous positioned read, for the paths that read outside the port.
  WinError ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done);
  // FSCTL_ALLOW_EXTENDED_DASD_IO: nothing to do here, unless a failure was injected.
  WinError AllowExtendedDasdIo() const;
  // Waits until every read issued so far has completed (its packet posted), as waiting on each
  // request's OVERLAPPED does; a handle can then be closed without aborting any of them.
  void WaitForPendingReads();
  // CloseHandle. kErrorInvalidHandle when already closed.
  WinError Close();

  struct ReadRecord {
    std::uint64_t offset;
    std::uint32_t length;
    bool overlapped;
  };
  // The most recent kReadLogLimit reads asked of the handle, oldest first: a bounded record, as a
  // handle may serve millions of reads in a backup.
  static constexpr std::size_t kReadLogLimit = 65536;
  std::vector<ReadRecord> ReadLog() const;

  // Test faults: after `reads` reads every later one fails with `error` (2 or 15: the device is gone).
  void SetVanishAfter(std::size_t reads, WinError error);
  void SetDasdFailure(WinError error);
  // While paused, queued requests wait and none starts.
  void SetPausedForTesting(bool paused);

  // The storage handle beneath, for the device controls (DeviceIoControl) of its holder.
  const StorageHandle& handle() const { return handle_; }
  std::uint64_t size() const { return size_; }
  std::uint32_t sectorSize() const { return sectorSize_; }

 private:
  struct Request {
    void* buffer;
    std::uint32_t length;
    Overlapped* overlapped;
  };
  OverlappedDevice() = default;
  void Serve();
  WinError CheckAtOnce(const void* buffer, std::uint64_t offset, std::uint32_t length) const;
  WinError Fault();
  void Note(std::uint64_t offset, std::uint32_t length, bool overlapped);  // under mutex_

  StorageHandle handle_;
  bool overlapped_ = false;
  bool unbuffered_ = false;
  bool device_ = false;
  std::uint64_t size_ = 0;
  std::uint32_t sectorSize_ = 1;

  mutable std::mutex mutex_;
  // `work_` wakes one read thread per queued request (all of them on close or resume); `idle_` wakes
  // the waiters for the reads in progress once none runs.
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Request> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;
  bool paused_ = false;
  PortHandle port_ = 0;
  std::uintptr_t key_ = 0;
  std::vector<std::thread> threads_;
  std::deque<ReadRecord> log_;
  std::size_t reads_ = 0;
  std::size_t vanishAfter_ = SIZE_MAX;
  WinError vanishError_ = kErrorSuccess;
  WinError dasdFailure_ = kErrorSuccess;
};

}  // namespace winsim
