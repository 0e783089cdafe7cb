// -install and -remove against the manager stand-in, with their console output.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/service/service_base.h"
#include "common/service/tests/test_identity.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"

namespace scm = winsim::scm;

namespace {

// Each test gets its own machine root and manager connection. root_ is declared before manager_,
// so it is built first and destroyed last. The helpers return the printed text, by which the tests
// judge the outcome.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager_), 0u); }

  std::string Install(const ServiceIdentity& identity = kTestIdentity) {
    ::testing::internal::CaptureStdout();
    InstallService(identity);
    return ::testing::internal::GetCapturedStdout();
  }
  // Polls every 10 ms instead of every second, which keeps the tests quick; the bound of 900 polls
  // then comes to about nine seconds.
  std::string Uninstall(StopPolling polling = {std::chrono::milliseconds(10), 900},
                        const ServiceIdentity& identity = kTestIdentity) {
    ::testing::internal::CaptureStdout();
    UninstallService(identity, polling);
    return ::testing::internal::GetCapturedStdout();
  }
  // Points the installed service at the manager's test program, which plays the agent.
  scm::Service UseTestProgram() {
    // Reads the installed record, deletes it and creates it again with only the program path
    // changed, so the remaining settings are still those that InstallService wrote. The returned
    // handle belongs to the new record.
    scm::Service s;
    EXPECT_EQ(scm::OpenService(manager_, kTestIdentity.name, scm::kServiceAllAccess, &s), 0u);
    scm::ServiceConfig config;
    EXPECT_EQ(scm::QueryConfig(s, &config), 0u);
    EXPECT_EQ(scm::DeleteService(s), 0u);
    // SCM_TEST_SERVICE is a narrow literal; the minus one leaves out its terminating null, which
    // would otherwise end up inside the quoted path.
    config.binaryPath = L"\"" + std::wstring(SCM_TEST_SERVICE, SCM_TEST_SERVICE + sizeof(SCM_TEST_SERVICE) - 1) + L"\"";
    EXPECT_EQ(scm::CreateService(manager_, config, scm::kServiceAllAccess, &s), 0u);
    return s;
  }

  testbed::TempMachineRoot root_;
  scm::Manager manager_;
};

TEST_F(InstallTest, InstallCreatesTheRecord) {
  EXPECT_EQ(Install(), "VoduzoVuvovo is installed.\n");
  scm::Service s;
  ASSERT_EQ(scm::OpenService(manager_, L"VoduzoVuvovo", scm::kServiceQueryConfig, &s), 0u);
  scm::ServiceConfig c;
  ASSERT_EQ(scm::QueryConfig(s, &c), 0u);
  EXPECT_EQ(c.name, L"VoduzoVuvovo");
  EXPECT_EQ(c.displayName, L"Voduzo Agent Service");
  // The plain numbers pin the stored values apart from the constants' names: 0x10 is an
  // own-process service, 2 automatic start, 1 normal error control.
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.startType, 2u);
  EXPECT_EQ(c.errorControl, 1u);
  EXPECT_EQ(c.binaryPath, L"\"" + winsim::ExecutablePath() + L"\"");
  EXPECT_EQ(c.account, L".\\LocalSystem");
  EXPECT_TRUE(c.dependencies.empty());
  EXPECT_EQ(c.description, L"Performs Voduzo disk backups");
  EXPECT_EQ(c.failureActions.resetPeriodSeconds, 0u);
  ASSERT_EQ(c.failureActions.actions.size(), 1u);
  EXPECT_EQ(c.failureActions.actions[0].type, scm::kActionRestart);
  EXPECT_EQ(c.failureActions.actions[0].delayMs, 300000u);

  // The name is taken now: 0x431 is 1073, ERROR_SERVICE_EXISTS.
  EXPECT_EQ(Install(), "CreateService failed w/err 0x00000431\n");
}

TEST_F(InstallTest, InstallAndRemoveUseTheCallersIdentity) {
  // The members left out keep their defaults, so this service also starts automatically and gets
  // the restart action.
  const ServiceIdentity other{L"OtherService", L"Other Service", L"Does other things", kChannelManagement};
  EXPECT_EQ(Install(other), "OtherService is installed.\n");
  scm::Service s;
  ASSERT_EQ(scm::OpenService(manager_, L"OtherService", scm::kServiceQueryConfig, &s), 0u);
  scm::ServiceConfig c;
  ASSERT_EQ(scm::QueryConfig(s, &c), 0u);
  EXPECT_EQ(c.displayName, L"Other Service");
  EXPECT_EQ(c.description, L"Does other things");
  // Nothing may have been installed under the usual test name as a side effect.
  EXPECT_EQ(scm::OpenService(manager_, kTestIdentity.name, 0, &s), winsim::kErrorServiceDoesNotExist);
  EXPECT_EQ(Uninstall({std::chrono::milliseconds(10), 900}, other), "OtherService is removed.\n");
}

