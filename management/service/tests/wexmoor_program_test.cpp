// Wexmoor as the machine runs it: a real process on a machine root of the test's own, installed and
// controlled through the service manager stand-in, against the appliance stand-in on 127.0.0.7:9079
// and the fake agent service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "common/registry/registry_access.h"
#include "common/service/service_names.h"
#include "test_pki.h"
#include "testbed/files/whole_file.h"
#include "testbed/wait/wait_until.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
namespace scm = winsim::scm;
using namespace std::chrono_literals;

constexpr char kAddress[] = "127.0.0.7";

// Fixture that gives each case its own machine root with a private copy of the program in an agent
// folder. A case installs and starts that copy as a separate process, so it can observe it just
// through the service manager, the log file, the settings files and the appliance's state.
class WexmoorProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager_), 0u);
    fs::create_directories(folder_ / "certs" / "self-signed");
    // The program is copied rather than run from the build folder, so that management.log and the
    // settings files land in this test's folder.
    fs::copy_file(WEXMOOR, program_);
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (appliance_) appliance_->Stop();
    // Whatever still runs of this test's services ends with the test.
    for (const wchar_t* name : {kManagementServiceName, kAgentServiceName}) {
      scm::Service service;
      scm::ServiceStatus status;
      // Opening fails for a service the case never created or has already removed, and that name
      // is skipped. The result of the stop is ignored because the service may already have
      // stopped.
      if (scm::OpenService(manager_, name, scm::kServiceAllAccess, &service) == 0) {
        scm::ControlService(service, scm::kControlStop, &status);
      }
    }
  }

  // Runs the copied program with a single argument and hands back its exit code and output.
  testbed::CommandResult Run(const std::string& argument) { return testbed::RunProgram({program_.string(), argument}); }

  // Reads back the stored service record. A failed call is reported but does not end the case, and
  // the caller then compares an unfilled config.
  scm::ServiceConfig Installed() {
    scm::Service service;
    scm::ServiceConfig config;
    EXPECT_EQ(scm::OpenService(manager_, kManagementServiceName, scm::kServiceQueryConfig, &service), 0u);
    EXPECT_EQ(scm::QueryConfig(service, &config), 0u);
    return config;
  }
  scm::Service Open(const wchar_t* name) {
    scm::Service service;
    EXPECT_EQ(scm::OpenService(manager_, name, scm::kServiceAllAccess, &service), 0u);
    return service;
  }
  // A failed query gives 0, which is no service state, so a WaitUntil on a state keeps polling
  // instead of passing by mistake.
  static std::uint32_t State(const scm::Service& service) {
    scm::ServiceStatus status;
    return scm::QueryServiceStatus(service, &status) == 0 ? status.currentState : 0;
  }
  // The states come from the log of reports, in order, so short-lived ones such as START_PENDING
  // are seen even when polling with State would miss them.
  static std::vector<std::uint32_t> States(const wchar_t* name) {
    std::vector<std::uint32_t> states;
    for (const scm::StatusReport& report : scm::ReadStatusLog(name)) states.push_back(report.status.currentState);
    return states;
  }
  // Reads the file afresh at each call, so a wait on its text sees lines the running program has
  // added since.
  std::string Log() const { return testbed::ReadAll(folder_ / "management.log"); }

  // The appliance in appliance mode, trusted through certs/self-signed, and rezeze.cfg naming it.
  testbed::ApplianceStandIn& StartAppliance() {
    const fs::path state = root_.path() / "appliance";
    const testbed::TestPki pki = testbed::TestPki::Create(state / "pki");
    fs::copy_file(pki.caCert, folder_ / "certs" / "self-signed" / "appliance.pem");
    appliance_ = std::make_unique<testbed::ApplianceStandIn>(testbed::ApplianceOptions{
        .stateDir = state, .address = kAddress, .certFile = pki.serverCert, .keyFile = pki.serverKey,
        .endpointPort = 9079, .journalFile = state / "journal.jsonl"});
    appliance_->Start();
    testbed::WriteAll(folder_ / "rezeze.cfg", std::string("[Config]\r\nGUID=g-1\r\nPORT=9079\r\nSERVER=") + kAddress +
                                                  "\r\n");
    testbed::WriteAll(folder_ / "permid.cfg", "[Config]\r\n");
    testbed::WriteAll(folder_ / "lc_config.cfg", "[Config]\r\n");
    return *appliance_;
  }

  // Must stay ahead of folder_ and program_, whose initializers read it. Members are destroyed in
  // reverse order, so the root also outlives the appliance that keeps its state below it.
  testbed::TempMachineRoot root_;
  const fs::path folder_ = root_.path() / "agent";
  const fs::path program_ = folder_ / "Wexmoor";
  scm::Manager manager_;
  std::unique_ptr<testbed::ApplianceStandIn> appliance_;
};

