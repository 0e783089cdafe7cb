/*
 * Runs tasks on two thread pools and lets callers wait for their results. A submitted task goes
 * into its pool's queue; a thread of that pool takes it, runs it with the mutex released, then
 * records its result or exception in the state shared with the handle. wait_all sleeps until the
 * recorded states let it go on and moves the results out. One mutex guards the queues, the idle
 * counts and each task's status. Destruction cancels what is still queued, lets running tasks end
 * and joins the threads, so the last reference must go on a thread outside the runtime.
 */
#include "db/async_runtime.h"

#include <cerrno>
#include <exception>

namespace rerid::db::async_file {

// Shared by the handle and the queue, so a task still runs when its handle was dropped.
struct TaskHandle::State {
  enum class Status : uint8_t { queued, running, finished, panicked, cancelled };
  TaskFunction fn;
  Status status = Status::queued;  // guarded by the runtime's mutex
  std::optional<TaskResult> result;
  std::string panic;
};

namespace {

using TaskStatus = TaskHandle::State::Status;
using State = TaskHandle::State;

thread_local const AsyncIoRuntime* current_runtime = nullptr;

// `pool` is a void pointer because Pool is private to AsyncIoRuntime and cannot be named here.
struct ThreadStart {
  AsyncIoRuntime* runtime;
  void* pool;
};

}  // namespace

Result<SharedRuntime, ReridError> build_io_runtime(const DBOptions& options) {
  auto fail = [](util::IoError e) {
    return err(ReridError::general_io_error("build rerid IO runtime", "failed to create async runtime", std::nullopt,
                                            std::move(e)));
  };
  const uint32_t workers = options.io_worker_threads.value_or(kDefaultWorkerThreads);
  if (workers == 0)
    return fail(util::IoError::custom(util::IoErrorKind::InvalidInput, "the runtime needs at least one worker thread"));
  SharedRuntime runtime(new AsyncIoRuntime());
  // The limit equals the number of threads started below, so submit never adds a worker.
  runtime->workers_.max = workers;
  runtime->blocking_.max = kMaxBlockingThreads;
  // Declared after `runtime`, so a failed return releases the mutex before the destructor locks
  // it. New threads block on it in run until the whole pool is started.
  std::lock_guard lock(runtime->mu_);
  for (uint32_t i = 0; i < workers; ++i) {
    if (auto r = runtime->start_thread(runtime->workers_); !r.ok()) {
      // The destructor (when `runtime` goes) stops and joins the threads already started.
      return fail(std::move(r).error());
    }
  }
  return runtime;
}

Result<void, util::IoError> AsyncIoRuntime::start_thread(Pool& pool) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return err(util::IoError::from_errno(e));
  int e = pthread_attr_setstacksize(&attr, kRuntimeThreadStackSize);
  pthread_t tid{};
  // The new thread frees this in thread_main; it is deleted here only when no thread was created.
  auto* start = new ThreadStart{this, &pool};
  if (e == 0) e = pthread_create(&tid, &attr, &AsyncIoRuntime::thread_main, start);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete start;
    return err(util::IoError::from_errno(e));
  }
  pthread_setname_np(tid, kRuntimeThreadName);
  pool.threads.push_back(tid);
  return {};
}

void* AsyncIoRuntime::thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  current_runtime = start->runtime;
  start->runtime->run(*static_cast<Pool*>(start->pool));
  return nullptr;
}

void AsyncIoRuntime::run(Pool& pool) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++pool.idle;
    pool.work_cv.wait(lock, [&] { return stopping_ || !pool.queue.empty(); });
    --pool.idle;
    if (stopping_) return;
    std::shared_ptr<TaskHandle::State> task = std::move(pool.queue.front());
    pool.queue.pop_front();
    task->status = TaskStatus::running;
    lock.unlock();
    bool panicked = false;
    std::string panic;
    std::optional<TaskResult> result;
    try {
      result.emplace(task->fn());
    } catch (const std::exception& ex) {
      panicked = true;
      panic = ex.what();
    } catch (...) {
      panicked = true;
      panic = "unknown exception";
    }
    // Frees what the task captured before it counts as finished, and outside the mutex, as
    // destructors of captured objects may run long.
    task->fn = nullptr;
    lock.lock();
    if (panicked) {
      task->status = TaskStatus::panicked;
      task->panic = std::move(panic);
    } else {
      task->result = std::move(result);
      task->status = TaskStatus::finished;
    }
    if (done_waiters_ > 0) done_cv_.notify_all();
  }
}

