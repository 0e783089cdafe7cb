/*
 * Moves chunks between threads under one mutex, with a condition variable for each direction, so a
 * push wakes a waiting pop and a pop a waiting push.
 */
#include "agent/disk_upload/extent_queue.h"

namespace disk_manager {

void ExtentQueue::Push(ExtentChunk chunk) {
  std::unique_lock<std::mutex> guard(lock_);
  while (chunks_.size() >= kCapacity) {
    // Tested only while full: a closed queue with room still takes the chunk, and Pop still
    // delivers it.
    if (closed_) return;
    notFull_.wait(guard);
  }
  chunks_.push_back(std::move(chunk));
  notEmpty_.notify_one();
}

std::optional<ExtentChunk> ExtentQueue::Pop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (chunks_.empty()) {
    if (closed_) return std::nullopt;
    notEmpty_.wait(guard);
  }
  ExtentChunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  notFull_.notify_one();
  return chunk;
}

void ExtentQueue::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

bool ExtentQueue::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

}  // namespace disk_manager
