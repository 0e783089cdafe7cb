// The dispatcher on the thread pool stand-in: which types are reported and how, handler failures,
// concurrency and the idle event, the serialised configuration handlers, a refused hand-over, and
// DELETE_AGENT starting the fake uninstaller as a real detached child.
#include "management/dispatcher/dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/registry_access.h"
#include "common/registry/uninstall_entries.h"
#include "management/handlers/work_item_result.h"
#include "testbed/files/whole_file.h"
#include "testbed/wait/wait_until.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/paths/machine_root.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

rezeze::WORK_ITEM Item(const std::string& uuid, int type) {
  rezeze::WORK_ITEM item;
  item.job_type = static_cast<rezeze::WorkItemType::type>(type);
  item.job_uuid = uuid;
  return item;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    StopDispatcher();
    winsim::SetWorkItemQueueFailure(0);
  }
  void StartDispatcher(WorkItemHandlers handlers) {
    dispatcher_ = std::make_unique<CDispatcher>(context_, std::move(handlers));
    thread_ = dispatcher_->Start();
    ASSERT_TRUE(thread_);
  }
  // Once every queued item was taken: the stop, and the dispatcher's own wait for its handlers.
  void StopDispatcher() {
    if (!thread_) return;
    EXPECT_TRUE(testbed::WaitUntil([&] { return context_.GetQueueEvent()->Wait(0) == winsim::kWaitTimeout; }));
    context_.SignalStop();
    thread_.Wait(winsim::kInfinite);
    thread_ = {};
  }
  // The posted results by uuid, taken out of the list.
  std::map<std::string, rezeze::WORK_ITEM_RESULT> TakeResults() {
    std::map<std::string, rezeze::WORK_ITEM_RESULT> results;
    while (std::unique_ptr<WorkItemCompleted> result = context_.PeekCompleted()) {
      results[result->job_uuid] = *result;
      context_.RemoveCompleted();
    }
    return results;
  }
  // A handler that marks its result with its own name.
  static WorkItemHandler Marking(const std::string& name) {
    return [name](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) {
      result.info_msg = name;
      return 0;
    };
  }

  testbed::LogCapture log_{kChannelManagement};
  ManagementContext context_;
  std::unique_ptr<CDispatcher> dispatcher_;
  winsim::ThreadHandle thread_;
};

WorkItemHandler RealUninstall() {
  return [](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) { return UninstallAgent(result); };
}

// Types 1, 2, 4, 5 and 6 are reported, all others only run; GET_REZEZE_CONFIG is unsupported but
// reported with code 0 and empty texts; DELETE_AGENT without the agent's entry reports code 1.
TEST_F(DispatcherTest, OnlyTheReportedTypesArePostedWithTheirHandlersOutcome) {
  StartDispatcher({Marking("analysis"), Marking("update"), RealUninstall(), Marking("migration")});
  for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 99}) ASSERT_TRUE(context_.QueueWorkItem(Item("t" + std::to_string(type), type)));
  StopDispatcher();
  EXPECT_EQ(dispatcher_->idleEvent().Wait(0), winsim::kWaitObject0);
  EXPECT_EQ(context_.ThreadCount(), 0u);

  const std::map<std::string, rezeze::WORK_ITEM_RESULT> results = TakeResults();
  std::set<int> reported;
  for (const auto& [uuid, result] : results) reported.insert(result.job_type);
  EXPECT_EQ(reported, (std::set<int>{1, 2, 4, 5, 6}));
  EXPECT_EQ(results.at("t1").info_msg, "analysis");
  EXPECT_EQ(results.at("t4").info_msg, "update");
  EXPECT_EQ(results.at("t6").info_msg, "migration");
  const rezeze::WORK_ITEM_RESULT& unsupported = results.at("t2");
  EXPECT_EQ(unsupported.result_code, 0);
  EXPECT_EQ(unsupported.report, "");
  EXPECT_EQ(unsupported.info_msg, "");
  EXPECT_EQ(log_.Count("WARN: Unsupported work item type: 2. \r\n"), 1u);
  EXPECT_EQ(results.at("t5").result_code, 1);
  EXPECT_EQ(results.at("t5").report, "Uninstall string was not found in registry.");
  EXPECT_EQ(log_.Count("ERROR: Uninstall string was not found in registry.\r\n"), 1u);
  EXPECT_EQ(log_.Count("INFO: Worker dispatched to handle work item type: "), 10u);
  EXPECT_EQ(log_.Count("INFO: Worker dispatched to handle work item type: 99. \r\n"), 1u);
  EXPECT_FALSE(context_.QueueWorkItem(Item("t0", 0)));  // never reported: stays known
}

