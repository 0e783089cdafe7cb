/*
 * Checks how StopVuvovoService, StartVuvovoService and OpenVuvovoService behave against a fake
 * service process: the return value, the state reached and the exact log line. Each test picks the
 * service's behaviour through its option text, and those that need a running agent wait for that
 * state before acting.
 */
#include "management/handlers/agent_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_service_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace scm = winsim::scm;

// The agent service played by the fake service program, installed under the agent's name on a
// machine root of this test's own.
class AgentServiceTest : public handler_test::AgentServiceFixture {
 protected:
  // Installed but not started, so that a test can act on the stopped service or start it itself.
  void Install(const std::wstring& options) { InstallAgent(false, options); }
  void StartAndWaitForRunning() {
    ASSERT_EQ(scm::StartService(service_), 0u);
    ASSERT_EQ(WaitFor(scm::kRunning), scm::kRunning);
  }
  std::uint32_t WaitFor(std::uint32_t state) { return WaitForAgent(state); }
  std::vector<std::uint32_t> ReportedStates() {
    std::vector<std::uint32_t> states;
    for (const scm::StatusReport& report : AgentReports()) states.push_back(report.status.currentState);
    return states;
  }
};

// The state is queried once, with no wait, right after the stop returns; a stop that returned
// early would show a pending state here.
TEST_F(AgentServiceTest, StoppingARunningServiceWaitsUntilItReportsStopped) {
  Install(L"stop-ms=300");
  StartAndWaitForRunning();
  EXPECT_TRUE(StopVuvovoService());
  scm::ServiceStatus status;
  ASSERT_EQ(scm::QueryServiceStatus(service_, &status), 0u);
  EXPECT_EQ(status.currentState, scm::kStopped);
  const std::vector<std::uint32_t> states = ReportedStates();
  // Guards the index below: with fewer than two reports, size() - 2 would wrap round.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], scm::kStopPending);
  EXPECT_EQ(states.back(), scm::kStopped);
  EXPECT_EQ(log_.Count("    INFO: Stop command is sent to Agent service.\r\n"), 1u);
}

// 0x00000426 is the Windows error for a service that is not active. The refusal is logged as an
// error, yet the stop succeeds because the wanted state already holds.
TEST_F(AgentServiceTest, AStoppedServiceRefusesTheStopAndCountsAsStopped) {
  Install(L"");
  EXPECT_TRUE(StopVuvovoService());
  EXPECT_EQ(log_.Count("   ERROR: Failed to send stop to Agent service. Last error: 0x00000426.\r\n"), 1u);
}

TEST_F(AgentServiceTest, AServiceStuckInStopPendingFailsAtTheLimit) {
  Install(L"hang-stop");
  StartAndWaitForRunning();
  // A short limit in place of the default one, polled about twenty times. State 3 in the log line
  // is stop pending.
  EXPECT_FALSE(StopVuvovoService({.poll = 50ms, .limit = 1s}));
  EXPECT_EQ(WaitFor(scm::kStopPending), scm::kStopPending);
  EXPECT_EQ(log_.Count("   ERROR: Agent service did not stop within 1 seconds (state 3).\r\n"), 1u);
}

TEST_F(AgentServiceTest, StartIsSentWithoutWaitingAndARefusalFails) {
  Install(L"");
  EXPECT_TRUE(StartVuvovoService());
  EXPECT_EQ(log_.Count("    INFO: Start command is sent to Agent service.\r\n"), 1u);
  // Waits so that the second start meets a running service and is refused with 0x00000420, already
  // running.
  ASSERT_EQ(WaitFor(scm::kRunning), scm::kRunning);
  EXPECT_FALSE(StartVuvovoService());
  EXPECT_EQ(log_.Count("   ERROR: Failed to send start to Agent service. Last error: 0x00000420.\r\n"), 1u);
  EXPECT_TRUE(StopVuvovoService());
}

// Nothing is installed here. Each of the three calls fails at opening the service and logs the
// same line, hence the count of 3; 0x00000424 says that the service does not exist.
TEST_F(AgentServiceTest, AMissingServiceCannotBeStoppedOrStarted) {
  EXPECT_FALSE(OpenVuvovoService());
  EXPECT_FALSE(StopVuvovoService());
  EXPECT_FALSE(StartVuvovoService());
  EXPECT_EQ(log_.Count("   ERROR: Failed to open Agent service. Last error: 0x00000424.\r\n"), 3u);
}

}  // namespace
