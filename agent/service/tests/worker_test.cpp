// The service object's worker, in process, with scripted cycle functions and a short pause.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "agent/service/vuvovo.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"
#include "winsim/text/utf.h"

namespace {

// Each test gets its own machine root and agent folder, while the log manager is one object for
// the whole process, so SetUp selects its channel and turns the file log on before every test.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() / "agent";
    std::filesystem::create_directories(folder_);
    winsim::SetExecutableFolderForTesting(folder_.string());
    std::filesystem::current_path(folder_);  // where a real cycle writes the status file
    CLogManager::GetInstance().SelectChannel(kChannelAgent);
    CLogManager::GetInstance().EnableFileLog();
  }
  // OnStop returns as soon as stoppedEvent is set, when the work item may still be destroying its
  // verifier; this wait lets it end before root_ goes.
  void TearDown() override { EXPECT_TRUE(winsim::WaitForWorkItems(10000)); }

  // One 5 ms step replaces the 60 steps of a second; the cycle functions are still the real ones
  // until a test sets its own.
  static WorkerHooks Fast() {
    WorkerHooks hooks;
    hooks.pauseSteps = 1;
    hooks.pauseStep = std::chrono::milliseconds(5);
    return hooks;
  }

  // OnStart, then OnStop once `ready` is set; fails instead of hanging when the stop does not return.
  void RunUntil(Vuvovo& service, const winsim::Event& ready) {
    service.OnStart(0, nullptr);
    ASSERT_EQ(ready.Wait(10000), winsim::kWaitObject0);
    auto stopped = std::async(std::launch::async, [&] { service.OnStop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  std::string Log() { return testbed::ReadAll(folder_ / "rezeze.log"); }
  // The values in log order, as text. With the key at 0 its 29 characters are followed by "-1" and
  // the closing space at 31, so 31 - 0 - 29 = 2 characters are taken.
  std::vector<std::string> Results() {
    std::vector<std::string> results;
    const std::string log = Log(), key = "Main function returned with: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
      results.push_back(log.substr(at + key.size(), log.find(" \r\n", at) - at - key.size()));
    return results;
  }

  testbed::TempMachineRoot root_;
  std::filesystem::path folder_;
};

// After the scripted cycles the next one waits for the stop request, so the log holds exactly them.
WorkerHooks Scripted(WorkerHooks hooks, std::vector<std::function<std::int32_t()>> script,
                     const winsim::Event& done, std::atomic<int>& calls) {
  // The script is copied, but done and calls are held by reference and must outlive the worker.
  hooks.agentMain = [script, &done, &calls](LocalCache::LocalCacheVerifier&, const winsim::Event& stop) -> std::int32_t {
    const int k = calls++;
    // A marker for each cycle: it survives in the log unless the worker cuts back to its mark.
    CLogManager::GetInstance().LogInfo(kLogToFile, L"cycle %d line\r\n", k);
    if (k < static_cast<int>(script.size())) return script[k]();
    done.Set();
    // Without this wait further cycles would run before the stop and add results; the cancelled
    // one adds a single -3.
    stop.Wait(winsim::kInfinite);
    return kCycleCancelled;
  };
  return hooks;
}

// The worker marks the log before each cycle and cuts back to the mark only for -1, so the 0
// between two -1 results shows that a cut never reaches an earlier cycle's lines.
TEST_F(WorkerTest, NoWorkCyclesLeaveOnlyTheirResultLine) {
  winsim::Event done(winsim::Event::ResetMode::kManual, false);
  std::atomic<int> calls{0};
  Vuvovo service(Scripted(Fast(), {[] { return -1; }, [] { return 0; }, [] { return -1; }}, done, calls));
  RunUntil(service, done);

  const std::string log = Log();
  EXPECT_EQ(log.find("cycle 0 line"), std::string::npos) << log;
  EXPECT_NE(log.find("cycle 1 line"), std::string::npos) << log;
  EXPECT_EQ(log.find("cycle 2 line"), std::string::npos) << log;
  EXPECT_EQ(Results(), (std::vector<std::string>{"-1", "0", "-1", "-3"}));
  EXPECT_LT(log.find("Voduzo Agent Service is stopping \r\n"), log.find("Voduzo Agent Service has stopped \r\n"));
}

// RunCycle has one handler for std::exception, which logs the text, and one for anything else,
// such as the thrown 42. Both give 1, and the worker goes on to the next cycle.
TEST_F(WorkerTest, AnExceptionLeavingTheCycleCountsAsFailureOne) {
  winsim::Event done(winsim::Event::ResetMode::kManual, false);
  std::atomic<int> calls{0};
  Vuvovo service(Scripted(Fast(),
                          {[]() -> std::int32_t { throw std::runtime_error("cycle broke"); },
                           []() -> std::int32_t { throw 42; }},
                          done, calls));
  RunUntil(service, done);
  const std::string log = Log();
  EXPECT_NE(log.find("   ERROR: Main function raised an exception: cycle broke \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("   ERROR: Main function raised an exception \r\n"), std::string::npos) << log;
  EXPECT_EQ(Results(), (std::vector<std::string>{"1", "1", "-3"}));
}

TEST_F(WorkerTest, KorrModeOnlyForTheExactTextTrue) {
  struct Case {
    std::optional<std::wstring> useKorr;
    bool korr;
  } cases[] = {{L"true", true}, {L"True", false}, {L"1", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    // The worker reads USE_KORR once, before its first cycle, so the value is set before each new
    // service; the absent case must delete what the case before it wrote.
    if (c.useKorr) WriteRegistryString(kAgentRegistryKey, L"USE_KORR", *c.useKorr, false);
    else DeleteRegistryValue(kAgentRegistryKey, L"USE_KORR");
    winsim::Event ran(winsim::Event::ResetMode::kManual, false);
    std::atomic<int> agent{0}, korr{0};
    WorkerHooks hooks = Fast();
    hooks.agentMain = [&](LocalCache::LocalCacheVerifier&, const winsim::Event&) {
      ++agent;
      ran.Set();
      return kCycleNoWork;
    };
    hooks.korrMain = [&](const winsim::Event&) {
      ++korr;
      ran.Set();
      return false;
    };
    Vuvovo service(hooks);
    RunUntil(service, ran);
    // Only whether a function ran is compared, since with so short a pause it may run several
    // times before the stop.
    EXPECT_EQ(korr > 0, c.korr) << (c.useKorr ? winsim::WideToUtf8(*c.useKorr) : "absent");
    EXPECT_EQ(agent > 0, !c.korr);
    ASSERT_TRUE(winsim::WaitForWorkItems(10000));
  }
  // A failed Korr cycle is result 1.
  EXPECT_NE(Log().find("Main function returned with: 1 \r\n"), std::string::npos);
}

// Without SERVER the cycle ends after its start-up settings, with code 1.
TEST_F(WorkerTest, AgentMainAppliesTheLoggingAndDumpSettings) {
  CLogManager& log = CLogManager::GetInstance();
  LocalCache::LocalCacheVerifier verifier;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  std::ofstream(folder_ / "rezeze.cfg") << "VERBOSE_LOGGING=false\nLEGACY_LOGGING=true\nMINIDUMP_FULL=true\n";
  EXPECT_EQ(AgentMain(verifier, stop), kCycleConfigFailed);
  EXPECT_FALSE(log.verbose());
  EXPECT_TRUE(log.fileLog());
  // Opening the stream empties the file, so the earlier settings are gone, and the temporary
  // closes it before AgentMain reads it.
  std::ofstream(folder_ / "rezeze.cfg") << "MINIDUMP_FULL=false\n";
  EXPECT_EQ(AgentMain(verifier, stop), kCycleConfigFailed);
  // The first call left verbose off, so true here shows that the default is applied again rather
  // than the old value kept.
  EXPECT_TRUE(log.verbose());  // VERBOSE_LOGGING defaults to "true"
  const std::string text = Log();
  EXPECT_NE(text.find("    INFO: Full dump enabled\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    INFO: Full dump disabled\r\n"), std::string::npos) << text;
  // With no stop requested it reports success, which RunCycle would turn into result 0.
  EXPECT_TRUE(KorrMain(stop));
}

}  // namespace
