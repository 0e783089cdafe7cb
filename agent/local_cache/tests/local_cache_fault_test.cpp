// The cache over the in-process C layer whose store engine writes through FaultyFileOps: write errors
// and their events by mode, failed batches, the failure limit of the wrapper, and Interrupt during
// the library's retry waits.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/local_cache_errors.h"
#include "local_cache_test_support.h"
#include "rerid/src/capi/engine_backend.h"
#include "rerid/src/util/faulty_file_ops.h"

namespace {

using lc_test::KeyOf;
using rerid::util::FileCall;

// The engine with the test's file operations, as the C layer's store backend.
class SeamBackend final : public rerid::capi::StoreBackend {
 public:
  rerid::Result<std::optional<std::string>, rerid::db::ReridError> master_key_fingerprint(
      const rerid::capi::StoreSettings& settings) override {
    // The settings arrive const, so the file operations are put into a copy.
    rerid::capi::StoreSettings with = settings;
    with.file_ops = &ops;
    return engine->master_key_fingerprint(with);
  }
  rerid::Result<std::unique_ptr<rerid::capi::Store>, rerid::db::ReridError> open_or_create(
      rerid::capi::StoreSettings settings) override {
    settings.file_ops = &ops;
    return engine->open_or_create(std::move(settings));
  }
  // Handed to the engine by address, so faults a test sets here later take effect in a store that
  // is already open.
  rerid::util::FaultyFileOps ops;
  std::shared_ptr<rerid::capi::StoreBackend> engine = rerid::capi::make_engine_backend();
};

class FaultTest : public lc_test::LocalCacheTest {
 protected:
  void SetUp() override {
    LocalCacheTest::SetUp();
    // The backend has to be in place before a test opens its store, and the recorded table has to
    // be the linked C layer, since that is the layer this call changes.
    rerid::capi::set_store_backend(backend_);
    Record(lc_test::InProcessRerid());
  }
  void TearDown() override {
    // The backend is shared by the whole process; putting a plain engine back keeps the faults out
    // of later tests.
    rerid::capi::set_store_backend(rerid::capi::make_engine_backend());
    LocalCacheTest::TearDown();
  }
  std::shared_ptr<SeamBackend> backend_ = std::make_shared<SeamBackend>();
};

TEST_F(FaultTest, WriteErrorsRaiseTheOutOfSpaceOrTheWriteEventByMode) {
  CConfigFile& config = Config("");
  // With a batch size of 1 each Write goes to the store at once, so its result shows the write
  // error directly.
  auto cache = OpenStore(config, "D:\\lc", 1);
  ASSERT_NE(cache, nullptr) << LogText();
  const std::vector<std::uint8_t> block = lc_test::BlockOf(1, 8192);
  // The event number is a base for the mode plus one for the error: 100, 300 or 500, then 13 for a
  // full disk or 14 for another write error. An empty mode acts as "fail_backup", hence 514. The
  // EIO lines stop early because the library's own text follows.
  const struct {
    const char* mode;
    int error;
    unsigned event;
    const char* line;
  } cases[] = {
      {"continue_and_ignore", ENOSPC, 113, "INFO: Insufficient free space on Local Cache volume to create a new chunk\r\n"},
      {"continue_with_warning", ENOSPC, 313, "WARN: Insufficient free space on Local Cache volume to create a new chunk\r\n"},
      {"fail_backup", ENOSPC, 513, "ERROR: Insufficient free space on Local Cache volume to create a new chunk\r\n"},
      {"continue_and_ignore", EIO, 114, "INFO: Local Cache: Error writing to Local Cache. "},
      {"continue_with_warning", EIO, 314, "WARN: Local Cache: Error writing to Local Cache. "},
      {"", EIO, 514, "ERROR: Local Cache: Error writing to Local Cache. "},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.error));
    // Changed while the store is open: the cache has to take the mode in force when the write
    // fails, not the one it was opened with.
    config.SetValue("LOCAL_CACHE_MODE", c.mode);
    lc_test::ClearRecordedEvents();
    backend_->ops.clear_faults();
    // The fault stays in force until clear_faults, so one call can fail many writes in a row.
    backend_->ops.fail_errno(FileCall::pwrite, 1, c.error, "", 0);
    // The log keeps growing over the cases, so the line is counted before and after; the recorded
    // events are cleared instead.
    const std::size_t lines = Count(LogText(), c.line);
    EXPECT_FALSE(cache->Write(KeyOf(n++), block.data(), static_cast<std::uint32_t>(block.size())));
    EXPECT_EQ(Count(LogText(), c.line), lines + 1) << LogText();
    const std::vector<lc_test::Event> events = lc_test::RecordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, c.event);
    EXPECT_FALSE(recorder_->CallsOf("rerid_error_print").empty());  // the library's own text
    if (c.error == ENOSPC) {
      EXPECT_EQ(events[0].title, "Failed writing to database. Local Cache storage location is out of space.\r\n");
      EXPECT_NE(LogText().find("ERROR: rerid"), std::string::npos);
      EXPECT_NE(LogText().find("There is not enough space on the disk."), std::string::npos);
    } else {
      EXPECT_EQ(events[0].title, "Local Cache: Error writing to Local Cache.\r\n");
      const std::string head = "Failed writing data to Local Cache\n";
      // Must hold before the next line, because substr throws when the text is shorter than the
      // head.
      ASSERT_EQ(events[0].text.substr(0, head.size()), head);
      const std::string text = events[0].text.substr(head.size());
      EXPECT_FALSE(text.empty());
      EXPECT_NE(LogText().find("Error writing to Local Cache. " + text + "\r\n"), std::string::npos) << text;
    }
  }
  backend_->ops.clear_faults();
  // The same store accepts a write again after six failures, without being reopened.
  EXPECT_TRUE(cache->Write(KeyOf(n), block.data(), static_cast<std::uint32_t>(block.size())));
}

