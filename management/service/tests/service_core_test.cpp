// Wexmoor's service object in the test process under the manager stand-in (its dispatcher on a
// thread of the test), against the appliance stand-in's management service on 127.0.0.7:9079, with
// the dispatch table's slow handler played by the test.
#include "management/service/service_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "management/handlers/work_item_result.h"
#include "test_pki.h"
#include "testbed/files/whole_file.h"
#include "testbed/wait/wait_until.h"
#include "testbed/log_capture/log_capture.h"

namespace {

namespace fs = std::filesystem;
namespace scm = winsim::scm;
using namespace std::chrono_literals;

constexpr char kAddress[] = "127.0.0.7";

rezeze::WORK_ITEM Item(const std::string& uuid, rezeze::WorkItemType::type type) {
  rezeze::WORK_ITEM item;
  item.job_type = type;
  item.job_uuid = uuid;
  return item;
}

// A handler that holds its item until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;

  WorkItemHandler Handler() {
    return [this](const rezeze::WORK_ITEM&, rezeze::WORK_ITEM_RESULT& result) {
      std::unique_lock<std::mutex> lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      SetWorkItemResultMessage("Slow item done.", 0, result, true);
      return 0;
    };
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 60s, [&] { return entered; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

class FailingCore : public CServiceCore {
 public:
  using CServiceCore::CServiceCore;
  void OnStart(std::uint32_t, wchar_t**) override { throw static_cast<SystemErrorCode>(winsim::kErrorAccessDenied); }
};

class ServiceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(log_.folder() / "certs" / "self-signed"); }
  void TearDown() override {
    // A case that ended early leaves the service running: its items let go and a stop sent.
    gate_.Open();
    if (dispatcher_.joinable()) {
      if (State() != scm::kStopped) {
        scm::ServiceStatus status;
        scm::ControlService(service_, scm::kControlStop, &status);
      }
      dispatcher_.join();
    }
    CServiceBase::instance = nullptr;
    if (appliance_) appliance_->Stop();
  }

  testbed::ApplianceStandIn& StartAppliance() {
    const fs::path state = log_.folder() / "appliance";
    const testbed::TestPki pki = testbed::TestPki::Create(state / "pki");
    fs::copy_file(pki.caCert, log_.folder() / "certs" / "self-signed" / "appliance.pem");
    appliance_ = std::make_unique<testbed::ApplianceStandIn>(testbed::ApplianceOptions{
        .stateDir = state, .address = kAddress, .certFile = pki.serverCert, .keyFile = pki.serverKey,
        .endpointPort = 9079});
    appliance_->Start();
    testbed::WriteAll(log_.folder() / "rezeze.cfg", std::string("SERVER=") + kAddress + "\nPORT=9079\nGUID=g-1\n");
    return *appliance_;
  }
  ServiceCoreOptions Options(WorkItemHandlers handlers = {}) {
    ServiceCoreOptions options{std::move(handlers)};
    options.pollPeriods = {20ms, 20ms};
    options.configurationWaitMs = 10;
    return options;
  }

  // Starts `core` through the manager as VoduzoWexmoor, its dispatcher on a thread; waits for RUNNING
  // or STOPPED.
  void RunUnderManager(CServiceBase& core) {
    ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager_), 0u);
    scm::ServiceConfig config;
    config.name = kManagementServiceName;
    config.binaryPath = L"\"/in/process\"";
    ASSERT_EQ(scm::CreateService(manager_, config, scm::kServiceAllAccess, &service_), 0u);
    std::string endpoint;
    ASSERT_EQ(scm::PrepareInProcessStart(service_, &endpoint), 0u);
    CServiceBase::instance = &core;
    dispatcher_ = std::thread([endpoint] {
      static const scm::ServiceTableEntry table[] = {{kManagementServiceName, CServiceBase::ServiceMain},
                                                     {nullptr, nullptr}};
      EXPECT_EQ(scm::RunDispatcher(table, endpoint), 0u);
    });
    ASSERT_TRUE(testbed::WaitUntil([&] {
      const std::uint32_t state = State();
      return state == scm::kRunning || state == scm::kStopped;
    }));
  }
  std::uint32_t State() {
    scm::ServiceStatus status;
    return scm::QueryServiceStatus(service_, &status) == 0 ? status.currentState : 0;
  }
  void Control(std::uint32_t control) {
    scm::ServiceStatus status;
    EXPECT_EQ(scm::ControlService(service_, control, &status), 0u);
  }
  static std::vector<std::uint32_t> States() {
    std::vector<std::uint32_t> states;
    for (const scm::StatusReport& report : scm::ReadStatusLog(kManagementServiceName))
      states.push_back(report.status.currentState);
    return states;
  }

  testbed::LogCapture log_{kChannelManagement};
  std::unique_ptr<testbed::ApplianceStandIn> appliance_;
  ManagementContext context_;
  Gate gate_;
  scm::Manager manager_;
  scm::Service service_;
  std::thread dispatcher_;
};