// Every spelling of -install creates the demand-start record; -remove deletes it; anything else
// prints the usage and ends with 0.
TEST_F(WexmoorProgramTest, InstallRemoveAndUsage) {
  // Each turn ends with -remove, so the next spelling starts without a record; otherwise its
  // install would fail as the second one does at the end of this case.
  for (const char* spelling : {"-Install", "/install", "-INSTALL"}) {
    const testbed::CommandResult installed = Run(spelling);
    EXPECT_EQ(installed.exitCode, 0) << spelling;
    EXPECT_EQ(installed.out, "VoduzoWexmoor is installed.\n") << spelling;
    const scm::ServiceConfig config = Installed();
    EXPECT_EQ(config.displayName, L"Voduzo Management Service");
    EXPECT_EQ(config.startType, scm::kDemandStart);
    EXPECT_EQ(config.serviceType, scm::kWin32OwnProcess);
    EXPECT_EQ(config.account, L".\\LocalSystem");
    // The stored path is the canonical one, in quotes, so that a folder name with a space stays
    // part of the program's path.
    EXPECT_EQ(config.binaryPath, L"\"" + winsim::Utf8ToWide(fs::canonical(program_).string()) + L"\"");
    EXPECT_TRUE(config.failureActions.actions.empty());
    EXPECT_EQ(config.description, L"");
    const testbed::CommandResult removed = Run("-remove");
    EXPECT_EQ(removed.out, "VoduzoWexmoor is removed.\n") << spelling;
  }
  const testbed::CommandResult usage = Run("-foo");
  EXPECT_EQ(usage.exitCode, 0);
  EXPECT_EQ(usage.out, "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n");

  // A failed install or remove says why and is not reported as success.
  const testbed::CommandResult missing = Run("-remove");
  // 0x424 is 1060, the Windows error for a service that does not exist: the last turn of the loop
  // removed it.
  EXPECT_EQ(missing.out, "OpenService failed w/err 0x00000424\n");
  EXPECT_EQ(missing.exitCode, 1);
  ASSERT_EQ(Run("-install").exitCode, 0);
  const testbed::CommandResult twice = Run("-install");
  // 0x431 is 1073, the Windows error for a service that already exists. The record from the
  // install just before is still there.
  EXPECT_EQ(twice.out, "CreateService failed w/err 0x00000431\n");
  EXPECT_EQ(twice.exitCode, 1);
}

// Unconfigured under the manager: START_PENDING then RUNNING, the wait line once, no worker; SHUTDOWN
// reports STOPPED at once and the process then ends on its own.
TEST_F(WexmoorProgramTest, UnconfiguredItWaitsAndShutdownStopsAtOnce) {
  ASSERT_EQ(Run("-install").exitCode, 0);
  const scm::Service service = Open(kManagementServiceName);
  ASSERT_EQ(scm::StartService(service), 0u);
  // The wait line shows that the core has reached its configuration loop, so the shutdown arrives
  // while it is waiting there.
  ASSERT_TRUE(testbed::WaitUntil([&] { return Log().find("Waiting for initial configuration parameters.") != std::string::npos; }));
  EXPECT_EQ(State(service), scm::kRunning);
  // 5 is the SHUTDOWN control code. It is sent by the command line tool, from a process other than
  // the test.
  const testbed::CommandResult shutdown = testbed::RunProgram({SCMCTL, "control", "VoduzoWexmoor", "5"});
  EXPECT_EQ(shutdown.exitCode, 0) << shutdown.err;
  ASSERT_TRUE(testbed::WaitUntil([&] { return State(service) == scm::kStopped; }));
  // No STOP_PENDING appears in between, unlike after a STOP control.
  EXPECT_EQ(States(kManagementServiceName), (std::vector<std::uint32_t>{scm::kStartPending, scm::kRunning, scm::kStopped}));
  const int pid = scm::ReadStatusLog(kManagementServiceName).back().pid;
  // Signal 0 delivers nothing and only asks whether the process can be signalled; the call fails
  // once the pid is gone.
  EXPECT_TRUE(testbed::WaitUntil([&] { return ::kill(pid, 0) != 0; }));
  const std::string log = Log();
  EXPECT_NE(log.find("    INFO: Voduzo Management service is starting. \r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Initial configuration parameters loaded."), std::string::npos);
}

