// Two UPDATE_REZEZE_CONFIG items at once through the whole dispatch table, against the fake agent
// service under the service manager stand-in: their stop-rewrite-start spans never overlap, and
// rezeze.cfg ends whole as the later of the two wrote it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config_file.h"
#include "management/dispatcher/default_handlers.h"
#include "management/handlers/tests/agent_service_fixture.h"

namespace {

namespace scm = winsim::scm;
using namespace std::chrono_literals;

rezeze::WORK_ITEM Update(const std::string& uuid, const std::string& server) {
  rezeze::WORK_ITEM item;
  item.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  item.job_uuid = uuid;
  item.params = {{"--server", server}, {"--num-workers", uuid == "u-a" ? "4" : "16"}};
  return item;
}

class DispatcherConfigTest : public handler_test::AgentServiceFixture {
 protected:
  void TearDown() override {
    CConfigFile::ReleaseAll();
    AgentServiceFixture::TearDown();
  }
};

TEST_F(DispatcherConfigTest, TwoConfigurationUpdatesRunOneAfterTheOther) {
  WriteFile("rezeze.cfg", "[Config]\r\nGUID=g-1\r\nPORT=9090\r\nSERVER=h0\r\n");
  WriteFile("permid.cfg", "[Config]\r\n");
  WriteFile("lc_config.cfg", "[Config]\r\n");
  InstallAgent();
  const std::size_t before = AgentReports().size();

  ManagementContext context;
  CDispatcher dispatcher(context, DefaultWorkItemHandlers());
  const winsim::ThreadHandle thread = dispatcher.Start();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(context.QueueWorkItem(Update("u-a", "host-a")));
  ASSERT_TRUE(context.QueueWorkItem(Update("u-b", "host-b")));
  std::vector<std::string> finished;  // in the order the results were posted
  for (int i = 0; i < 30000 && finished.size() < 2; ++i) {
    if (std::unique_ptr<WorkItemCompleted> result = context.PeekCompleted()) {
      EXPECT_EQ(result->result_code, 0) << result->report;
      EXPECT_EQ(result->report, "Config updated.");
      finished.push_back(result->job_uuid);
      context.RemoveCompleted();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  context.SignalStop();
  thread.Wait(winsim::kInfinite);
  dispatcher.idleEvent().Wait(winsim::kInfinite);  // the handlers use the context
  ASSERT_EQ(finished.size(), 2u);
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);

  // Stopped, running, stopped, running: never two stops before a start.
  std::vector<std::uint32_t> settled;
  const std::vector<scm::StatusReport> reports = AgentReports();
  for (std::size_t i = before; i < reports.size(); ++i) {
    const std::uint32_t state = reports[i].status.currentState;
    if (state == scm::kStopped || state == scm::kRunning) settled.push_back(state);
  }
  EXPECT_EQ(settled, (std::vector<std::uint32_t>{scm::kStopped, scm::kRunning, scm::kStopped, scm::kRunning}));

  const bool bLast = finished.back() == "u-b";
  EXPECT_EQ(ReadFile("rezeze.cfg"), std::string("[Config]\r\nGUID=g-1\r\nNUM_WORKERS=") + (bLast ? "16" : "4") +
                                        "\r\nPORT=9090\r\nSERVER=" + (bLast ? "host-b" : "host-a") + "\r\n");
  EXPECT_EQ(log_.Count("    INFO: Configuration file updated.\r\n"), 2u);
}

}  // namespace