// A handler that throws is reported as failed: code 1 and its text, unless it had set a code.
TEST_F(DispatcherTest, AThrowingHandlerIsReportedAsFailed) {
  WorkItemHandlers handlers;
  handlers.runAnalysisTool = [](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) -> std::int32_t {
    result.stream_length = 7;
    throw std::runtime_error("tool went away");
  };
  handlers.updateAgentConfiguration = [](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) -> std::int32_t {
    SetWorkItemResultMessage("Could not stop the agent.", 3, result, false);
    throw 42;
  };
  StartDispatcher(handlers);
  ASSERT_TRUE(context_.QueueWorkItem(Item("a", 1)));
  ASSERT_TRUE(context_.QueueWorkItem(Item("u", 4)));
  StopDispatcher();
  const std::map<std::string, rezeze::WORK_ITEM_RESULT> results = TakeResults();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at("a").result_code, 1);
  EXPECT_EQ(results.at("a").report, "Work item handler failed.");
  EXPECT_EQ(results.at("a").stream_length, 7);  // what it had filled is kept
  EXPECT_EQ(results.at("u").result_code, 3);
  EXPECT_EQ(results.at("u").report, "Could not stop the agent. Work item handler failed.");
  EXPECT_EQ(log_.Count("ERROR: CDispatcher::WorkItemHandlerThreadProc: threw an exception: tool went away. Last error: "), 1u);
  EXPECT_EQ(log_.Count("ERROR: CDispatcher::WorkItemHandlerThreadProc: threw an unexpected exception. Last error: "), 1u);
}

