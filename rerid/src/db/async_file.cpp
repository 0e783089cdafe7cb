/*
 * Writes a data file through background tasks while readers still see the bytes on their way.
 * write_at records a block in the pending map and queues its offset; submit_writes packs queued
 * offsets into one task, and write_run writes neighbouring blocks in one call and drops those that
 * landed from the map. join_queue waits for tasks and collects unfinished writes in failed_, which
 * sync_attempt queues again before its fsync. The file cell's lock guards the descriptor and path,
 * and the map has its own; the queue fields have none, so calls that queue or wait must not
 * overlap.
 */
#include "db/async_file.h"

#include <algorithm>
#include <cerrno>

#include "primitives/transient.h"

namespace rerid::db::async_file {
namespace {

using retryable_processor::RetryDecision;
using util::IoError;
using util::IoErrorKind;
using Kind = AsyncWriterError::Kind;

// Closed has two forms: close leaves kInvalidHandle, a failed reopen leaves no value. A reopen
// without force acts on the second form alone.
bool is_open(const std::optional<int>& file) { return file.has_value() && *file != kInvalidHandle; }

// One write task's run of writes that follow each other in the file, in order, under the file
// cell's lock so a reopen cannot swap the descriptor underneath it: one call of the file seam for
// them all, so the pages where one write ends and the next begins are written whole. Each write
// that landed whole releases its pending bytes; a failure is the failed write's (its offset and
// length), and it and the writes after it keep theirs.
struct RunWrite {
  std::shared_ptr<const std::vector<uint8_t>> data;
  uint64_t offset;
  bool is_sequential;
};

TaskResult write_run(const std::shared_ptr<AsyncWriterFile>& file, const std::shared_ptr<PendingDistinctWrites>& pending,
                     std::span<const RunWrite> run) {
  // Shared, so tasks do not exclude each other here; close, reopen and read_at take the same lock
  // exclusively and wait for the run to end.
  std::shared_lock lock(file->lock);
  if (!is_open(file->file))
    return err(AsyncWriterError::write_io_error(run[0].offset, run[0].data->size(), run[0].is_sequential,
                                                "the data file is closed", file->path, IoError::from_errno(EBADF)));
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(run.size());
  for (const RunWrite& w : run) parts.emplace_back(*w.data);
  util::WriteOutcome outcome;
  {
    std::lock_guard one_at_a_time(file->write_turn);
    outcome = file->ops->pwrite_parts(*file->file, parts, run[0].offset);
  }
  // Counts the writes that landed whole. With lengths 4096, 4096 and 8192 and 10000 bytes written,
  // two are released and 1808 are left over, so the third is reported as failed. An entry goes
  // only after its bytes are in the file, because read_at looks in the map first and then in the
  // file.
  size_t landed = 0;
  for (uint64_t left = outcome.written; landed < run.size() && left >= run[landed].data->size(); ++landed) {
    left -= run[landed].data->size();
    pending->remove(run[landed].offset);
  }
  if (landed == run.size()) {
    // The disk starts on the run now, while the next task writes, rather than all at once in the
    // next sync.
    file->ops->start_writeback(*file->file, run[0].offset, outcome.written);
    return {};
  }
  const RunWrite& failed = run[landed];
  IoError cause = outcome.error ? std::move(*outcome.error)
                                : IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
  return err(AsyncWriterError::write_io_error(failed.offset, failed.data->size(), failed.is_sequential,
                                              "failed to write data to file", file->path, std::move(cause)));
}

struct WriterClassifier {
  RetryDecision classify(const Result<void, AsyncWriterError>& r) const { return classify_async_writer_result(r); }
};

}  // namespace

// Runs when the last holder lets go, and tasks hold the cell too, so the descriptor outlasts a
// write in progress. After AsyncWriter::close the handle is kInvalidHandle and is not closed
// again.
AsyncWriterFile::~AsyncWriterFile() {
  if (is_open(file) && ops != nullptr) (void)ops->close(*file);
}

Result<void, PendingDistinctWritesError> PendingDistinctWrites::insert_non_overlapping(uint64_t offset,
                                                                                       std::vector<uint8_t> data) {
  const uint64_t len = data.size();
  auto held = buffers_ ? buffers_->share(std::move(data)) : std::make_shared<const std::vector<uint8_t>>(std::move(data));
  std::lock_guard lock(lock_);
  // The held ranges never overlap, so it is enough to test the nearest neighbours on both sides.
  // With 100 bytes held at 100, a write of 50 at 50 fits and one of 51 does not; 199 is taken and
  // 200 is free. Differences are compared rather than end offsets, which could overflow.
  auto next = writes_.lower_bound(offset);
  if (next != writes_.end() && next->first - offset < len)
    return err(PendingDistinctWritesError::insert_non_overlapping_error(
        offset, len, "the range overlaps a pending write at offset " + std::to_string(next->first)));
  if (next != writes_.begin()) {
    auto prev = std::prev(next);
    if (offset - prev->first < prev->second->size())
      return err(PendingDistinctWritesError::insert_non_overlapping_error(
          offset, len, "the range overlaps a pending write at offset " + std::to_string(prev->first)));
  }
  writes_.emplace(offset, std::move(held));
  return {};
}

// Three outcomes: the bytes when one write holds the whole range, an empty optional when no write
// touches it, an error when it is held in part. With 100 bytes held at 100, (150, 50) gives bytes,
// (200, 10) gives nothing and (150, 60) is an error. A range across two adjacent writes is an
// error as well, even if they hold all of it together.
Result<std::optional<std::vector<uint8_t>>, PendingDistinctWritesError> PendingDistinctWrites::get_pending_data(
    uint64_t offset, uint64_t len) const {
  std::lock_guard lock(lock_);
  auto it = writes_.upper_bound(offset);
  if (it != writes_.begin()) {
    auto prev = std::prev(it);
    const uint64_t start = prev->first;
    const uint64_t size = prev->second->size();
    if (offset - start < size) {
      if (len <= size - (offset - start)) {
        auto first = prev->second->begin() + static_cast<std::ptrdiff_t>(offset - start);
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(len)));
      }
      return err(PendingDistinctWritesError::get_pending_data_error(offset, len,
                                                                    "the range is only partly held by a pending write"));
    }
  }
  if (it != writes_.end() && it->first - offset < len)
    return err(PendingDistinctWritesError::get_pending_data_error(offset, len,
                                                                  "the range is only partly held by a pending write"));
  return std::optional<std::vector<uint8_t>>();
}

