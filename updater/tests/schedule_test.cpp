// Pridd's worker in this process on a manual clock, with the update check replaced by a stub: when
// the checks fall, how a stop ends the worker, and the numbers the schedule is drawn from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "common/registry/registry_access.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "update_machine.h"
#include "updater/crt_numbers.h"
#include "updater/pridd.h"
#include "winsim/clock/clock.h"
#include "winsim/scm/scm.h"

namespace {

TEST(UpdateIntervalTest, ReadsAsTheRuntimeConvertsIt) {
  const std::pair<const wchar_t*, std::uint32_t> cases[] = {
      {L"", 60}, {L"abc", 60}, {L"0", 60}, {L"15", 15}, {L" +30min", 30},
      {L"-1", 4294967295u}, {L"4294967295", 4294967295u}, {L"4294967296", 60},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(ParseUpdateInterval(text), minutes) << text;
}

TEST(CrtRandomTest, FollowsTheWindowsRuntimeSequence) {
  CrtRandom random;
  EXPECT_EQ(random.Next(), 41);
  EXPECT_EQ(random.Next(), 18467);
  EXPECT_EQ(random.Next(), 6334);
  EXPECT_EQ(random.Next(), 26500);
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "drives/c/Voduzo/Updater");
    WriteRegistryString(kAgentRegistryKey, L"UPDATER_PATH", L"C:\\Voduzo\\Updater", false);
    WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", L"C:\\Voduzo\\Agent", false);
  }

  // Minutes of clock time since `start`.
  static long MinutesSince(winsim::SteadyClock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(winsim::SteadyClock::now() - start).count());
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_{kChannelUpdater};
};

// OnStop while the worker runs on the manual clock. The worker ends at its next one-second step: the
// clock takes that step once the worker sleeps beside the stop's own (farther) wait. A worker that saw
// the stop before sleeping again ends without a step, and the clock must not move then.
void StopOnTheClock(winsim::ManualClock& clock, Pridd& service) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service.OnStop();
    stopped = true;
  });
  while (!stopped) {
    if (clock.Waiting() >= 2) {
      clock.AdvanceToNextDeadline(2, std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  stopper.join();
}

TEST_F(ScheduleTest, FirstCheckAtOnceThenAtTheDrawnMinuteOfEachCycle) {
  struct Case {
    const wchar_t* interval;
    std::vector<long> minutes;
  } cases[] = {
      {L"", {0, 60 + 41}},                 // 41 % 60
      {L"15", {0, 15 + 11, 30 + 2}},       // 41 % 15, then 18467 % 15
  };
  for (const Case& c : cases) {
    WriteRegistryString(kAgentRegistryKey, L"UPDATE_INTERVAL", c.interval, false);
    winsim::ManualClock clock;
    const auto start = winsim::SteadyClock::now();
    std::mutex lock;
    std::vector<long> checks;
    std::vector<std::wstring> arguments;
    UpdaterHooks hooks;
    hooks.checkForUpdate = [&](const std::wstring& up, const std::wstring& ap) {
      std::lock_guard<std::mutex> guard(lock);
      checks.push_back(MinutesSince(start));
      arguments = {up, ap, std::filesystem::current_path().wstring()};
      return 0;
    };
    auto count = [&] {
      std::lock_guard<std::mutex> guard(lock);
      return checks.size();
    };
    {
      Pridd service(hooks);
      service.StartWorker();
      while (count() < c.minutes.size()) ASSERT_TRUE(clock.AdvanceToNextDeadline());
      StopOnTheClock(clock, service);
      winsim::WaitForWorkItems(winsim::kInfinite);
    }
    EXPECT_EQ(checks, c.minutes);
    EXPECT_EQ(arguments, (std::vector<std::wstring>{L"C:\\Voduzo\\Updater\\", L"C:\\Voduzo\\Agent\\",
                                                    (root_.path() / "drives/c/Voduzo/Updater").wstring()}));
  }
}

TEST_F(ScheduleTest, StopDuringAWaitEndsTheWorkerWithinASecond) {
  winsim::ManualClock clock;
  UpdaterHooks hooks;
  std::promise<void> checked;
  hooks.checkForUpdate = [&](const std::wstring&, const std::wstring&) {
    checked.set_value();
    return 0;
  };
  Pridd service(hooks);
  service.StartWorker();
  checked.get_future().wait();
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(clock.AdvanceToNextDeadline());  // into the second minute
  const auto asked = winsim::SteadyClock::now();
  StopOnTheClock(clock, service);
  EXPECT_LE(winsim::SteadyClock::now() - asked, std::chrono::seconds(1));
  winsim::WaitForWorkItems(winsim::kInfinite);
  EXPECT_TRUE(update_test::InOrder(log_.Text(), {"INFO: Voduzo Agent Updater service is stopping \r\n",
                          "INFO: Voduzo Agent Updater has stopped \r\n"}));
}

TEST_F(ScheduleTest, StopDuringABlockedCheckFailsAfterThirtySecondsAndKeepsTheState) {
  winsim::ManualClock clock;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  UpdaterHooks hooks;
  hooks.checkForUpdate = [&](const std::wstring&, const std::wstring&) {
    entered.set_value();
    released.wait();
    return 0;
  };
  Pridd service(hooks);
  service.Start(0, nullptr);
  ASSERT_EQ(service.currentState(), winsim::scm::kRunning);
  entered.get_future().wait();

  const auto asked = winsim::SteadyClock::now();
  std::thread stopper([&] { service.Stop(); });
  ASSERT_TRUE(clock.AdvanceToNextDeadline());  // the stop's wait for the worker
  stopper.join();
  EXPECT_EQ(winsim::SteadyClock::now() - asked, std::chrono::seconds(30));
  EXPECT_EQ(service.currentState(), winsim::scm::kRunning);
  EXPECT_EQ(log_.Count("ERROR: VoduzoPridd failed unexpectedly on stop: (0x00000102) \r\n"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count("Voduzo Agent Updater has stopped"), 0u);

  // Once the check is over the worker sees the earlier stop request and ends; a new stop succeeds.
  release.set_value();
  service.Stop();
  EXPECT_EQ(service.currentState(), winsim::scm::kStopped);
  winsim::WaitForWorkItems(winsim::kInfinite);
}

}  // namespace
