// AsyncIoRuntime: the store's asynchronous I/O threads, shared by every block-data writer of one
// store through a counted reference: a fixed set of worker threads and up to 64 blocking threads
// started on demand, every one named "rerid-async-wri" (Linux keeps 15 characters of a thread
// name, so the runtime's name "rerid-async-writer" is cut there) with a stack of 786432 bytes.
// Spawning and waiting are safe from any thread except the runtime's own; the runtime stops and
// cancels the tasks that never started when the last reference goes.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/options.h"
#include "primitives/async_file_error.h"
#include "primitives/engine_errors.h"
#include "primitives/result.h"
#include "util/buffer_pool.h"

namespace rerid::db::async_file {

inline constexpr const char kRuntimeThreadName[] = "rerid-async-wri";
inline constexpr size_t kRuntimeThreadStackSize = 786432;
inline constexpr uint32_t kDefaultWorkerThreads = 4;
inline constexpr uint32_t kMaxBlockingThreads = 64;

using TaskResult = Result<void, AsyncWriterError>;
using TaskFunction = std::function<TaskResult()>;

class AsyncIoRuntime;

// One spawned task. Finished when it returned (its result is kept until taken), ended abnormally
// (it threw) or was cancelled (the runtime stopped before it ran).
class TaskHandle {
 public:
  struct State;  // defined by the runtime

  TaskHandle() = default;
  bool valid() const { return state_ != nullptr; }

 private:
  friend class AsyncIoRuntime;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The outcome of waiting for a group of tasks.
struct JoinOutcome {
  // The first task found that could not be joined.
  std::optional<util::JoinError> join_error;
  // Each task's result in the order given; none for a task that could not be joined or, when the
  // wait stopped at a join failure, had not finished.
  std::vector<std::optional<TaskResult>> results;
};

class AsyncIoRuntime {
 public:
  ~AsyncIoRuntime();
  AsyncIoRuntime(const AsyncIoRuntime&) = delete;
  AsyncIoRuntime& operator=(const AsyncIoRuntime&) = delete;

  TaskHandle spawn(TaskFunction task);
  // For tasks that block in system calls (file I/O).
  TaskHandle spawn_blocking(TaskFunction task);

  // Blocks until every task finished. With `stop_at_join_failure`, the wait ends as soon as one
  // task is found that ended abnormally or was cancelled; the others then go on unwaited for.
  JoinOutcome wait_all(std::vector<TaskHandle> tasks, bool stop_at_join_failure = true);

  uint32_t worker_threads() const { return static_cast<uint32_t>(workers_.threads.size()); }
  // Blocking threads started so far.
  uint32_t blocking_threads() const;
  // Whether the calling thread belongs to this runtime.
  bool on_runtime_thread() const;
  // Buffers for block records, shared by the store's encoders and writers.
  util::BufferPool& record_buffers() const { return *record_buffers_; }

 private:
  friend Result<std::shared_ptr<AsyncIoRuntime>, ReridError> build_io_runtime(const DBOptions& options);
  struct Pool {
    std::condition_variable work_cv;  // this pool's idle threads wait here
    std::deque<std::shared_ptr<TaskHandle::State>> queue;
    std::vector<pthread_t> threads;
    uint32_t idle = 0;
    uint32_t max = 0;
  };
  AsyncIoRuntime() = default;
  static void* thread_main(void* arg);
  void run(Pool& pool);
  // Starts one thread of `pool`; the caller holds mu_.
  Result<void, util::IoError> start_thread(Pool& pool);
  TaskHandle submit(Pool& pool, TaskFunction task);

  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  // Threads waiting on done_cv_: a finished task wakes them only when there are any.
  uint32_t done_waiters_ = 0;
  bool stopping_ = false;
  Pool workers_;
  Pool blocking_;
  // Room for two batches of the largest records in flight.
  std::shared_ptr<util::BufferPool> record_buffers_ = util::BufferPool::create(16 * 1024 * 1024);
};

using SharedRuntime = std::shared_ptr<AsyncIoRuntime>;

// The store's runtime: `io_worker_threads` workers (absent: 4; 0 is refused), blocking threads
// on demand up to 64. Failure: ReridError GeneralIOError "build rerid IO runtime".
Result<SharedRuntime, ReridError> build_io_runtime(const DBOptions& options);

}  // namespace rerid::db::async_file
