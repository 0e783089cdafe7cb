// The I/O runtime and the block-data writer on real files, with failures injected through the
// file seam: the retry classification, waiting for queued tasks, sync, close and reopen states.
#include "db/async_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine_test_util.h"
#include "util/faulty_file_ops.h"

namespace rerid::db::async_file {
namespace {

using retryable_processor::RetryDecision;
using rerid::testing::bytes_of;
using rerid::testing::read_bytes;
using rerid::testing::ScratchDir;
using util::FileCall;
using util::IoError;
namespace fs = std::filesystem;

// Exercises the runtime, the classifier that decides on retries, the map of unwritten data, and
// the writer that joins them. A write is queued and its bytes stay readable from memory until they
// land; sync_all waits for the queue, writes failed blocks again and then calls fsync, repeating
// while the error counts as transient. Faults are set on the file seam before the call they should
// hit, and its call counts show how many attempts were made. This helper builds a runtime, with
// the default worker count when none is given.
SharedRuntime runtime_with(std::optional<uint32_t> workers = std::nullopt) {
  DBOptions o;
  o.io_worker_threads = workers;
  auto r = build_io_runtime(o);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Linux lists each thread of the process under /proc/self/task, with its name in comm followed by
// a newline, which is removed before comparing. The kernel keeps at most 15 characters, so a
// longer name would not match.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::string comm = rerid::testing::read_text(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  return n;
}

TEST(AsyncIoRuntime, WorkerThreadsCarryTheNameAndStackSize) {
  // Counted first and compared as a difference, so runtimes still alive elsewhere in the process
  // do not disturb the test.
  const size_t before = threads_named(kRuntimeThreadName);
  {
    auto rt = runtime_with();
    EXPECT_EQ(rt->worker_threads(), 4u);
    EXPECT_EQ(threads_named(kRuntimeThreadName), before + 4);
    std::promise<size_t> stack;
    auto task = rt->spawn([&stack]() -> TaskResult {
      pthread_attr_t attr;
      // Asks the running thread for its real attributes, so the check covers what the system
      // granted and not just what was requested.
      pthread_getattr_np(pthread_self(), &attr);
      size_t size = 0;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      stack.set_value(size);
      return {};
    });
    // Blocks until the task has stored the size, which keeps the captured promise in scope while
    // it is used.
    EXPECT_EQ(stack.get_future().get(), kRuntimeThreadStackSize);
    std::vector<TaskHandle> tasks;
    tasks.push_back(task);
    EXPECT_FALSE(rt->wait_all(tasks).join_error);
  }
  EXPECT_EQ(threads_named(kRuntimeThreadName), before);  // released with the last reference
  EXPECT_EQ(runtime_with(2)->worker_threads(), 2u);
  // An explicit zero is an error; it does not fall back to the default the way an unset value
  // does.
  DBOptions zero;
  zero.io_worker_threads = 0;
  auto r = build_io_runtime(zero);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().operation(), "build rerid IO runtime");
  EXPECT_EQ(r.error().reason(), "failed to create async runtime");
}

TEST(AsyncIoRuntime, BlockingThreadsStartOnDemandUpToTheirLimit) {
  auto rt = runtime_with(1);
  EXPECT_EQ(rt->blocking_threads(), 0u);
  std::atomic<bool> go{false};
  std::vector<TaskHandle> tasks;
  // The tasks hold their threads until go is set, so each new one needs another thread until the
  // limit is reached. With fewer tasks than the limit the count would stop short of it.
  for (int i = 0; i < 70; ++i)
    tasks.push_back(rt->spawn_blocking([&go]() -> TaskResult {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }));
  EXPECT_EQ(rt->blocking_threads(), kMaxBlockingThreads);
  // Has to come before wait_all, which would otherwise wait for tasks that cannot end.
  go = true;
  auto out = rt->wait_all(tasks);
  EXPECT_FALSE(out.join_error);
  // Tasks beyond the thread limit wait their turn and still deliver a result.
  EXPECT_EQ(out.results.size(), 70u);
}

// Only the errno varies between these errors, so a different decision must come from it.
AsyncWriterError io_variant(int e) {
  return AsyncWriterError::general_io_error("sync data to disk", "fsync syscall failed", std::nullopt,
                                            IoError::from_errno(e));
}

TEST(AsyncWriterClassifier, DecisionPerVariant) {
  rerid::testing::LogCapture logs;
  struct Case {
    const char* name;
    // A factory and not a value, because the loop moves each error into a result and one case is
    // built a second time after the loop.
    std::function<AsyncWriterError()> make;
    RetryDecision decision;
  };
  // ENOENT is final for a read but is retried under a reopen, so the variant matters as well as
  // the errno. Join, pending-map and closed-file errors are final whatever they carry.
  const std::vector<Case> cases = {
      {"transient I/O", [] { return io_variant(ETIMEDOUT); }, RetryDecision::Retry},
      {"final I/O", [] { return io_variant(EACCES); }, RetryDecision::NonRetryable},
      {"nested write I/O, transient",
       [] {
         // The errno sits two levels down, inside a write error inside a nested one, and must
         // still decide.
         return AsyncWriterError::nested_error(
             "sync data to disk", "failed to flush pending writes",
             AsyncWriterError::write_nested_error(0, 4, true, "w",
                                                  AsyncWriterError::write_io_error(0, 4, true, "w", std::nullopt,
                                                                                   IoError::from_errno(ECONNRESET))));
       },
       RetryDecision::Retry},
      {"read I/O, not found",
       [] { return AsyncWriterError::read_io_error(0, 1, 0, "r", std::nullopt, IoError::from_errno(ENOENT)); },
       RetryDecision::NonRetryable},
      {"reopen around not found",
       [] {
         return AsyncWriterError::reopen_blockdata_file_error("reopen blockdata file", "failed to reopen the data file",
                                                              IoError::from_errno(ENOENT));
       },
       RetryDecision::Retry},
      {"join", [] { return AsyncWriterError::general_join_error("f", "r", std::nullopt, util::JoinError(false, "x")); },
       RetryDecision::NonRetryable},
      {"write join",
       [] { return AsyncWriterError::write_join_error(0, 1, false, "r", std::nullopt, util::JoinError(true, "x")); },
       RetryDecision::NonRetryable},
      {"pending map",
       [] {
         return AsyncWriterError::write_pending_distinct_writes_error(
             0, 1, false, "r", std::nullopt, PendingDistinctWritesError::insert_non_overlapping_error(0, 1, "overlap"));
       },
       RetryDecision::NonRetryable},
      {"closed", [] { return AsyncWriterError::blockdata_file_is_closed_error("sync data to disk", "file is closed"); },
       RetryDecision::NonRetryable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void, AsyncWriterError> r = err(c.make());
    // The capture keeps growing over the loop, so only lines from this index on belong to the
    // current case.
    const size_t warnings_before = logs.lines().size();
    EXPECT_EQ(classify_async_writer_result(r), c.decision);
    bool warned = false;
    const auto lines = logs.lines();
    for (size_t i = warnings_before; i < lines.size(); ++i) {
      const auto& line = lines[i];
      EXPECT_EQ(line.target, kLogTarget);
      if (line.level == log::Level::warn) {
        warned = true;
        EXPECT_EQ(line.message, "Non-retryable error: " + r.error().debug());
      }
    }
    // The warning appears exactly for final errors; a retried one must not log at that level here.
    EXPECT_EQ(warned, c.decision == RetryDecision::NonRetryable);
  }
  // Case 4 is the reopen error. It carries ENOENT, yet it does not count as not found.
  EXPECT_FALSE(AsyncWriterError::is_not_found(cases[4].make()));
  EXPECT_EQ(classify_async_writer_result(Result<void, AsyncWriterError>()), RetryDecision::Success);
}

// A writer over a real file in a scratch directory, with the seam and a sleeper that does not sleep.
struct WriterFixture {
  ScratchDir dir;
  fs::path file = dir / "blockdata.rerid";
  util::FaultyFileOps ops;
  rerid::testing::NoSleep sleeper;
  SharedRuntime runtime = runtime_with(2);
  SharedOptions options;
  // Declared last and therefore destroyed first: releasing the writer waits for queued tasks,
  // which may still use the seam, the options and the runtime above.
  std::unique_ptr<AsyncWriter> writer;

  explicit WriterFixture(bool read_only = false, uint32_t max_attempts = 10) {
    DBOptions o;
    // The options keep plain pointers to the seam and the sleeper, so the fixture must stay where
    // it was built for as long as the writer lives.
    o.file_ops = &ops;
    o.sleeper = &sleeper;
    o.retry_settings.db_path = dir.path().string();
    o.retry_settings.max_attempts = max_attempts;
    options = share_options(o);
    auto fd = ops.open(file, read_only ? util::OpenMode::read_write_create : util::OpenMode::read_write_create, {});
    EXPECT_TRUE(fd.ok());
    auto w = AsyncWriter::create(AsyncWriterConfig::create(runtime), *fd, file, options, read_only);
    EXPECT_TRUE(w.ok());
    writer = std::move(w).value();
  }
};

TEST(PendingDistinctWrites, RangesNeverOverlapAndReadsNeedOneCoveringWrite) {
  PendingDistinctWrites p;
  ASSERT_TRUE(p.insert_non_overlapping(10, bytes_of("abcdef")).ok());
  ASSERT_TRUE(p.insert_non_overlapping(16, bytes_of("gh")).ok());  // touching is fine
  // The held ranges are 10 to 15 and 16 to 17. Three bytes at 8 reach offset 10, at 12 they lie
  // inside the first range, and at 15 they touch both.
  for (uint64_t at : {8u, 12u, 15u}) EXPECT_FALSE(p.insert_non_overlapping(at, bytes_of("xyz")).ok()) << at;
  // Covers 7 to 9 and ends just before the first range. It also shows that the refused inserts
  // left nothing behind.
  ASSERT_TRUE(p.insert_non_overlapping(7, bytes_of("xyz")).ok());
  auto inside = p.get_pending_data(12, 3);
  ASSERT_TRUE(inside.ok());
  // Offset 12 is two bytes into the write at 10, which gives "cde". The outer dereference is the
  // result, the inner one the optional data.
  EXPECT_EQ(**inside, bytes_of("cde"));
  EXPECT_FALSE(p.get_pending_data(14, 4).ok());  // spans two writes
  auto outside = p.get_pending_data(30, 4);
  ASSERT_TRUE(outside.ok());
  // A miss is a success without a value, distinct from the error for a range that is only partly
  // covered by one write.
  EXPECT_FALSE(outside->has_value());
}

TEST(AsyncWriter, WritesLandAtTheirOffsetsAndReadBack) {
  WriterFixture f;
  ASSERT_TRUE(f.writer->write_at(6, bytes_of("world"), false).ok());
  ASSERT_TRUE(f.writer->write_at(0, bytes_of("hello "), true).ok());
  auto early = f.writer->read_at(6, 5);  // from the pending map or the file, whichever holds it
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, bytes_of("world"));
  ASSERT_TRUE(f.writer->sync_all().ok());
  EXPECT_EQ(read_bytes(f.file), bytes_of("hello world"));
  // The file has 11 bytes, so only 3 of the 10 asked for exist. A short read is an error and not a
  // shorter result.
  auto past_end = f.writer->read_at(8, 10);
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error().kind(), AsyncWriterError::Kind::ReadIOError);
}