// A demand-start identity without failure action or description: the record carries neither.
TEST_F(InstallTest, InstallWithoutFailureActionOrDescription) {
  // The last two values are the start type and restartOnFailure. With that false and no
  // description, InstallService makes neither of the follow-up configuration calls.
  const ServiceIdentity demand{L"DemandService", L"Demand Service", std::nullopt, kChannelManagement, scm::kDemandStart,
                               false};
  EXPECT_EQ(Install(demand), "DemandService is installed.\n");
  scm::Service s;
  ASSERT_EQ(scm::OpenService(manager_, L"DemandService", scm::kServiceQueryConfig, &s), 0u);
  scm::ServiceConfig c;
  ASSERT_EQ(scm::QueryConfig(s, &c), 0u);
  EXPECT_EQ(c.startType, scm::kDemandStart);
  EXPECT_EQ(c.serviceType, scm::kWin32OwnProcess);
  EXPECT_EQ(c.account, L".\\LocalSystem");
  EXPECT_EQ(c.description, L"");
  EXPECT_TRUE(c.failureActions.actions.empty());
}

TEST_F(InstallTest, RemoveStopsARunningServiceFirst) {
  // 0x424 is 1060, ERROR_SERVICE_DOES_NOT_EXIST: nothing has been installed yet.
  EXPECT_EQ(Uninstall(), "OpenService failed w/err 0x00000424\n");
  Install();
  scm::Service s = UseTestProgram();
  EXPECT_EQ(Uninstall(), "VoduzoVuvovo is removed.\n");  // stopped: removal only

  Install();
  s = UseTestProgram();
  // The start argument tells the test program how to behave when it is asked to stop.
  ASSERT_EQ(scm::StartService(s, {L"async-stop"}), 0u);
  scm::ServiceStatus st;
  // Waits for RUNNING, so that the removal below meets a started service and takes the stopping
  // path.
  while (scm::QueryServiceStatus(s, &st) == 0 && st.currentState != scm::kRunning)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string out = Uninstall();
  // "Stopping VoduzoVuvovo." and one dot per poll while it was still stopping.
  const std::string head = "Stopping VoduzoVuvovo.";
  const std::string tail = "\nVoduzoVuvovo is stopped.\nVoduzoVuvovo is removed.\n";
  // Without this check, a shorter output would make the unsigned subtractions below wrap around.
  ASSERT_GE(out.size(), head.size() + tail.size()) << out;
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  // The number of dots depends on timing, so the middle part may be empty but may hold nothing
  // except dots.
  EXPECT_EQ(out.substr(head.size(), out.size() - head.size() - tail.size()).find_first_not_of('.'), std::string::npos)
      << out;
  EXPECT_EQ(scm::OpenService(manager_, kTestIdentity.name, scm::kServiceAllAccess, &s),
            winsim::kErrorServiceDoesNotExist);
}

TEST_F(InstallTest, RemoveGivesUpOnAServiceThatNeverStops) {
  Install();
  scm::Service s = UseTestProgram();
  ASSERT_EQ(scm::StartService(s, {L"hang-stop"}), 0u);
  scm::ServiceStatus st;
  while (scm::QueryServiceStatus(s, &st) == 0 && st.currentState != scm::kRunning)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read while the service still exists, because the process has to be killed after its record has
  // been marked for deletion.
  const int pid = scm::ServiceProcessId(s);
  // Six dots: one ends the "Stopping" text and the five allowed polls add one each. The service is
  // still STOP_PENDING then, so it is reported as not stopped and deleted all the same.
  EXPECT_EQ(Uninstall({std::chrono::milliseconds(10), 5}),
            "Stopping VoduzoVuvovo......\nVoduzoVuvovo failed to stop.\nVoduzoVuvovo is removed.\n");
  ::kill(pid, SIGKILL);
  // Up to 500 rounds of 10 ms, about five seconds, for the record to disappear; the check after
  // the loop fails if it is still there.
  for (int i = 0; i < 500 && scm::OpenService(manager_, kTestIdentity.name, scm::kServiceQueryStatus, &s) == 0; ++i) {
    scm::QueryServiceStatus(s, &st);  // notices the process is gone; the marked record goes
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(scm::OpenService(manager_, kTestIdentity.name, 0, &s), winsim::kErrorServiceDoesNotExist);
}

}  // namespace