std::shared_ptr<const std::vector<uint8_t>> PendingDistinctWrites::find(uint64_t offset) const {
  std::lock_guard lock(lock_);
  auto it = writes_.find(offset);
  return it == writes_.end() ? nullptr : it->second;
}

void PendingDistinctWrites::remove(uint64_t offset) {
  std::lock_guard lock(lock_);
  writes_.erase(offset);
}

bool PendingDistinctWrites::empty() const {
  std::lock_guard lock(lock_);
  return writes_.empty();
}

Result<std::unique_ptr<AsyncWriter>, AsyncWriterError> AsyncWriter::create(const AsyncWriterConfig& config, int fd,
                                                                           util::path path,
                                                                           const SharedOptions& options,
                                                                           bool read_only) {
  std::unique_ptr<AsyncWriter> w(new AsyncWriter());
  w->ops_ = &options->files();
  w->file_ = std::make_shared<AsyncWriterFile>();
  w->file_->file = fd;
  w->file_->path = std::move(path);
  w->file_->ops = w->ops_;
  w->pending_writes_ = std::make_shared<PendingDistinctWrites>(
      config.runtime ? config.runtime->record_buffers().shared_from_this() : nullptr);
  w->runtime_ = config.runtime;
  w->write_limit_ = config.write_limit;
  w->retry_settings_ = options->retry_settings;
  w->sleeper_ = &options->retry_sleeper();
  w->read_only_ = read_only;
  return w;
}

// Lets queued writes land before the object goes, but drops their error; close is the way to learn
// of it.
AsyncWriter::~AsyncWriter() { (void)drain(); }

std::optional<util::path> AsyncWriter::path_copy() const {
  std::lock_guard lock(file_->lock);
  return file_->path;
}