TEST(AsyncWriter, FlushReportsTheFirstFailedTaskOrAJoinFailureAtOnce) {
  WriterFixture f;
  EXPECT_TRUE(f.writer->flush_pending_writes().ok());  // empty queue
  f.writer->queue_task([]() -> TaskResult {
    return err(AsyncWriterError::blockdata_file_is_closed_error("first", "file is closed"));
  });
  f.writer->queue_task([]() -> TaskResult {
    return err(AsyncWriterError::blockdata_file_is_closed_error("second", "file is closed"));
  });
  // The error reported is that of the task queued first; with two workers the other may well
  // finish earlier.
  auto r = f.writer->flush_pending_writes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AsyncWriterError::Kind::NestedError);
  EXPECT_EQ(r.error().reason(), "one or more pending write operations failed");
  EXPECT_EQ(util::nested_as<AsyncWriterError>(r.error())->operation(), "first");
  // A failed flush still empties the queue, so these errors do not come back with the next one.
  EXPECT_EQ(f.writer->queued_tasks(), 0u);

  // The second task cannot return while the latch is unset, so a flush that waited for it would
  // hang here.
  std::promise<void> latch;
  auto released = latch.get_future().share();
  std::atomic<bool> second_done{false};
  // An exception leaving a task becomes a join error, which ends the wait at once, unlike an error
  // the task returns.
  f.writer->queue_task([]() -> TaskResult { throw std::runtime_error("task blew up"); });
  f.writer->queue_task([released, &second_done]() -> TaskResult {
    released.wait();
    second_done = true;
    return {};
  });
  r = f.writer->flush_pending_writes();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AsyncWriterError::Kind::GeneralJoinError);
  EXPECT_EQ(r.error().path(), std::optional<fs::path>(f.file));
  EXPECT_FALSE(second_done);  // the wait ended without it
  latch.set_value();
}

