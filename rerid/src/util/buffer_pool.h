// BufferPool: byte buffers kept for reuse, so block records are not allocated, first touched and
// handed back to the system for every block. Thread-safe; buffers come back from any thread.
// Keeps at most `max_bytes` of capacity; a buffer beyond that is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace rerid::util {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> create(size_t max_bytes) {
    return std::shared_ptr<BufferPool>(new BufferPool(max_bytes));
  }

  // An empty buffer with room for at least `capacity` bytes (the most recently returned one).
  std::vector<uint8_t> take(size_t capacity);
  // Keeps `buffer` for a later take, or frees it when the pool is full.
  void give(std::vector<uint8_t> buffer);
  // `buffer` shared read-only; it comes back to the pool when the last reference goes.
  std::shared_ptr<const std::vector<uint8_t>> share(std::vector<uint8_t> buffer);

  size_t kept_bytes() const;

 private:
  explicit BufferPool(size_t max_bytes) : max_bytes_(max_bytes) {}
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
  size_t kept_ = 0;
  const size_t max_bytes_;
};

}  // namespace rerid::util