TEST_F(FaultTest, AFailedBatchLosesItsRecordsAndTheNextWriteStartsANewOne) {
  CConfigFile& config = Config("LOCAL_CACHE_MODE=continue_with_warning\r\n");
  auto cache = OpenStore(config, "D:\\lc", 16);
  ASSERT_NE(cache, nullptr) << LogText();
  const std::vector<std::uint8_t> block = lc_test::BlockOf(2, 4096);
  backend_->ops.fail_errno(FileCall::pwrite, 1, ENOSPC, "", 0);
  // Keys 0 to 14 are only collected, so they succeed despite the fault; the sixteenth write fills
  // the batch, sends it and gets the error.
  for (std::uint32_t n = 0; n < 15; ++n) ASSERT_TRUE(cache->Write(KeyOf(n), block.data(), 4096));
  EXPECT_FALSE(cache->Write(KeyOf(15), block.data(), 4096));
  backend_->ops.clear_faults();
  recorder_->Clear();
  // Again 15 records, one short of a batch. Had the failed records been kept, a batch would go out
  // during this loop.
  for (std::uint32_t n = 100; n < 115; ++n) ASSERT_TRUE(cache->Write(KeyOf(n), block.data(), 4096));
  EXPECT_TRUE(recorder_->CallsOf("rerid_write_batch").empty());  // nothing of the failed batch is left over
  ASSERT_TRUE(cache->Write(KeyOf(115), block.data(), 4096));
  ASSERT_EQ(recorder_->CallsOf("rerid_write_batch").size(), 1u);
  // This argument is the record count: the new batch holds keys 100 to 115 and nothing older.
  EXPECT_EQ(recorder_->CallsOf("rerid_write_batch")[0].args[4], "16");
  ASSERT_TRUE(cache->Flush());
  std::vector<LocalCache::BlockKey> keys;
  for (std::uint32_t n : {0u, 15u, 100u, 115u}) keys.push_back(KeyOf(n));
  // Keys 0 and 15, the first and last of the failed batch, are both missing: the batch is lost as
  // a whole, including writes that had returned true.
  EXPECT_EQ(cache->Read(keys), LocalCache::KeySet({KeyOf(100), KeyOf(115)}));
}

