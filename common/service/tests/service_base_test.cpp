// The service shell against the real manager stand-in, with the dispatcher on a thread of the test.
#include "common/service/service_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/logging/log_manager.h"
#include "common/service/tests/test_identity.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"

namespace scm = winsim::scm;

namespace {

// What a scripted handler throws: nothing, a SystemErrorCode, or a std::runtime_error, which
// carries no code.
enum class Fault { kNone, kCode, kOther };

// A service whose start and stop do nothing but throw on demand, so the reports and log lines a
// test sees come from CServiceBase's handling of the outcome.
class ScriptedService : public CServiceBase {
 public:
  ScriptedService(const ServiceIdentity& identity, Fault onStart, Fault onStopOnce)
      : CServiceBase(identity), onStart_(onStart), onStopOnce_(onStopOnce) {}

 protected:
  void OnStart(std::uint32_t, wchar_t**) override { Raise(onStart_); }
  void OnStop() override {
    // The fault is taken and cleared before it is thrown, so the first stop fails and the next one
    // succeeds. If it stayed set, a second stop control would fail too and the service under test
    // would never end.
    Fault f = onStopOnce_;
    onStopOnce_ = Fault::kNone;
    Raise(f);
  }

 private:
  static void Raise(Fault f) {
    // A catch clause matches the thrown type without numeric conversion, so the cast decides which
    // handler sees it. The value is 5, which the tests expect as exit code 5 and as
    // "(0x00000005)".
    if (f == Fault::kCode) throw static_cast<SystemErrorCode>(winsim::kErrorAccessDenied);
    if (f == Fault::kOther) throw std::runtime_error("boom");
  }
  Fault onStart_;
  Fault onStopOnce_;
};

// The compared part of one status report. States are the Win32 numbers: 1 stopped, 2 start
// pending, 3 stop pending, 4 running. So {3, 2, 0} is stop pending at checkpoint 2 with exit code
// 0.
struct Report {
  std::uint32_t state, checkpoint, exit;
  bool operator==(const Report&) const = default;
};
// Lets a failed comparison print its reports readably, {2, 1, 0} as "{2/cp1/exit0}".
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.state << "/cp" << r.checkpoint << "/exit" << r.exit << "}";
}

// One row of the table at the end: the faults to script, the controls to send in order once the
// start has settled, and the complete list of reports expected, in order.
struct StatusCase {
  const char* name;
  Fault onStart;
  Fault onStopOnce;
  std::vector<std::uint32_t> controls;
  std::vector<Report> reports;
  const char* logText;  // expected in rezeze.log, or null
};

// Makes googletest show a case by its name instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ServiceStatusTest : public ::testing::TestWithParam<StatusCase> {};

std::vector<Report> Reports(const std::wstring& name) {
  std::vector<Report> out;
  for (const auto& r : scm::ReadStatusLog(name))
    out.push_back({r.status.currentState, r.status.checkPoint, r.status.win32ExitCode});
  return out;
}

