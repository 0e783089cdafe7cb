// AsyncWriter: the open "blockdata.rerid" file of one chunk at the Full level. Writes at an offset
// run as tasks on the store's AsyncIoRuntime while their bytes wait in PendingDistinctWrites
// (consecutive writes share one task, up to kWritesPerTask of them or kBytesPerTask bytes, and
// those that follow each other in the file go down in one call);
// sync_all waits for them and flushes the file; close and release wait for them too, so no write
// lands after the file was closed. A write that failed keeps its bytes and is written again by the
// next sync (and makes that sync fail while it keeps failing) until a forced reopen drops it.
// A writer is used by one caller at a time; its file cell and pending map carry their own locks,
// shared with the running tasks. Never call it from a runtime thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "db/async_runtime.h"
#include "db/options.h"
#include "primitives/async_file_error.h"
#include "primitives/result.h"
#include "primitives/retryable_processor.h"
#include "util/file_ops.h"

namespace rerid::db::async_file {

inline constexpr const char kLogTarget[] = "rerid::db::async_file";
inline constexpr int kInvalidHandle = -1;
// A task carries out consecutive writes in order: one thread wakes for many blocks. The byte
// bound ends a task of full 64 KiB blocks; the count leaves room for smaller, compressed ones.
inline constexpr size_t kWritesPerTask = 64;
inline constexpr uint64_t kBytesPerTask = 1024 * 1024;

struct AsyncWriterConfig {
  uint32_t write_limit = 1024;
  SharedRuntime runtime;

  static AsyncWriterConfig create(SharedRuntime runtime) { return {1024, std::move(runtime)}; }
};

// The file cell, shared with the write tasks. `file`: absent = Empty (a reopen failed), the
// invalid handle value = Closed, else Open. Closes an open file when the last reference goes.
// Tasks hold `lock` shared while they write and start the writeback of what they wrote, and take
// `write_turn` for the write alone, so one task's writeback runs beside the next one's write;
// everything else holds `lock` exclusively, so a reopen or close waits for the tasks in progress.
struct AsyncWriterFile {
  std::shared_mutex lock;
  std::mutex write_turn;  // writes to one file would only wait for each other in the kernel
  std::optional<int> file;
  std::optional<util::path> path;
  util::FileOps* ops = nullptr;

  ~AsyncWriterFile();
};

// Bytes of writes that started and have not completed, by file offset; no two overlap.
class PendingDistinctWrites {
 public:
  // With `buffers`, a landed write's bytes go back to that pool.
  explicit PendingDistinctWrites(std::shared_ptr<util::BufferPool> buffers = nullptr) : buffers_(std::move(buffers)) {}
  Result<void, PendingDistinctWritesError> insert_non_overlapping(uint64_t offset, std::vector<uint8_t> data);
  // The pending bytes of [offset, offset+len) when one pending write covers the whole range;
  // none when no pending write touches it; an error when one covers it only in part.
  Result<std::optional<std::vector<uint8_t>>, PendingDistinctWritesError> get_pending_data(uint64_t offset,
                                                                                           uint64_t len) const;
  // The bytes of the pending write that starts at `offset`, if there is one.
  std::shared_ptr<const std::vector<uint8_t>> find(uint64_t offset) const;
  void remove(uint64_t offset);
  bool empty() const;

 private:
  mutable std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> writes_;
  std::shared_ptr<util::BufferPool> buffers_;
};

class AsyncWriter {
 public:
  // Takes over the open descriptor `fd`. Keeps a copy of the options' retry settings and seams.
  static Result<std::unique_ptr<AsyncWriter>, AsyncWriterError> create(const AsyncWriterConfig& config, int fd,
                                                                       util::path path, const SharedOptions& options,
                                                                       bool read_only);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Queues a write of `data` at `offset`. When `write_limit` writes are queued, first waits for the
  // older ones until half the limit is left and returns their first failure, if any (the new write
  // is then not queued); the failures of the rest come with the next wait.
  Result<void, AsyncWriterError> write_at(uint64_t offset, std::vector<uint8_t> data, bool is_sequential);
  // Reads [offset, offset+len): bytes still in flight come from the pending map.
  Result<std::vector<uint8_t>, AsyncWriterError> read_at(uint64_t offset, uint64_t len);
  // Queues any task on the runtime's blocking threads, as a write would be.
  void queue_task(TaskFunction task);

  // Waits for every queued task; the first failure in queue order, or a join failure at once.
  Result<void, AsyncWriterError> flush_pending_writes();
  // Rewrites failed writes, waits for the queue and flushes the file, in the retry loop.
  Result<void, AsyncWriterError> sync_all();
  // Waits for the queue, then closes the handle (the slot keeps the invalid handle value).
  Result<void, AsyncWriterError> close();
  // Opens the path again when the slot is empty or `force` is set (read only when the writer is);
  // a forced reopen also drops the failed writes, whose data the caller discards.
  Result<void, AsyncWriterError> reopen_blockdata_file(bool force);

  bool read_only() const { return read_only_; }
  uint32_t write_limit() const { return write_limit_; }
  // Writes and tasks queued and not yet waited for.
  size_t queued_tasks() const { return queued_count_; }
  size_t failed_writes() const { return failed_.size(); }
  // The descriptor in the slot (tests and diagnostics): absent when Empty.
  std::optional<int> file_descriptor() const;

 private:
  struct WriteRef {
    uint64_t offset;
    bool is_sequential;
  };
  struct Queued {
    TaskHandle task;
    std::vector<WriteRef> writes;  // the pending writes the task carries out, in order
  };
  AsyncWriter() = default;
  Result<void, AsyncWriterError> sync_attempt();
  void queue_write(uint64_t offset, bool is_sequential);
  // Starts one task for the writes queued since the last one.
  void submit_writes();
  struct Joined {
    std::optional<AsyncWriterError> first_failure;  // the first failed task in queue order
    std::optional<AsyncWriterError> join_failure;   // a task that could not be joined
  };
  // Takes the queue from its oldest entry until at most `keep` writes and tasks are left, waits for
  // what it took and keeps the failed writes for the next sync.
  Joined join_queue(bool stop_at_join_failure, size_t keep = 0);
  // join_queue down to `keep`; the first failure in queue order, or a join failure at once.
  Result<void, AsyncWriterError> wait_queue(size_t keep);
  // Waits for every queued task; the first failure, if any.
  std::optional<AsyncWriterError> drain();
  std::optional<util::path> path_copy() const;

  retryable_processor::RetrySettings retry_settings_;
  retryable_processor::Sleeper* sleeper_ = nullptr;
  util::FileOps* ops_ = nullptr;
  std::shared_ptr<PendingDistinctWrites> pending_writes_;
  std::deque<Queued> queued_;
  std::vector<WriteRef> unsubmitted_;  // queued writes no task carries out yet
  uint64_t unsubmitted_bytes_ = 0;
  size_t queued_count_ = 0;
  std::vector<WriteRef> failed_;
  uint32_t write_limit_ = 1024;
  std::shared_ptr<AsyncWriterFile> file_;
  SharedRuntime runtime_;
  bool read_only_ = false;
};

// The retry decision for a writer operation's result (log target "rerid::db::async_file").
retryable_processor::RetryDecision classify_async_writer_result(const Result<void, AsyncWriterError>& r);

}  // namespace rerid::db::async_file
