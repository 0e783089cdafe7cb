/*
 * Reads an opened file or device either directly on the caller's thread or through a queue served
 * by worker threads that post each result to a completion port. Associate has to precede Read, as
 * it supplies the port and starts the workers. One mutex guards the queue, the state flags, the
 * counters and the read log, and is released during the actual reading. Close aborts what is
 * queued, waits for what is running and joins the workers before it closes the handle they read
 * from.
 */
#include "winsim/iocp/overlapped_device.h"

#include <cstdint>

#include "winsim/storage/device.h"

namespace winsim {

WinError OverlappedDevice::Open(std::wstring_view path, std::uint32_t flags,
                                std::unique_ptr<OverlappedDevice>* device) {
  std::unique_ptr<OverlappedDevice> made(new OverlappedDevice);
  // The overlapped flag is kept out of the open and only remembered, because the worker queue
  // provides the asynchrony. On failure the half-made object is destroyed and `device` stays
  // untouched.
  if (WinError error = CreateFileW(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting,
                                   flags & ~kFileFlagOverlapped, &made->handle_))
    return error;
  made->overlapped_ = (flags & kFileFlagOverlapped) != 0;
  made->unbuffered_ = (flags & kFileFlagNoBuffering) != 0;
  // A device brings its own size and sector size; a plain file is asked for its size and keeps the
  // initial sectorSize_.
  if (const storage::Device* opened = made->handle_.device()) {
    made->device_ = true;
    made->size_ = opened->size;
    made->sectorSize_ = opened->sectorSize;
  } else if (WinError error = GetFileSizeEx(made->handle_, &made->size_)) {
    return error;
  }
  *device = std::move(made);
  return kErrorSuccess;
}

OverlappedDevice::~OverlappedDevice() { Close(); }

WinError OverlappedDevice::Associate(PortHandle port, std::uintptr_t key) {
  if (!IsCompletionPort(port)) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return kErrorInvalidHandle;
  if (!overlapped_) return kErrorInvalidParameter;
  // A later call may change port and key. Requests still queued then complete on the new port,
  // since Serve reads both when it takes a request; the threads are started only once.
  port_ = port;
  key_ = key;
  if (threads_.empty())
    for (std::size_t i = 0; i < kReadThreads; ++i) threads_.emplace_back([this] { Serve(); });
  return kErrorSuccess;
}

WinError OverlappedDevice::CheckAtOnce(const void* buffer, std::uint64_t offset, std::uint32_t length) const {
  // Devices are never cached, so their reads follow the unbuffered rules whatever the flags said.
  if (unbuffered_ || device_) {
    // With 512-byte sectors, offset 1024 and length 4096 pass, while offset 1000 fails with a
    // remainder of 488. The buffer's address has to be a multiple as well.
    const bool misaligned = offset % sectorSize_ != 0 || length % sectorSize_ != 0;
    const bool bufferMisaligned = reinterpret_cast<std::uintptr_t>(buffer) % sectorSize_ != 0;
    if (misaligned || bufferMisaligned) return kErrorInvalidParameter;
  }
  // Only the start is compared with the size: a read that begins before the end and runs past it
  // is let through to ReadFileAt.
  if (offset >= size_) return kErrorHandleEof;
  return kErrorSuccess;
}

WinError OverlappedDevice::Fault() {
  // Called with the mutex held: counts the read and tells whether the device is gone.
  ++reads_;
  // With vanishAfter_ at 3, reads one to three pass and the fourth and all later ones fail. Reads
  // refused by CheckAtOnce are not counted.
  return reads_ > vanishAfter_ ? vanishError_ : kErrorSuccess;
}

// Only kErrorIoPending promises a packet; any other result is final and posts nothing. The queue
// stores the pointers, so buffer and overlapped must stay valid until the packet arrives.
WinError OverlappedDevice::Read(void* buffer, std::uint32_t length, Overlapped* overlapped) {
  if (!overlapped) return kErrorInvalidParameter;
  const std::uint64_t offset = overlapped->position();
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return kErrorInvalidHandle;
  if (!overlapped_ || !port_) return kErrorInvalidParameter;
  // Logged before the checks, so reads refused by them show up in the log too.
  Note(offset, length, true);
  if (WinError error = CheckAtOnce(buffer, offset, length)) return error;
  if (WinError gone = Fault()) return gone;
  // Set before a worker can take the request, so the pending mark cannot overwrite the final
  // result.
  overlapped->Internal = kErrorIoPending;
  overlapped->InternalHigh = 0;
  queue_.push_back({buffer, length, overlapped});
  work_.notify_one();
  return kErrorIoPending;
}

WinError OverlappedDevice::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done) {
  *done = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return kErrorInvalidHandle;
    Note(offset, length, false);
    if (WinError error = CheckAtOnce(buffer, offset, length)) return error;
    if (WinError gone = Fault()) return gone;
  }
  return ReadFileAt(handle_, offset, buffer, length, done);
}