TEST_F(FaultTest, TheWrapperCountsFailuresUpToItsLimitAndThenAnswersByMode) {
  CConfigFile& config = Config("LOCAL_CACHE_MODE=continue_and_ignore\r\n");
  std::shared_ptr<LocalCache::ILocalCache> store = OpenStore(config, "D:\\lc", 1);  // every Write is a batch
  ASSERT_NE(store, nullptr) << LogText();
  backend_->ops.fail_errno(FileCall::pwrite, 1, EIO, "", 0);
  const std::vector<std::uint8_t> block = lc_test::BlockOf(3, 512);
  // For a maximum of 3 without continuing, the first three writes fail in the store but return
  // true; the fourth and fifth return false without reaching it, so the store sees 3 calls. A
  // maximum of 0 is at its limit from the start and the store sees none.
  const struct {
    std::uint32_t maximum;
    bool resultAfterLimit;  // false for "fail_backup"
    std::vector<bool> results;
    std::size_t reached;
  } cases[] = {
      {0, false, {false, false}, 0},
      {0, true, {true, true}, 0},
      {3, false, {true, true, true, false, false}, 3},
      {3, true, {true, true, true, true, true}, 3},
      {1, false, {true, false}, 1},
  };
  const char* limitLine = "WARN: LocalCache write failures count exceed limit (";
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maximum) + (c.resultAfterLimit ? " continue" : " fail_backup"));
    // The failure count belongs to the wrapper, so each case starts from zero over the same
    // failing store.
    LocalCache::LocalCacheErrorsHandlingWrapper wrapper(store, c.maximum, c.resultAfterLimit);
    recorder_->Clear();
    const std::size_t lines = Count(LogText(), limitLine);
    std::vector<bool> results;
    for (std::size_t i = 0; i < c.results.size(); ++i) results.push_back(wrapper.Write(KeyOf(n++), block.data(), 512));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(recorder_->CallsOf("rerid_write_batch").size(), c.reached);
    // The limit is reported once however many writes follow it, and not at all when the maximum is
    // 0.
    EXPECT_EQ(Count(LogText(), limitLine), lines + (c.maximum > 0 ? 1 : 0));
    EXPECT_EQ(wrapper.Flush(), c.resultAfterLimit);  // at the limit, Flush answers without the store too
  }
  EXPECT_NE(LogText().find("WARN: LocalCache write failures count exceed limit (3) \r\n"), std::string::npos);

  // The wrapper's close: a failed close counts only in "fail_backup".
  backend_->ops.clear_faults();
  // Only syncing fails now, so the write below still succeeds and the error first shows at the
  // close.
  backend_->ops.fail_errno(FileCall::fsync, 1, EIO, "", 0);
  ASSERT_TRUE(store->Write(KeyOf(n++), block.data(), 512));
  // One failure is far below the limit of 10, so the false result comes from the close itself and
  // not from the count of failed writes.
  LocalCache::LocalCacheErrorsHandlingWrapper failing(store, 10, false);
  EXPECT_FALSE(failing.Close());
}

TEST_F(FaultTest, InterruptEndsALibraryCallWaitingBetweenRetriesAndReturnsAfterIt) {
  CConfigFile& config = Config("");
  // Brings the library's own log lines into the test's log, where the cancellation message is
  // looked for below.
  rerid_register_logging_callback(10, ReridLogCallback);
  auto cache = OpenStore(config, "D:\\lc", 1, 100, 1);  // the retries would go on for minutes
  ASSERT_NE(cache, nullptr) << LogText();
  // The context the cache gave the library with its cancel callback, taken from the recorded call
  // so that the test can ask the same callback later.
  void* context = reinterpret_cast<void*>(recorder_->CallsOf("rerid_builder_canceler_callback").at(0).raw[2]);
  const std::vector<std::uint8_t> block = lc_test::BlockOf(4, 65536);
  // Written before the fault is set, so there is data for the flush to sync.
  ASSERT_TRUE(cache->Write(KeyOf(1), block.data(), 65536));
  // A transient share error on every sync of the data: the flush waits and retries.
  backend_->ops.fail_windows(FileCall::fsync, 1, 64, "", 0);
  // Flush blocks while the library retries, so it needs its own thread for Interrupt to be called
  // meanwhile.
  std::future<bool> flushed = std::async(std::launch::async, [&] { return cache->Flush(); });
  ASSERT_TRUE(recorder_->WaitForCall("rerid_flush", 1, std::chrono::seconds(60)));
  // A second sync proves that the first one failed and was retried. The wait is at most 600 times
  // 100 ms, one minute.
  for (int waited = 0; backend_->ops.count(FileCall::fsync) < 2 && waited < 600; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(backend_->ops.count(FileCall::fsync), 2u) << "the library did not retry\n" << LogText();
  // Still inside the library, so the interrupt below meets a call in progress.
  EXPECT_FALSE(recorder_->CallsOf("rerid_flush").at(0).returned);

  cache->Interrupt();
  EXPECT_TRUE(recorder_->CallsOf("rerid_flush").at(0).returned);  // Interrupt waited for it
  // The request is withdrawn by the time Interrupt returns; left standing, it would cancel the
  // later calls on this cache as well.
  EXPECT_FALSE(IsCancelRequested(context));
  // The cancelled flush reports failure to its caller rather than passing for a completed one.
  EXPECT_FALSE(flushed.get());
  EXPECT_NE(LogText().find("WARN: [Rerid] rerid::db::retryable_processor: Retry operation was canceled"),
            std::string::npos)
      << LogText();
  backend_->ops.clear_faults();
  EXPECT_TRUE(cache->Write(KeyOf(2), block.data(), 65536));  // the cache stays usable
  EXPECT_TRUE(cache->Flush());
  rerid_register_logging_callback(0, nullptr);
}

}  // namespace
