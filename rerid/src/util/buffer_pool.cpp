/*
 * Recycles vectors through a stack under one mutex: take pops, give pushes, and the deleter of a
 * shared buffer calls give. The running total kept_ equals the summed capacities in the stack, so
 * it must change with every push and pop.
 */
#include "util/buffer_pool.h"

namespace rerid::util {

std::vector<uint8_t> BufferPool::take(size_t capacity) {
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      out = std::move(free_.back());
      free_.pop_back();
      kept_ -= out.capacity();
    }
  }
  out.clear();
  // Runs after the lock is released, since growing a buffer that is too small allocates.
  out.reserve(capacity);
  return out;
}

void BufferPool::give(std::vector<uint8_t> buffer) {
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (kept_ + buffer.capacity() > max_bytes_) return;  // freed after the lock is released
  kept_ += buffer.capacity();
  free_.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<uint8_t>> BufferPool::share(std::vector<uint8_t> buffer) {
  auto* held = new std::vector<uint8_t>(std::move(buffer));
  return std::shared_ptr<const std::vector<uint8_t>>(held, [pool = shared_from_this()](const std::vector<uint8_t>* p) {
    auto* owned = const_cast<std::vector<uint8_t>*>(p);
    pool->give(std::move(*owned));
    delete owned;
  });
}

size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace rerid::util
