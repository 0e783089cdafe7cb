// The final hash-queue flush over scripted transmitters and a real buffer pool.
#include "agent/cycle/hash_queue_flush.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/transfer/tests/scripted_transmitter.h"
#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"

namespace {

using transfer_test::ScriptedTransmitter;
using transfer_test::TransmitterScript;

// Each scripted transmitter is owned by doubles_, while transmitters_ holds the raw pointers the
// flush takes, index for index. The two have to be filled and cleared together.
class HashQueueFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::WriteAll(log_.folder() / "rezeze.cfg", "[Config]\nNUM_CONNECTIONS=3\n");
    pool_ = std::make_unique<BufferManager>();
  }
  // Configuration instances outlive a test, so they are released here to keep this rezeze.cfg from
  // reaching the next one.
  void TearDown() override { CConfigFile::ReleaseAll(); }

  // Doubles answering `results` in order; `usable` false for those whose hash write file is not.
  void Make(const std::vector<std::int32_t>& results, const std::vector<bool>& usable = {}) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      TransmitterScript script;
      script.flushResult = results[i];
      // An empty `usable` makes every hash write file usable; otherwise it needs an entry for each
      // result, because usable[i] is not bounds-checked.
      script.hashWriteFileUsable = usable.empty() || usable[i];
      doubles_.push_back(std::make_unique<ScriptedTransmitter>(script));
      transmitters_.push_back(doubles_.back().get());
    }
  }

  testbed::LogCapture log_;
  std::unique_ptr<BufferManager> pool_;
  std::vector<std::unique_ptr<ScriptedTransmitter>> doubles_;
  std::vector<ITransmitter*> transmitters_;
};

// Result 2 counts as remote and gives code 61, while 1 and 3 count as local and give 60. So {0, 1,
// 2} ends in 61, but {2, 1, 0} in 60: the last failure is the 1, and the success after it changes
// nothing.
TEST_F(HashQueueFlushTest, EachFailureIsCountedMarkedAndTheLastDecidesTheCode) {
  const struct {
    std::vector<std::int32_t> results;
    std::int32_t code;
    std::uint32_t remote, local;
  } cases[] = {
      {{0, 1, 2}, 61, 1, 1},
      {{2, 1, 0}, 60, 1, 1},
      {{0, 0}, 27, 0, 0},  // the code comes back unchanged
      {{3, 3}, 60, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.results));
    doubles_.clear();
    transmitters_.clear();
    Make(c.results);
    std::string reason = "earlier\n";
    // Starting above zero shows that the flush adds to the counters: the first case must end at 6
    // and 8.
    std::uint32_t remote = 5, local = 7;
    EXPECT_EQ(FlushTransmitterHashQueues(pool_.get(), transmitters_, reason, remote, local, 27), c.code);
    EXPECT_EQ(remote, 5 + c.remote);
    EXPECT_EQ(local, 7 + c.local);
    std::string expected = "earlier\n";
    // Only local failures add a line to the reason; a remote one is visible in its counter and the
    // code alone.
    for (std::uint32_t i = 0; i < c.local; ++i) expected += "Failed to flush hash queue (internal error)\n";
    EXPECT_EQ(reason, expected);
    AsyncOverLapped* first = doubles_[0]->FlushBuffers().at(0);
    EXPECT_NE(first, nullptr);
    for (std::size_t i = 0; i < doubles_.size(); ++i) {
      const ScriptedTransmitter& t = *doubles_[i];
      const bool failed = c.results[i] != 0;
      // Comparing with a one-element list also proves that each double is flushed exactly once,
      // even those after a failed one.
      EXPECT_EQ(t.FlushBuffers(), std::vector<AsyncOverLapped*>{first}) << i;  // one buffer serves them all
      EXPECT_EQ(t.CallCount("MarkHashWriteFileFailed"), failed ? 1u : 0u) << i;
      EXPECT_EQ(t.preserved(), failed) << i;
      // A zero timeout polls the event without blocking, so a successful double's unset event does
      // not hang the test.
      EXPECT_EQ(t.WakeEvent().Wait(0) == winsim::kWaitObject0, failed) << i;
    }
    // The buffer is back and no buffer keeps its data connection.
    EXPECT_EQ(pool_->freeCount(), pool_->bufferCount());
    for (AsyncOverLapped* buffer : pool_->allBuffers()) EXPECT_EQ(buffer->m_transport, nullptr);
  }
}

TEST_F(HashQueueFlushTest, OnlyUsableHashFilesAreFlushedAndNoPoolFlushesNothing) {
  // Only the middle double may be flushed. Had the first been flushed too, its result 2 would have
  // raised `remote` to 1.
  Make({2, 1, 0}, {false, true, false});
  std::string reason;
  std::uint32_t remote = 0, local = 0;
  EXPECT_EQ(FlushTransmitterHashQueues(nullptr, transmitters_, reason, remote, local, 0), 0);
  for (const auto& t : doubles_) EXPECT_TRUE(t->Calls().empty());

  EXPECT_EQ(FlushTransmitterHashQueues(pool_.get(), transmitters_, reason, remote, local, 0), 60);
  EXPECT_EQ(doubles_[0]->CallCount("Flush"), 0u);
  EXPECT_EQ(doubles_[1]->CallCount("Flush"), 1u);
  EXPECT_EQ(doubles_[2]->CallCount("Flush"), 0u);
  EXPECT_EQ(remote, 0u);
  EXPECT_EQ(local, 1u);
  // Marked failed by the first flush, the file is not flushed again.
  EXPECT_EQ(FlushTransmitterHashQueues(pool_.get(), transmitters_, reason, remote, local, 0), 0);
  EXPECT_EQ(doubles_[1]->CallCount("Flush"), 1u);
  EXPECT_EQ(pool_->freeCount(), pool_->bufferCount());
}

}  // namespace