// Configured against the appliance: an UPDATE_REZEZE_CONFIG item queued there stops the agent,
// rewrites rezeze.cfg, starts the agent, and is reported with "Config updated."; a stop then ends
// STOP_PENDING, STOPPED.
TEST_F(WexmoorProgramTest, AQueuedConfigurationUpdateIsCarriedOutAndReported) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  rezeze::WORK_ITEM update;
  update.job_type = rezeze::WorkItemType::UPDATE_REZEZE_CONFIG;
  update.job_uuid = "job-update";
  update.params = {{"--server", kAddress}, {"--num-workers", "16"}};
  // Queued before the service starts, so the item is already there at the first poll.
  appliance.WithState([&](testbed::ManagerState& s) { s.workItems["g-1"] = {update}; });
  // Points the program's working folder at the test's agent folder, where the settings files were
  // written.
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(folder_.string()), false));

  scm::ServiceConfig agent;
  agent.name = kAgentServiceName;
  agent.binaryPath = L"\"" + winsim::Utf8ToWide(SCM_TEST_SERVICE) + L"\"";
  scm::Service agentService;
  ASSERT_EQ(scm::CreateService(manager_, agent, scm::kServiceAllAccess, &agentService), 0u);
  ASSERT_EQ(scm::StartService(agentService), 0u);
  // The agent has to be running before the update begins; only then does a STOPPED in its reports
  // show that the update stopped it.
  ASSERT_TRUE(testbed::WaitUntil([&] { return State(agentService) == scm::kRunning; }));

  ASSERT_EQ(Run("-install").exitCode, 0);
  const scm::Service service = Open(kManagementServiceName);
  ASSERT_EQ(scm::StartService(service), 0u);
  // The first poll comes one poll period after the workers start.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return appliance.WithState([](testbed::ManagerState& s) { return !s.completedItems.empty(); }); }, 300s));
  const rezeze::WORK_ITEM_RESULT result = appliance.WithState([](auto& s) { return s.completedItems.at(0); });
  EXPECT_EQ(result.job_uuid, "job-update");
  EXPECT_EQ(result.result_code, 0);
  EXPECT_EQ(result.report, "Config updated.");
  EXPECT_NE(testbed::ReadAll(root_.path() / "appliance" / "journal.jsonl").find("Config updated."), std::string::npos);
  // The value 16 comes from the item's --num-workers parameter, so finding it shows that the file
  // was rewritten from the item.
  EXPECT_NE(testbed::ReadAll(folder_ / "rezeze.cfg").find("NUM_WORKERS=16\r\n"), std::string::npos);
  ASSERT_TRUE(testbed::WaitUntil([&] { return State(agentService) == scm::kRunning; }));
  const std::vector<std::uint32_t> agentStates = States(kAgentServiceName);
  // By now the agent is running again, so its stop can be proved only from the recorded reports.
  EXPECT_NE(std::find(agentStates.begin(), agentStates.end(), scm::kStopped), agentStates.end());

  scm::ServiceStatus status;
  EXPECT_EQ(scm::ControlService(service, scm::kControlStop, &status), 0u);
  ASSERT_TRUE(testbed::WaitUntil([&] { return State(service) == scm::kStopped; }));
  const std::vector<std::uint32_t> states = States(kManagementServiceName);
  // Only the first two and the last two reports are compared, which leaves room for further
  // reports between them while the service stops.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(states.begin(), states.begin() + 2),
            (std::vector<std::uint32_t>{scm::kStartPending, scm::kRunning}));
  EXPECT_EQ(std::vector<std::uint32_t>(states.end() - 2, states.end()),
            (std::vector<std::uint32_t>{scm::kStopPending, scm::kStopped}));
  const std::string log = Log();
  EXPECT_NE(log.find("    INFO: Initial configuration parameters loaded. \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("    INFO: Voduzo Management service has stopped. \r\n"), std::string::npos) << log;
}

}  // namespace