// Without a complete configuration the service runs with no worker, says once that it waits, and a
// stop ends it at once.
TEST_F(ServiceCoreTest, AnIncompleteConfigurationWaitsWithoutWorkersAndStopsPromptly) {
  CServiceCore core(context_, Options());
  RunUnderManager(core);
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("Waiting for initial configuration parameters.") == 1; }));
  std::this_thread::sleep_for(200ms);  // several turns of the wait
  EXPECT_EQ(context_.ThreadCount(), 0u);
  Control(scm::kControlStop);
  dispatcher_.join();
  EXPECT_EQ(States(), (std::vector<std::uint32_t>{scm::kStartPending, scm::kRunning, scm::kStopPending, scm::kStopped}));
  EXPECT_EQ(log_.Count("INFO: Waiting for initial configuration parameters. \r\n"), 1u);
  EXPECT_EQ(log_.Count("Initial configuration parameters loaded."), 0u);
  for (const char* line : {"INFO: Voduzo Management service is starting. \r\n", "INFO: Voduzo Management service started. \r\n",
                           "INFO: Voduzo Management service is stopping. \r\n",
                           "INFO: Voduzo Management service has stopped. \r\n"})
    EXPECT_EQ(log_.Count(line), 1u) << line;
}

// Configured: an item queued at the appliance is carried out and reported; a stop while another item
// runs returns only after that item has ended.
TEST_F(ServiceCoreTest, ItemsAreCarriedOutAndAStopWaitsForARunningItem) {
  testbed::ApplianceStandIn& appliance = StartAppliance();
  appliance.WithState([](testbed::ManagerState& s) {
    s.workItems["g-1"] = {Item("cfg-1", rezeze::WorkItemType::GET_REZEZE_CONFIG)};
  });
  context_.ReloadConfiguration();
  Gate& gate = gate_;
  WorkItemHandlers handlers;
  handlers.runAnalysisTool = gate.Handler();
  CServiceCore core(context_, Options(handlers));
  RunUnderManager(core);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return appliance.WithState([](testbed::ManagerState& s) { return !s.completedItems.empty(); }); }, 60s));
  EXPECT_EQ(context_.ThreadCount(), 4u);  // the four workers
  const rezeze::WORK_ITEM_RESULT reported = appliance.WithState([](auto& s) { return s.completedItems.at(0); });
  EXPECT_EQ(reported.job_uuid, "cfg-1");
  EXPECT_EQ(reported.result_code, 0);

  appliance.WithState([](testbed::ManagerState& s) {
    s.workItems["g-1"] = {Item("slow-1", rezeze::WorkItemType::RUN_ANALYSIS_TOOL)};
  });
  ASSERT_TRUE(gate.WaitEntered());
  // The control's answer waits for the stop, which waits for the item: sent from a thread of its own.
  std::thread stop([&] {
    scm::ServiceStatus status;
    scm::ControlService(service_, scm::kControlStop, &status);
  });
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_.ThreadCount() == 1u; }));  // the workers left, the item runs
  EXPECT_EQ(State(), scm::kStopPending);
  gate.Open();
  dispatcher_.join();
  stop.join();
  const std::vector<std::uint32_t> states = States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(states.end() - 2, states.end()),
            (std::vector<std::uint32_t>{scm::kStopPending, scm::kStopped}));
  const std::string log = log_.Text();
  ASSERT_NE(log.find("Slow item done."), std::string::npos);
  EXPECT_LT(log.find("Slow item done."), log.find("Voduzo Management service has stopped."));
  EXPECT_EQ(log_.Count("Not all threads terminated"), 0u);
}

TEST_F(ServiceCoreTest, AStartThatThrowsACodeStopsWithIt) {
  FailingCore core(context_, Options());
  RunUnderManager(core);
  dispatcher_.join();
  const std::vector<scm::StatusReport> reports = scm::ReadStatusLog(kManagementServiceName);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].status.currentState, scm::kStopped);
  EXPECT_EQ(reports[1].status.win32ExitCode, winsim::kErrorAccessDenied);
  EXPECT_EQ(log_.Count("ERROR: VoduzoWexmoor failed unexpectedly on start. (0x00000005) \r\n"), 1u);
}

// Workers that cannot be made end the core thread with its line; the service stays RUNNING.
TEST_F(ServiceCoreTest, WorkersThatCannotBeMadeEndTheCoreOnly) {
  StartAppliance();
  context_.ReloadConfiguration();
  winsim::SetNamedMutexCreateFailure(winsim::kErrorNotEnoughMemory);
  CServiceCore core(context_, Options());
  RunUnderManager(core);
  ASSERT_TRUE(testbed::WaitUntil([&] { return log_.Count("CServiceCore::CoreThreadProc: threw an unexpected exception.") == 1; }));
  winsim::SetNamedMutexCreateFailure(0);
  EXPECT_EQ(State(), scm::kRunning);
  EXPECT_EQ(context_.ThreadCount(), 0u);
  Control(scm::kControlStop);
  dispatcher_.join();
  EXPECT_EQ(States(), (std::vector<std::uint32_t>{scm::kStartPending, scm::kRunning, scm::kStopPending, scm::kStopped}));
}

// SHUTDOWN reports STOPPED at once and leaves the workers running.
TEST_F(ServiceCoreTest, ShutdownReportsStoppedAtOnce) {
  StartAppliance();
  context_.ReloadConfiguration();
  CServiceCore core(context_, Options());
  RunUnderManager(core);
  ASSERT_TRUE(testbed::WaitUntil([&] { return context_.ThreadCount() == 4u; }));
  Control(scm::kControlShutdown);
  dispatcher_.join();
  EXPECT_EQ(States(), (std::vector<std::uint32_t>{scm::kStartPending, scm::kRunning, scm::kStopped}));
  EXPECT_EQ(context_.ThreadCount(), 4u);
  EXPECT_EQ(log_.Count("is stopping"), 0u);
}

}  // namespace
