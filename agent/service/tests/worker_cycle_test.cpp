// The service's worker around the real cycle, in process, against the appliance stand-in: a cycle
// that updated the protected-system record and then found no work keeps its lines (-2), a plain
// no-work cycle leaves only its result line (-1).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/cycle/tests/cycle_test_support.h"
#include "agent/service/vuvovo.h"

namespace {

class WorkerCycleTest : public cycle_test::CycleTest {};

TEST_F(WorkerCycleTest, OnlyCyclesWithoutWorkOrUpdateLeaveNoLines) {
  Fresh();
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  Appliance().WithState([&](testbed::ManagerState& s) { ApplianceRecord(s).agentLocation = "C:\\Elsewhere\\"; });

  winsim::Event done(winsim::Event::ResetMode::kManual, false);
  std::atomic<int> calls{0};
  WorkerHooks hooks;
  hooks.pauseSteps = 1;
  hooks.pauseStep = std::chrono::milliseconds(5);
  // Two real cycles: the update, then nothing; the third waits for the stop.
  hooks.agentMain = [&](LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stop) -> std::int32_t {
    if (calls++ < 2) return AgentMain(verifier, stop);
    done.Set();
    stop.Wait(winsim::kInfinite);
    return kCycleCancelled;
  };
  const size_t from = LogText().size();
  Vuvovo service(hooks);
  service.OnStart(0, nullptr);
  ASSERT_EQ(done.Wait(60000), winsim::kWaitObject0);
  auto stopped = std::async(std::launch::async, [&] { service.OnStop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(winsim::WaitForWorkItems(10000));

  const std::string log = LogText().substr(from);
  const size_t changed = log.find("System has changed\r\n");
  const std::string updateEnd = "Main function returned with: -2 \r\n";
  const size_t update = log.find(updateEnd);
  const size_t nothing = log.find("Main function returned with: -1 \r\n");
  ASSERT_NE(changed, std::string::npos) << log;
  ASSERT_NE(update, std::string::npos) << log;
  ASSERT_NE(nothing, std::string::npos) << log;
  EXPECT_LT(changed, update);
  // Between the two result lines only the -1 line's own prefix: the second cycle left no line.
  const std::string between = log.substr(update + updateEnd.size(), nothing - update - updateEnd.size());
  EXPECT_EQ(between.find('\n'), std::string::npos) << between;
  EXPECT_EQ(Count(log, "Full dump disabled"), 1u) << log;
}

}  // namespace