TEST(AsyncWriter, SyncRetriesTransientFlushFailuresOnly) {
  {
    WriterFixture f;
    rerid::testing::LogCapture logs;
    // Only the next fsync fails, so the second attempt succeeds; one of the fixture's ten attempts
    // is used up, which leaves the 9 in the log text.
    f.ops.fail_errno(FileCall::fsync, 1, ETIMEDOUT);
    ASSERT_TRUE(f.writer->sync_all().ok());
    EXPECT_EQ(f.ops.count(FileCall::fsync), 2u);
    EXPECT_TRUE(logs.contains("Retry sync_all. Attempts left: 9"));
    EXPECT_TRUE(logs.contains("Operation sync_all completed successfully on 2 attempts"));
  }
  {
    WriterFixture f;
    rerid::testing::LogCapture logs;
    f.ops.fail_windows(FileCall::fsync, 1, 5);  // access denied
    auto r = f.writer->sync_all();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason(), "fsync syscall failed");
    // A count of one shows that no second attempt followed the final error.
    EXPECT_EQ(f.ops.count(FileCall::fsync), 1u);
    EXPECT_TRUE(logs.contains("Non-retryable error: "));
    // fsync EIO may mean lost pages: never retried.
    f.ops.fail_errno(FileCall::fsync, 1, EIO);
    EXPECT_FALSE(f.writer->sync_all().ok());
    // The count runs on from the failure above: one call then and one now, so EIO was not retried.
    EXPECT_EQ(f.ops.count(FileCall::fsync), 2u);
  }
}

