// disk_manager::ExtentQueue: the bounded first-in first-out queue (8 chunks) between the extent
// sender's reader and its sender threads. Push waits while full unless the queue is closed (a full
// closed queue drops the chunk); Pop waits while empty and returns nothing once the queue is closed and
// drained. Close wakes every waiter and is final. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace disk_manager {

struct ExtentChunk {
  std::vector<std::uint8_t> data;  // may be empty (a failed read): the senders drop it
  std::int64_t offset = 0;         // where in the appliance file
  std::string name;                // the appliance file
};

class ExtentQueue {
 public:
  static constexpr std::size_t kCapacity = 8;

  void Push(ExtentChunk chunk);
  std::optional<ExtentChunk> Pop();
  void Close();
  bool closed() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<ExtentChunk> chunks_;
  bool closed_ = false;
};

}  // namespace disk_manager