std::optional<int> AsyncWriter::file_descriptor() const {
  std::lock_guard lock(file_->lock);
  return file_->file;
}

void AsyncWriter::queue_task(TaskFunction task) {
  submit_writes();  // the writes queued before it stay before it in queue order
  queued_.push_back({runtime_->spawn_blocking(std::move(task)), {}});
  ++queued_count_;
}

void AsyncWriter::queue_write(uint64_t offset, bool is_sequential) {
  auto data = pending_writes_->find(offset);
  if (!data) return;
  unsubmitted_.push_back(WriteRef{offset, is_sequential});
  unsubmitted_bytes_ += data->size();
  ++queued_count_;
  if (unsubmitted_.size() >= kWritesPerTask || unsubmitted_bytes_ >= kBytesPerTask) submit_writes();
}

// Hands the collected writes to one task. The task holds the file cell, the map and the bytes, not
// the writer itself. queue_write has counted these writes already, so queued_count_ stays as it
// is.
void AsyncWriter::submit_writes() {
  if (unsubmitted_.empty()) return;
  std::vector<RunWrite> writes;
  writes.reserve(unsubmitted_.size());
  for (const WriteRef& w : unsubmitted_) {
    if (auto data = pending_writes_->find(w.offset)) writes.push_back({std::move(data), w.offset, w.is_sequential});
  }
  // Stops at the first failure: the writes after it count as failed too and are written again.
  auto task = runtime_->spawn_blocking([file = file_, pending = pending_writes_, writes = std::move(writes)] {
    const std::span<const RunWrite> all(writes);
    // Cuts the batch into runs without gaps: 4096 bytes each at 0, 4096 and 16384 make two runs,
    // the first two writes together and the third alone. The order of queueing is kept, so
    // neighbours queued apart are not joined.
    for (size_t first = 0; first < all.size();) {
      size_t end = first + 1;
      while (end < all.size() && all[end].offset == all[end - 1].offset + all[end - 1].data->size()) ++end;
      if (auto r = write_run(file, pending, all.subspan(first, end - first)); !r.ok()) return r;
      first = end;
    }
    return TaskResult{};
  });
  queued_.push_back({std::move(task), std::move(unsubmitted_)});
  unsubmitted_.clear();
  unsubmitted_bytes_ = 0;
}

// Takes the data and returns before it is on disk. An error may belong to an earlier write; if the
// wait below reports one, this data has not been recorded and no later sync will write it.
Result<void, AsyncWriterError> AsyncWriter::write_at(uint64_t offset, std::vector<uint8_t> data, bool is_sequential) {
  // An empty write would pass the overlap test even at an offset already held.
  if (data.empty()) return {};
  if (queued_count_ >= write_limit_) {
    // The older half lands first; the newer half goes on writing meanwhile.
    if (auto r = wait_queue(write_limit_ / 2); !r.ok()) return r;
  }
  const uint64_t len = data.size();
  if (auto r = pending_writes_->insert_non_overlapping(offset, std::move(data)); !r.ok())
    return err(AsyncWriterError::write_pending_distinct_writes_error(
        offset, len, is_sequential, "failed to record the write as pending", path_copy(), std::move(r).error()));
  queue_write(offset, is_sequential);
  return {};
}