TaskHandle AsyncIoRuntime::submit(Pool& pool, TaskFunction fn) {
  auto task = std::make_shared<TaskHandle::State>();
  task->fn = std::move(fn);
  std::lock_guard lock(mu_);
  pool.queue.push_back(task);
  // A notified thread counts as idle until it wakes, so the queue length is compared, not just
  // idle > 0. With one idle thread, a first task gives 1 > 1 and starts nothing; a second before
  // it wakes gives 2 > 1 and starts a thread.
  if (pool.queue.size() > pool.idle && pool.threads.size() < pool.max) {
    // If other threads exist, a failed start is no error: the task stays queued for one of them.
    if (!start_thread(pool).ok() && pool.threads.empty()) {
      pool.queue.pop_back();
      task->status = TaskStatus::panicked;
      task->panic = "no thread could be started for the task";
      return TaskHandle(task);
    }
  }
  // One idle thread of this pool is enough for one task; with none idle, a busy thread takes it
  // from the queue when it is done.
  if (pool.idle > 0) pool.work_cv.notify_one();
  return TaskHandle(task);
}

TaskHandle AsyncIoRuntime::spawn(TaskFunction task) { return submit(workers_, std::move(task)); }
TaskHandle AsyncIoRuntime::spawn_blocking(TaskFunction task) { return submit(blocking_, std::move(task)); }

JoinOutcome AsyncIoRuntime::wait_all(std::vector<TaskHandle> tasks, bool stop_at_join_failure) {
  JoinOutcome out;
  std::unique_lock lock(mu_);
  for (;;) {
    bool all_done = true;
    for (const TaskHandle& t : tasks) {
      const TaskStatus s = t.state_->status;
      const bool joined = s == TaskStatus::finished;
      const bool failed = s == TaskStatus::panicked || s == TaskStatus::cancelled;
      if (failed && stop_at_join_failure) {
        // Ends the outer loop too, even if an earlier task in the list is still running.
        all_done = true;
        break;
      }
      if (!joined && !failed) all_done = false;
    }
    if (all_done) break;
    ++done_waiters_;
    done_cv_.wait(lock);
    --done_waiters_;
  }
  out.results.reserve(tasks.size());
  for (TaskHandle& t : tasks) {
    State& st = *t.state_;
    if (st.status == TaskStatus::finished) {
      out.results.push_back(std::move(st.result));
      st.result.reset();
      continue;
    }
    // Keeps results[i] matched to tasks[i], also for tasks still running after an early stop.
    out.results.emplace_back(std::nullopt);
    if (out.join_error) continue;
    if (st.status == TaskStatus::panicked) out.join_error.emplace(false, st.panic);
    if (st.status == TaskStatus::cancelled) out.join_error.emplace(true, "the runtime stopped before the task ran");
  }
  return out;
}

uint32_t AsyncIoRuntime::blocking_threads() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(blocking_.threads.size());
}

bool AsyncIoRuntime::on_runtime_thread() const { return current_runtime == this; }

AsyncIoRuntime::~AsyncIoRuntime() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Pool* pool : {&workers_, &blocking_}) {
      for (auto& task : pool->queue) {
        task->status = TaskStatus::cancelled;
        task->fn = nullptr;
      }
      pool->queue.clear();
      threads.insert(threads.end(), pool->threads.begin(), pool->threads.end());
    }
    workers_.work_cv.notify_all();
    blocking_.work_cv.notify_all();
    done_cv_.notify_all();
  }
  // Joined with the mutex released, since each thread must lock it once more to see stopping_.
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

}  // namespace rerid::db::async_file