TEST(AsyncWriter, AFailedWriteIsNeverHiddenByARetriedSync) {
  // Every write attempt times out: all three sync attempts fail, though the flush itself works.
  WriterFixture f(false, 3);
  // The trailing 0 keeps the fault in place for all later calls; without it the fault fires once,
  // as for the next writer below.
  f.ops.fail_errno(FileCall::pwrite, 1, ETIMEDOUT, "", 0);
  // Succeeds because the write is merely queued; its failure shows up in the sync.
  ASSERT_TRUE(f.writer->write_at(0, bytes_of("block"), true).ok());
  auto r = f.writer->sync_all();
  ASSERT_FALSE(r.ok());
  // The queued write is the first attempt, and the two remaining sync attempts each write the
  // block again.
  EXPECT_EQ(f.ops.count(FileCall::pwrite), 3u);
  EXPECT_EQ(f.writer->failed_writes(), 1u);
  EXPECT_TRUE(read_bytes(f.file).empty());
  // Once the disk answers again, the next sync writes the bytes and only then succeeds.
  f.ops.clear_faults();
  // The bytes can still be written because the writer holds on to a failed block until it lands.
  ASSERT_TRUE(f.writer->sync_all().ok());
  EXPECT_EQ(read_bytes(f.file), bytes_of("block"));
  EXPECT_EQ(f.writer->failed_writes(), 0u);

  // A single transient failure is written again within the same sync.
  WriterFixture g;
  g.ops.fail_errno(FileCall::pwrite, 1, ECONNRESET);
  ASSERT_TRUE(g.writer->write_at(0, bytes_of("again"), true).ok());
  ASSERT_TRUE(g.writer->sync_all().ok());
  EXPECT_EQ(read_bytes(g.file), bytes_of("again"));

  // A final failure stays failed until a forced reopen drops it.
  WriterFixture h;
  h.ops.fail_errno(FileCall::pwrite, 1, EACCES, "", 0);
  ASSERT_TRUE(h.writer->write_at(0, bytes_of("lost"), true).ok());
  EXPECT_FALSE(h.writer->sync_all().ok());
  // The first sync reports the failure without using it up, so a caller who simply asks again is
  // not told that all is well.
  EXPECT_FALSE(h.writer->sync_all().ok());
  // Forcing a reopen gives up the failed bytes: the following sync succeeds, but "lost" is not in
  // the file.
  ASSERT_TRUE(h.writer->reopen_blockdata_file(true).ok());
  EXPECT_EQ(h.writer->failed_writes(), 0u);
  EXPECT_TRUE(h.writer->sync_all().ok());
}