// Looks in the pending map before the file, since a queued write may not have reached it yet. An
// error from the map is not passed on: it means a partial overlap, which is resolved by waiting.
Result<std::vector<uint8_t>, AsyncWriterError> AsyncWriter::read_at(uint64_t offset, uint64_t len) {
  auto held = pending_writes_->get_pending_data(offset, len);
  if (held.ok() && held->has_value()) return std::move(**held);
  if (!held.ok()) {
    // Part of the range is still in flight: let it land, then read the file.
    if (auto r = flush_pending_writes(); !r.ok())
      return err(AsyncWriterError::read_nested_error(offset, len, offset, "failed to complete pending writes",
                                                     std::move(r).error()));
  }
  std::lock_guard lock(file_->lock);
  if (!is_open(file_->file))
    return err(AsyncWriterError::read_io_error(offset, len, offset, "the data file is closed", file_->path,
                                               IoError::from_errno(EBADF)));
  std::vector<uint8_t> out(len);
  uint64_t done = 0;
  while (done < len) {
    auto n = ops_->pread(*file_->file, std::span<uint8_t>(out).subspan(done), offset + done);
    if (!n.ok()) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return err(AsyncWriterError::read_io_error(offset, len, offset + done, "failed to read data from file",
                                                 file_->path, std::move(n).error()));
    }
    // Zero is the end of the file: a range that runs past it is an error, not a short result.
    if (*n == 0)
      return err(AsyncWriterError::read_io_error(offset, len, offset + done, "failed to read data from file",
                                                 file_->path,
                                                 IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    done += *n;
  }
  return out;
}

// Takes whole tasks off the front, so fewer than keep entries may remain: with tasks of 32, 32, 32
// and 4 writes and keep 50, the count goes from 100 to 68 to 36. Writes of a failed task that are
// still pending go to failed_.
AsyncWriter::Joined AsyncWriter::join_queue(bool stop_at_join_failure, size_t keep) {
  submit_writes();
  std::vector<TaskHandle> tasks;
  std::vector<std::vector<WriteRef>> writes;
  // The oldest first, until no more than `keep` writes and tasks are left queued.
  while (!queued_.empty() && queued_count_ > keep) {
    Queued& q = queued_.front();
    queued_count_ -= std::min(queued_count_, std::max<size_t>(q.writes.size(), 1));
    tasks.push_back(std::move(q.task));
    writes.push_back(std::move(q.writes));
    queued_.pop_front();
  }
  if (queued_.empty()) queued_count_ = 0;
  JoinOutcome outcome = runtime_->wait_all(std::move(tasks), stop_at_join_failure);
  Joined joined;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto& result = outcome.results[i];
    // A write whose outcome is unknown counts as failed: rewriting the same bytes is harmless,
    // and the next sync skips it if it completed meanwhile (its pending bytes are gone then).
    if (!result || !result->ok()) {
      for (const WriteRef& w : writes[i])
        if (pending_writes_->find(w.offset)) failed_.push_back(w);  // the ones the task did not complete
    }
    if (result && !result->ok() && !joined.first_failure) joined.first_failure.emplace(std::move(*result).error());
  }
  if (outcome.join_error)
    joined.join_failure.emplace(AsyncWriterError::general_join_error(
        "flush pending writes", "failed waiting for pending writes to complete", path_copy(),
        std::move(*outcome.join_error)));
  return joined;
}

Result<void, AsyncWriterError> AsyncWriter::flush_pending_writes() { return wait_queue(0); }

Result<void, AsyncWriterError> AsyncWriter::wait_queue(size_t keep) {
  if (queued_count_ <= keep) return {};
  Joined joined = join_queue(true, keep);
  if (joined.join_failure) return err(std::move(*joined.join_failure));
  if (joined.first_failure)
    return err(AsyncWriterError::nested_error("flush pending writes", "one or more pending write operations failed",
                                              std::move(*joined.first_failure)));
  return {};
}

// Unlike wait_queue, tells the runtime not to stop at a join failure, and reports a task's own
// failure in preference to it.
std::optional<AsyncWriterError> AsyncWriter::drain() {
  if (queued_count_ == 0) return std::nullopt;
  Joined joined = join_queue(false);
  if (joined.first_failure) return std::move(joined.first_failure);
  return std::move(joined.join_failure);
}

Result<void, AsyncWriterError> AsyncWriter::sync_attempt() {
  // A failed write stays failed until its bytes are written again: write them again now.
  std::vector<WriteRef> failed = std::move(failed_);
  failed_.clear();
  for (const WriteRef& w : failed) queue_write(w.offset, w.is_sequential);
  if (auto r = flush_pending_writes(); !r.ok())
    return err(AsyncWriterError::nested_error("sync data to disk", "failed to flush pending writes", std::move(r).error()));
  std::lock_guard lock(file_->lock);
  if (!file_->file)
    return err(AsyncWriterError::blockdata_file_is_closed_error("sync data to disk", "file is closed"));
  // Comes after the flush, as fsync covers just what the file has already been given; the lock
  // keeps the descriptor from being swapped meanwhile.
  if (auto r = ops_->fsync(*file_->file); !r.ok())
    return err(AsyncWriterError::general_io_error("sync data to disk", "fsync syscall failed", file_->path,
                                                  std::move(r).error()));
  return {};
}