// Items run at once on threads of their own, each registered while it runs; the idle event is set
// only once both have finished.
TEST_F(DispatcherTest, ItemsRunConcurrentlyAndIdleComesAfterTheLast) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  WorkItemHandlers handlers;
  handlers.runAnalysisTool = [&](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT&) {
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return 0;
  };
  StartDispatcher(handlers);
  ASSERT_TRUE(context_.QueueWorkItem(Item("a", 1)));
  ASSERT_TRUE(context_.QueueWorkItem(Item("b", 1)));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside == 2; }));  // both at once
  }
  EXPECT_EQ(dispatcher_->idleEvent().Wait(0), winsim::kWaitTimeout);
  EXPECT_EQ(context_.ThreadCount(), 3u);  // the dispatcher and the two items
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(dispatcher_->idleEvent().Wait(60'000), winsim::kWaitObject0);
  StopDispatcher();
  EXPECT_EQ(TakeResults().size(), 2u);
  EXPECT_EQ(context_.ThreadCount(), 0u);
}

// The handlers that stop, rewrite and start the agent never run at once: each waits a while for
// another one to come in beside it, and none does.
TEST_F(DispatcherTest, ConfigurationHandlersRunOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, ran = 0;
  const WorkItemHandler rewrite = [&](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT&) {
    std::unique_lock<std::mutex> lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, 300ms, [&] { return inside > 1; });
    --inside;
    ++ran;
    return 0;
  };
  WorkItemHandlers handlers;
  handlers.updateAgentConfiguration = rewrite;
  handlers.migrateProtectedSystem = rewrite;
  StartDispatcher(handlers);
  ASSERT_TRUE(context_.QueueWorkItem(Item("u1", 4)));
  ASSERT_TRUE(context_.QueueWorkItem(Item("u2", 4)));
  ASSERT_TRUE(context_.QueueWorkItem(Item("m1", 6)));
  std::map<std::string, rezeze::WORK_ITEM_RESULT> results;
  ASSERT_TRUE(testbed::WaitUntil([&] {
    results.merge(TakeResults());
    return results.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(most, 1);
}

// A hand-over the thread pool refuses is undone: the count back to idle, an ERROR line, and for a
// reported type a result with code 1.
TEST_F(DispatcherTest, ARefusedHandOverIsReportedAsFailed) {
  winsim::SetWorkItemQueueFailure(winsim::kErrorNotEnoughMemory);
  StartDispatcher({});
  ASSERT_TRUE(context_.QueueWorkItem(Item("g", 2)));
  ASSERT_TRUE(context_.QueueWorkItem(Item("n", 0)));
  StopDispatcher();
  EXPECT_EQ(dispatcher_->idleEvent().Wait(0), winsim::kWaitObject0);
  const std::map<std::string, rezeze::WORK_ITEM_RESULT> results = TakeResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("g").result_code, 1);
  EXPECT_EQ(results.at("g").report, "Work item could not be started.");
  EXPECT_EQ(log_.Count("ERROR: CDispatcher::DoWork: QueueUserWorkItem failed for work item type: "), 2u);
  EXPECT_EQ(log_.Count("Worker dispatched"), 0u);
}

TEST_F(DispatcherTest, AMutexThatCannotBeMadeFailsTheConstruction) {
  winsim::SetNamedMutexCreateFailure(winsim::kErrorNotEnoughMemory);
  try {
    CDispatcher dispatcher(context_, {});
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CDispatcher::CDispatcher: Failed to create mutex. (0x00000008)");
  }
  winsim::SetNamedMutexCreateFailure(0);
}

class UninstallAgentTest : public DispatcherTest {
 protected:
  static void Entry(const std::wstring& subkey, const std::wstring& name, const std::wstring& uninstall) {
    const std::wstring key = std::wstring(kUninstallKeyPath) + L"\\" + subkey;
    ASSERT_TRUE(WriteRegistryString(key, L"DisplayName", name, false));
    ASSERT_TRUE(WriteRegistryString(key, L"UninstallString", uninstall, false));
  }
  const fs::path folder_ = winsim::StateDir("fake-uninstaller");
};

// The agent's own entry among decoys: its command with "/QN" and "REBOOT=R" starts detached, in a
// session of its own, and the launch is reported while the uninstaller still runs.
TEST_F(UninstallAgentTest, TheAgentsEntryStartsTheUninstallerDetached) {
  const std::wstring fake = std::wstring(L"\"") + winsim::Utf8ToWide(FAKE_UNINSTALLER) + L"\"";
  Entry(L"{A-decoy}", L"voduzo backup agent", fake + L" /X{LOWER}");
  Entry(L"{B-other}", L"Other Product", fake + L" /X{OTHER}");
  Entry(L"{C-agent}", L"Voduzo Backup Agent", fake + L" /X{8A1F-AGENT} \"LOG=C:\\a b.txt\"");
  Entry(L"{D-after}", L"Voduzo Backup Agent Tools", fake + L" /X{TOOLS}");

  rezeze::WORK_ITEM_RESULT result;
  result.info_msg = "";
  EXPECT_EQ(UninstallAgent(result), 0);
  EXPECT_EQ(result.result_code, 0);
  EXPECT_EQ(result.report, "Uninstaller launched.");
  EXPECT_EQ(result.info_msg, "");
  EXPECT_EQ(log_.Count("INFO: Uninstaller launched.\r\n"), 1u);

  ASSERT_TRUE(testbed::WaitUntil([&] { return fs::exists(folder_ / "argv.txt"); }));
  const std::string recorded = testbed::ReadAll(folder_ / "argv.txt");
  const pid_t pid = std::stoi(recorded.substr(recorded.find("pid=") + 4));
  const pid_t sid = std::stoi(recorded.substr(recorded.find("sid=") + 4));
  EXPECT_EQ(recorded.substr(recorded.find('\n', recorded.find("sid=")) + 1),
            "/X{8A1F-AGENT}\nLOG=C:\\a b.txt\n/QN\nREBOOT=R\n");
  EXPECT_EQ(sid, pid);  // a session of its own
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after the report
  testbed::WriteAll(folder_ / "release", "");
  EXPECT_TRUE(testbed::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(UninstallAgentTest, WithoutTheAgentsEntryNothingStarts) {
  rezeze::WORK_ITEM_RESULT missingKey;
  EXPECT_EQ(UninstallAgent(missingKey), 1);
  EXPECT_EQ(log_.Count("ERROR: Failed open Uninstall key in registry.\r\n"), 1u);
  EXPECT_EQ(missingKey.report, "Uninstall string was not found in registry.");

  Entry(L"{A-decoy}", L"voduzo backup agent", L"\"" + winsim::Utf8ToWide(FAKE_UNINSTALLER) + L"\"");
  Entry(L"{B-nothing}", L"Voduzo Backup Agent", L"\"/nonexistent/uninstaller\" /X{GONE}");
  rezeze::WORK_ITEM_RESULT result;
  EXPECT_EQ(UninstallAgent(result), 1);
  EXPECT_EQ(result.result_code, 1);
  EXPECT_EQ(result.report, "Failed to uninstall.");
  EXPECT_EQ(log_.Count("ERROR: Failed to launch uninstaller.\r\n"), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "argv.txt"));
}

}  // namespace