void OverlappedDevice::Serve() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // Pausing leaves requests in the queue, but closing wakes the workers even while paused.
    work_.wait(hold, [this] { return closed_ || (!paused_ && !queue_.empty()); });
    if (closed_ && queue_.empty()) return;
    Request request = queue_.front();
    queue_.pop_front();
    // Raised before the lock is released, so a request is at every moment either queued or counted
    // as running; WaitForPendingReads and Close depend on this.
    ++running_;
    const PortHandle port = port_;
    const std::uintptr_t key = key_;
    hold.unlock();
    std::uint32_t done = 0;
    const WinError error = ReadFileAt(handle_, request.overlapped->position(), request.buffer, request.length, &done);
    if (error == kErrorSuccess) {
      PostQueuedCompletionStatus(port, done, key, request.overlapped);
    } else {
      PostFailedCompletion(port, key, request.overlapped, error);
    }
    hold.lock();
    // The packet is posted before the count drops, so whoever waits for idle finds the posting
    // already done.
    if (--running_ == 0) idle_.notify_all();
  }
}

WinError OverlappedDevice::AllowExtendedDasdIo() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) return kErrorInvalidHandle;
  return dasdFailure_;
}

void OverlappedDevice::WaitForPendingReads() {
  std::unique_lock<std::mutex> hold(mutex_);
  // Closing also ends this wait. While the device is paused with requests queued, it lasts until
  // someone resumes or closes.
  idle_.wait(hold, [this] { return closed_ || (queue_.empty() && running_ == 0); });
}

WinError OverlappedDevice::Close() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // Only the first call does the work. A second one, such as the destructor's after an explicit
    // Close, returns here at once, without waiting for the first to finish.
    if (closed_) return kErrorInvalidHandle;
    closed_ = true;
    // Requests not yet started end as aborted; the running ones finish their read first.
    for (const Request& request : queue_) PostFailedCompletion(port_, key_, request.overlapped, kErrorOperationAborted);
    queue_.clear();
    work_.notify_all();
    idle_.notify_all();
    // The wait gives up the mutex, which the workers need to lower the running count.
    idle_.wait(hold, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  // Joined without the mutex, since each worker must take it again to see closed_ and leave;
  // joining under it would deadlock.
  for (std::thread& thread : threads) thread.join();
  CloseHandle(handle_);
  return kErrorSuccess;
}

// Called with the mutex held. At the limit the oldest record makes room for the new one, so the
// log keeps the latest reads.
void OverlappedDevice::Note(std::uint64_t offset, std::uint32_t length, bool overlapped) {
  if (log_.size() == kReadLogLimit) log_.pop_front();
  log_.push_back({offset, length, overlapped});
}

std::vector<OverlappedDevice::ReadRecord> OverlappedDevice::ReadLog() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return {log_.begin(), log_.end()};
}

// The count runs from opening and is not reset here: after five counted reads, a limit of 3 makes
// the very next one fail.
void OverlappedDevice::SetVanishAfter(std::size_t reads, WinError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  vanishAfter_ = reads;
  vanishError_ = error;
}

// A read already running is not interrupted. Workers woken by a pause find their condition false
// and go back to waiting.
void OverlappedDevice::SetPausedForTesting(bool paused) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    paused_ = paused;
  }
  work_.notify_all();
}

void OverlappedDevice::SetDasdFailure(WinError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  dasdFailure_ = error;
}

}  // namespace winsim