Result<void, AsyncWriterError> AsyncWriter::sync_all() {
  retryable_processor::RetryableProcessor processor(retry_settings_, *sleeper_);
  // Each attempt starts by requeueing what the one before could not write, so a retry covers the
  // data and not just the fsync.
  return processor.process([this] { return sync_attempt(); }, "sync_all", WriterClassifier{});
}

Result<void, AsyncWriterError> AsyncWriter::close() {
  // The queued writes need the descriptor, so they end first. Their failure is held back until the
  // descriptor has been closed, and a failure of the close itself is reported in its place.
  std::optional<AsyncWriterError> drained = drain();
  std::lock_guard lock(file_->lock);
  if (!file_->file) return err(AsyncWriterError::blockdata_file_is_closed_error("close", "file is closed"));
  const int old = *file_->file;
  // Marked before the call, so that a failed close is not tried again on a number the system may
  // have given to another file.
  file_->file = kInvalidHandle;
  if (auto r = ops_->close(old); !r.ok())
    return err(AsyncWriterError::general_io_error("close", "file close syscall failed", file_->path,
                                                  std::move(r).error()));
  if (drained)
    return err(AsyncWriterError::nested_error("close", "one or more pending write operations failed",
                                              std::move(*drained)));
  return {};
}

Result<void, AsyncWriterError> AsyncWriter::reopen_blockdata_file(bool force) {
  if (force) {
    // The caller reloads what referenced these bytes from disk; they are not written any more.
    for (const WriteRef& w : failed_) pending_writes_->remove(w.offset);
    failed_.clear();
  }
  std::lock_guard lock(file_->lock);
  if (file_->file && !force) return {};
  // With no path there is nothing to open: success, and the descriptor stays.
  if (!file_->path) return {};
  util::path p = *file_->path;
  std::optional<int> old = file_->file;
  // Emptied before the open, so that a failed open leaves no stale number and a later call without
  // force tries again.
  file_->file.reset();
  if (is_open(old)) (void)ops_->close(*old);
  auto fd = ops_->open(p, read_only_ ? util::OpenMode::read : util::OpenMode::read_write, {});
  if (!fd.ok())
    return err(AsyncWriterError::reopen_blockdata_file_error("reopen blockdata file", "failed to reopen the data file",
                                                             std::move(fd).error()));
  file_->file = *fd;
  return {};
}

RetryDecision classify_async_writer_result(const Result<void, AsyncWriterError>& r) {
  if (r.ok()) return RetryDecision::Success;
  const AsyncWriterError& e = r.error();
  RERID_LOG(log::Level::debug, kLogTarget, "AsyncWriter, check function result, error " + e.debug());
  // The innermost error decides. A failed write reaches sync_all as a nested sync error around a
  // nested flush error around a WriteIOError, so it is the source of the last that
  // is_retryable_io_error sees. An inner error of another type ends the walk, and the result is
  // NonRetryable.
  const AsyncWriterError* cur = &e;
  while (cur->kind() == Kind::NestedError || cur->kind() == Kind::ReadNestedError ||
         cur->kind() == Kind::WriteNestedError) {
    const auto* inner = util::nested_as<AsyncWriterError>(*cur);
    if (inner == nullptr) break;
    cur = inner;
  }
  RetryDecision d = RetryDecision::NonRetryable;
  switch (cur->kind()) {
    case Kind::GeneralIOError:
    case Kind::ReadIOError:
    case Kind::WriteIOError:
      if (cur->io_source() != nullptr && util::is_retryable_io_error(*cur->io_source())) d = RetryDecision::Retry;
      break;
    case Kind::ReopenBlockdataFileError:
      d = RetryDecision::Retry;
      break;
    default:
      break;
  }
  if (d == RetryDecision::NonRetryable) RERID_LOG(log::Level::warn, kLogTarget, "Non-retryable error: " + e.debug());
  return d;
}

}  // namespace rerid::db::async_file