// Runs a scripted service under `identity` through the dispatcher on a thread until it stops; the
// executable's folder is `root`, the identity's channel writes its file there.
// `startedAs` names the service the manager starts (the identity's own name unless told otherwise).
void RunScripted(const testbed::TempMachineRoot& root, const ServiceIdentity& identity, Fault onStart,
                 Fault onStopOnce, const std::vector<std::uint32_t>& controls, std::wstring startedAs = {}) {
  if (startedAs.empty()) startedAs = identity.name;
  winsim::SetExecutableFolderForTesting(root.path().string());
  ScriptedService object(identity, onStart, onStopOnce);
  CLogManager::GetInstance().EnableFileLog();

  // A failed ASSERT leaves only this helper, not the test that called it, so the caller's own
  // checks still run afterwards.
  scm::Manager manager;
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager), 0u);
  scm::ServiceConfig config;
  config.name = startedAs;
  config.binaryPath = L"\"/in/process\"";
  scm::Service service;
  ASSERT_EQ(scm::CreateService(manager, config, scm::kServiceAllAccess, &service), 0u);
  // Filled by the prepared start and handed to RunDispatcher below, which ties the dispatcher
  // thread to this service's start.
  std::string endpoint;
  ASSERT_EQ(scm::PrepareInProcessStart(service, &endpoint), 0u);

  // ServiceMain is a plain static function in the table and gets no object, so the pointer has to
  // be set before the dispatcher thread starts.
  CServiceBase::instance = &object;
  // The null pair ends the table. The name pointer belongs to startedAs, which stays alive until
  // the thread is joined.
  const scm::ServiceTableEntry table[] = {{startedAs.c_str(), CServiceBase::ServiceMain}, {nullptr, nullptr}};
  // Starts as a failure, so only a result written by the dispatcher can satisfy the final check.
  // It needs no atomic because it is read after the join; `returned` is polled while the thread
  // runs and does.
  winsim::WinError dispatched = 1;
  std::atomic<bool> returned{false};
  std::thread dispatcher([&] {
    dispatched = scm::RunDispatcher(table, endpoint);
    returned = true;
  });

  scm::ServiceStatus st;
  // Waits up to 500 times 10 ms, about five seconds, for the start to settle. A failing start may
  // end as stopped, or the dispatcher may already have returned, so those end the wait too.
  for (int i = 0; i < 500 && !returned; ++i) {
    ASSERT_EQ(scm::QueryServiceStatus(service, &st), 0u);
    if (st.currentState == scm::kRunning || st.currentState == scm::kStopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sending a control must succeed even when the stop handler throws: the failure shows in the
  // reports and the log, not in this result.
  for (std::uint32_t control : controls) EXPECT_EQ(scm::ControlService(service, control, &st), 0u) << control;
  // Returns only when the dispatcher does, so the controls for a service that starts must end with
  // one that really stops it. With a scripted stop fault that takes two stops, {1, 1}.
  dispatcher.join();
  // Cleared after the join, when the dispatcher can no longer use it, and before the local object
  // goes away.
  CServiceBase::instance = nullptr;
  EXPECT_EQ(dispatched, 0u);
}

TEST_P(ServiceStatusTest, ReportsAndLogLines) {
  const StatusCase& c = GetParam();
  testbed::TempMachineRoot root;
  RunScripted(root, kTestIdentity, c.onStart, c.onStopOnce, c.controls);
  EXPECT_EQ(Reports(kTestIdentity.name), c.reports);

  const std::string log = testbed::ReadAll(root.path() / "rezeze.log");
  // With a text, the log must contain it behind the ERROR prefix; with null, the whole file must
  // read as empty, so any stray line fails the case.
  if (c.logText) {
    EXPECT_NE(log.find(std::string("   ERROR: ") + c.logText), std::string::npos) << log;
  }
  else EXPECT_EQ(log, "");
}

// Another program's service: its name in the status log and the failure line, its channel's file.
TEST(ServiceIdentityTest, TheCallersNameAndChannel) {
  testbed::TempMachineRoot root;
  const ServiceIdentity other{L"OtherService", L"Other Service", L"Does other things", kChannelManagement};
  RunScripted(root, other, Fault::kCode, Fault::kNone, {});
  // Start pending, then straight to stopped with the thrown code 5; running is never reported.
  EXPECT_EQ(Reports(other.name), (std::vector<Report>{{2, 1, 0}, {1, 0, 5}}));
  EXPECT_EQ(CLogManager::GetInstance().GetLogger().channel(), kChannelManagement);
  const std::string log = testbed::ReadAll(root.path() / "management.log");
  EXPECT_NE(log.find("   ERROR: OtherService failed unexpectedly on start: (0x00000005) \r\n"), std::string::npos)
      << log;
  // The line must not land in the agent channel's file as well.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "rezeze.log"));
}

// The management service's texts: a period after the operation, with and without the code.
const ServiceIdentity kPeriodIdentity{L"PeriodService", L"Period Service", std::nullopt, kChannelManagement,
                                      scm::kDemandStart, false, ServiceFailureTexts::kPeriod};

TEST(ServiceIdentityTest, PeriodTextsWithTheCode) {
  testbed::TempMachineRoot root;
  RunScripted(root, kPeriodIdentity, Fault::kCode, Fault::kNone, {});
  EXPECT_EQ(Reports(kPeriodIdentity.name), (std::vector<Report>{{2, 1, 0}, {1, 0, 5}}));
  EXPECT_NE(testbed::ReadAll(root.path() / "management.log")
                .find("   ERROR: PeriodService failed unexpectedly on start. (0x00000005) \r\n"),
            std::string::npos);
}

TEST(ServiceIdentityTest, PeriodTextsWithoutACode) {
  testbed::TempMachineRoot root;
  // The first stop control meets the fault and the second ends the service. A runtime_error has no
  // code, so the expected text runs from the period and blank straight to the line end.
  RunScripted(root, kPeriodIdentity, Fault::kNone, Fault::kOther, {1, 1});
  EXPECT_NE(testbed::ReadAll(root.path() / "management.log").find("   ERROR: PeriodService failed unexpectedly on stop. \r\n"),
            std::string::npos);
}

// A handler that cannot be registered leaves nothing to report a status with: the ERROR line with the
// code, and the service main returns.
TEST(ServiceIdentityTest, AFailedHandlerRegistrationIsLogged) {
  testbed::TempMachineRoot root;
  const ServiceIdentity unknown{L"NotTheStartedOne", L"Unknown", std::nullopt, kChannelManagement};
  // The manager starts "StartedOne" while the object registers its handler under its identity's
  // name. The expected 0x424 is 1060, the Win32 error for a service that does not exist.
  RunScripted(root, unknown, Fault::kNone, Fault::kNone, {}, L"StartedOne");
  EXPECT_NE(testbed::ReadAll(root.path() / "management.log")
                .find("   ERROR: NotTheStartedOne could not register its control handler. (0x00000424) \r\n"),
            std::string::npos)
      << testbed::ReadAll(root.path() / "management.log");
  // Not even start pending was reported.
  EXPECT_TRUE(Reports(L"StartedOne").empty());
}

// Controls are the Win32 numbers: 1 stop, 4 interrogate, 5 shutdown, and 200 from the user-defined
// range. Checkpoints go on counting across pending reports instead of restarting: start pending
// takes 1, the first stop 2, and after a failed stop has put the service back to running, the
// second stop takes 3. Shutdown goes from running to stopped with no stop pending between.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceStatusTest,
    ::testing::Values(
        StatusCase{"StartStop", Fault::kNone, Fault::kNone, {1}, {{2, 1, 0}, {4, 0, 0}, {3, 2, 0}, {1, 0, 0}}, nullptr},
        StatusCase{"StartFailsWithCode", Fault::kCode, Fault::kNone, {}, {{2, 1, 0}, {1, 0, 5}},
                   "VoduzoVuvovo failed unexpectedly on start: (0x00000005) \r\n"},
        StatusCase{"StartFailsOtherwise", Fault::kOther, Fault::kNone, {}, {{2, 1, 0}, {1, 0, 0}},
                   "VoduzoVuvovo failed unexpectedly on start \r\n"},
        StatusCase{"StopFailsWithCodeThenSucceeds", Fault::kNone, Fault::kCode, {1, 1},
                   {{2, 1, 0}, {4, 0, 0}, {3, 2, 0}, {4, 0, 0}, {3, 3, 0}, {1, 0, 0}},
                   "VoduzoVuvovo failed unexpectedly on stop: (0x00000005) \r\n"},
        StatusCase{"StopFailsOtherwise", Fault::kNone, Fault::kOther, {1, 1},
                   {{2, 1, 0}, {4, 0, 0}, {3, 2, 0}, {4, 0, 0}, {3, 3, 0}, {1, 0, 0}},
                   "VoduzoVuvovo failed unexpectedly on stop \r\n"},
        StatusCase{"InterrogateAndUserControlsReportNothing", Fault::kNone, Fault::kNone, {4, 200, 1},
                   {{2, 1, 0}, {4, 0, 0}, {3, 2, 0}, {1, 0, 0}}, nullptr},
        StatusCase{"ShutdownStopsAtOnce", Fault::kNone, Fault::kNone, {5}, {{2, 1, 0}, {4, 0, 0}, {1, 0, 0}},
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