TEST(AsyncWriter, AFailureInsideARunOfWritesKeepsItAndTheRestForTheNextSync) {
  // One task's worth of writes (the call order is then fixed); the fifth fails for good.
  const size_t n = kWritesPerTask;
  // With a single attempt, sync_all returns after the failure and does not write the blocks again
  // itself, so the state in between can be checked.
  WriterFixture f(false, 1);
  // The fifth write is the block at offset 400, filled with the value 5.
  f.ops.fail_errno(FileCall::pwrite, 5, EACCES);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> block(100, static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(f.writer->write_at(i * 100, block, true).ok());
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(f.writer->queued_tasks(), n);
  // Reads see every block before any landed, also the one that will fail.
  auto early = f.writer->read_at(400, 100);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, std::vector<uint8_t>(100, 5));
  EXPECT_FALSE(f.writer->sync_all().ok());
  // The failed write and those after it in its task were not written.
  EXPECT_EQ(f.writer->failed_writes(), n - 4);
  // The bytes are not on disk, so this read must be served from memory.
  auto held = f.writer->read_at(400, 100);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(*held, std::vector<uint8_t>(100, 5));
  // The fault fired once and is spent, so this sync writes all the blocks held back.
  ASSERT_TRUE(f.writer->sync_all().ok());
  EXPECT_EQ(f.writer->failed_writes(), 0u);
  EXPECT_EQ(read_bytes(f.file), expected);
}

// At the write limit a new write waits only for the older half of the queue and gets its failure;
// the newer half stays queued, and every failed write lands with a later sync.
TEST(AsyncWriter, AtTheLimitOnlyTheOlderHalfIsWaitedFor) {
  WriterFixture f(false, 1);
  AsyncWriterConfig config = AsyncWriterConfig::create(f.runtime);
  // Four tasks' worth of writes, so that half the queue is two whole tasks.
  config.write_limit = 4 * kWritesPerTask;
  // A second descriptor for the writer with the small limit; the fixture's own writer stays idle
  // on the same file.
  auto fd = f.ops.open(f.file, util::OpenMode::read_write, {});
  ASSERT_TRUE(fd.ok());
  auto created = AsyncWriter::create(config, *fd, f.file, f.options, false);
  ASSERT_TRUE(created.ok());
  std::unique_ptr<AsyncWriter> w = std::move(created).value();
  f.ops.fail_errno(FileCall::pwrite, 1, EACCES, "", 0);
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < config.write_limit; ++i) {
    std::vector<uint8_t> block(100, static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(w->write_at(i * 100, block, true).ok());
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(w->queued_tasks(), config.write_limit);
  // This write meets the limit and gets the failure of older ones. It is itself not accepted, so
  // its block is missing from the expected bytes.
  auto refused = w->write_at(config.write_limit * 100, std::vector<uint8_t>(100, 0xEE), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason(), "one or more pending write operations failed");
  EXPECT_EQ(w->queued_tasks(), config.write_limit / 2);
  // Each write in the half that was waited for has failed, so the failed count equals the number
  // that left the queue.
  EXPECT_EQ(w->failed_writes(), config.write_limit / 2);
  f.ops.clear_faults();
  (void)w->sync_all();  // the newer half may still have failed before the faults were cleared
  ASSERT_TRUE(w->sync_all().ok());
  EXPECT_EQ(w->failed_writes(), 0u);
  // An exact match also shows that the refused 0xEE block did not reach the file.
  EXPECT_EQ(read_bytes(f.file), expected);
}

TEST(AsyncWriter, CloseAndReleaseWaitForQueuedWrites) {
  for (bool by_close : {true, false}) {
    WriterFixture f;
    std::atomic<bool> landed{false};
    // The sleep makes it likely that the task is still running when the writer is closed or
    // released; one that did not wait would leave landed false.
    f.writer->queue_task([&landed]() -> TaskResult {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      landed = true;
      return {};
    });
    if (by_close) {
      EXPECT_TRUE(f.writer->close().ok());
    } else {
      f.writer.reset();
    }
    EXPECT_TRUE(landed) << (by_close ? "close" : "release");
  }
}

// Reads the access mode from the kernel and not from the writer's own state. The writer must hold
// a descriptor; for an invalid one fcntl returns -1, and the masked value is then none of the
// three modes.
int fd_flags(const AsyncWriter& w) { return fcntl(*w.file_descriptor(), F_GETFL) & O_ACCMODE; }

TEST(AsyncWriter, FileCellStates) {
  WriterFixture f;
  // Open: a reopen without force makes no call.
  const size_t calls = f.ops.calls().size();
  ASSERT_TRUE(f.writer->reopen_blockdata_file(false).ok());
  // Comparing the total number of calls shows that nothing at all reached the system.
  EXPECT_EQ(f.ops.calls().size(), calls);
  // Closed: the slot keeps the invalid handle; closing or flushing it again fails in the system.
  ASSERT_TRUE(f.writer->close().ok());
  auto again = f.writer->close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().reason(), "file close syscall failed");
  auto sync = f.writer->sync_all();
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().reason(), "fsync syscall failed");
  // The slot still holds a value, though an invalid one, so without force this counts as nothing
  // to do and the file stays closed.
  ASSERT_TRUE(f.writer->reopen_blockdata_file(false).ok());
  EXPECT_EQ(f.writer->file_descriptor(), std::optional<int>(kInvalidHandle));
  // Empty: a failed reopen; then "file is closed" until a reopen succeeds.
  fs::rename(f.file, f.dir / "aside");
  auto reopen = f.writer->reopen_blockdata_file(true);
  ASSERT_FALSE(reopen.ok());
  EXPECT_EQ(reopen.error().kind(), AsyncWriterError::Kind::ReopenBlockdataFileError);
  // Unlike after a close, the slot is now empty, and later calls are refused before they reach the
  // system.
  EXPECT_FALSE(f.writer->file_descriptor().has_value());
  sync = f.writer->sync_all();
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().kind(), AsyncWriterError::Kind::BlockdataFileIsClosedError);
  EXPECT_EQ(f.ops.count(FileCall::fsync), 1u);  // only the Closed-state flush reached the system
  auto closed = f.writer->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), AsyncWriterError::Kind::BlockdataFileIsClosedError);
  EXPECT_EQ(closed.error().reason(), "file is closed");
  fs::rename(f.dir / "aside", f.file);
  // An empty slot is reopened even without force, in contrast to the closed one above.
  ASSERT_TRUE(f.writer->reopen_blockdata_file(false).ok());
  EXPECT_EQ(fd_flags(*f.writer), O_RDWR);
  EXPECT_TRUE(f.writer->sync_all().ok());

  WriterFixture ro(true);
  // The fixture opened this file for reading and writing, so the mode checked next can only come
  // from the reopen, which follows the writer's read-only setting.
  ASSERT_TRUE(ro.writer->reopen_blockdata_file(true).ok());
  EXPECT_EQ(fd_flags(*ro.writer), O_RDONLY);
}

}  // namespace
}  // namespace rerid::db::async_file
