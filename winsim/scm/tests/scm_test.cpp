/*
 * Exercises the manager with real service processes, each test in a temporary machine root of its
 * own. The fixture opens a manager handle and creates services that run the program
 * SCM_TEST_SERVICE, whose arguments choose a behaviour such as crash or slow-stop. Tests drive it
 * through the controller calls or scmctl, then compare the returned statuses, the status log, the
 * program's output and the controls noted in controls.txt. Since the services run in other
 * processes, state changes are polled for.
 */
#include "winsim/scm/scm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testbed/files/whole_file.h"
#include "testbed/json/hostile_json.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/text/utf.h"

namespace winsim::scm {
namespace {

using namespace std::chrono_literals;

// The quotes keep a path with blanks together as the program part of binaryPath.
std::wstring Quoted(const char* path) { return L"\"" + Utf8ToWide(path) + L"\""; }

class ScmTest : public ::testing::Test {
 protected:
  // root_ is a member and so is constructed before SetUp runs; the manager is opened with the
  // temporary root already there.
  void SetUp() override { ASSERT_EQ(OpenSCManager(kManagerAllAccess, &manager_), 0u); }

  Service Create(const std::wstring& name, std::wstring binary = Quoted(SCM_TEST_SERVICE)) {
    ServiceConfig config;
    config.name = name;
    config.displayName = L"Test service";
    config.startType = kAutoStart;
    config.binaryPath = std::move(binary);
    config.account = L".\\LocalSystem";
    Service s;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(CreateService(manager_, config, kServiceAllAccess, &s), 0u);
    return s;
  }

  // Polls the status until `state` or about 10 s.
  ServiceStatus WaitFor(const Service& s, std::uint32_t state) {
    ServiceStatus st;
    for (int i = 0; i < 3000; ++i) {  // up to 30 s: service processes start slowly on a loaded machine
      EXPECT_EQ(QueryServiceStatus(s, &st), 0u);
      if (st.currentState == state) break;
      std::this_thread::sleep_for(10ms);
    }
    // Also reached when the state never came, with the last status seen, so a caller that depends
    // on the state must compare it.
    return st;
  }

  // One line per control the handler got: the code and the thread it ran on, such as "200
  // dispatcher".
  std::string Controls() { return testbed::ReadAll(root_.path() / "controls.txt"); }

  testbed::TempMachineRoot root_;
  Manager manager_;
};

TEST_F(ScmTest, StartControlStopThroughTheDispatcher) {
  Service s = Create(L"TestService");
  ServiceConfig config;
  ASSERT_EQ(QueryConfig(s, &config), 0u);
  EXPECT_EQ(config.binaryPath, Quoted(SCM_TEST_SERVICE));
  EXPECT_EQ(config.account, L".\\LocalSystem");
  EXPECT_EQ(config.startType, kAutoStart);

  ASSERT_EQ(StartService(s), 0u);
  // The second start is refused right after the first returns, whether or not the service has
  // reached RUNNING yet.
  EXPECT_EQ(StartService(s), kErrorServiceAlreadyRunning);
  EXPECT_EQ(WaitFor(s, kRunning).currentState, kRunning);
  EXPECT_GT(ServiceProcessId(s), 0);

  ServiceStatus st;
  EXPECT_EQ(ControlService(s, 200, &st), 0u);
  EXPECT_EQ(ControlService(s, kControlInterrogate, &st), 0u);
  EXPECT_EQ(ControlService(s, kControlPause, &st), kErrorInvalidServiceControl);  // not accepted
  // Codes end at 255, so 256 is refused as a bad parameter rather than as a control the service
  // does not accept.
  EXPECT_EQ(ControlService(s, 256, &st), kErrorInvalidParameter);
  ASSERT_EQ(ControlService(s, kControlStop, &st), 0u);
  EXPECT_EQ(st.currentState, kStopped);  // the handler returned after reporting STOPPED
  EXPECT_EQ(ControlService(s, kControlStop, &st), kErrorServiceNotActive);
  // Six controls were sent and three arrived: the pause, the 256 and the second stop were turned
  // down before reaching the handler.
  EXPECT_EQ(Controls(), "200 dispatcher\n4 dispatcher\n1 dispatcher\n");

  std::vector<std::uint32_t> states, checkpoints;
  // The lower-case name finds the log of TestService because file names are folded.
  for (const StatusReport& r : ReadStatusLog(L"testservice")) {
    states.push_back(r.status.currentState);
    checkpoints.push_back(r.status.checkPoint);
  }
  EXPECT_EQ(states, (std::vector<std::uint32_t>{kStartPending, kRunning, kStopPending, kStopped}));
  // Goes with the states above position by position: START_PENDING reported checkpoint 1 and
  // STOP_PENDING 2, while RUNNING and STOPPED reported 0.
  EXPECT_EQ(checkpoints, (std::vector<std::uint32_t>{1, 0, 2, 0}));

  // The program's own output: the dispatcher returned normally.
  std::this_thread::sleep_for(100ms);
  const std::string text = testbed::ReadAll(root_.path() / "scm/output/testservice.log");
  EXPECT_NE(text.find("dispatcher returned 0"), std::string::npos) << text;

  // The service is stopped, so the record goes at once and the open below finds nothing.
  ASSERT_EQ(DeleteService(s), 0u);
  Service again;
  EXPECT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &again), kErrorServiceDoesNotExist);
}

TEST_F(ScmTest, ManagerErrors) {
  Service s = Create(L"TestService");
  Service dup;
  ServiceConfig config;
  // Differs from the existing service in case alone, which must still count as the same name.
  config.name = L"testservice";
  config.binaryPath = L"/bin/true";
  EXPECT_EQ(CreateService(manager_, config, kServiceAllAccess, &dup), kErrorServiceExists);

  Manager connectOnly;
  ASSERT_EQ(OpenSCManager(kManagerConnect, &connectOnly), 0u);
  // A fresh name, so that the refusal can come only from the missing create right and not from a
  // duplicate.
  config.name = L"Other";
  EXPECT_EQ(CreateService(connectOnly, config, kServiceAllAccess, &dup), kErrorAccessDenied);

  Service queryOnly;
  ASSERT_EQ(OpenService(manager_, L"TESTSERVICE", kServiceQueryStatus, &queryOnly), 0u);
  EXPECT_EQ(StartService(queryOnly), kErrorAccessDenied);
  EXPECT_EQ(DeleteService(queryOnly), kErrorAccessDenied);
  ServiceStatus st;
  EXPECT_EQ(QueryServiceStatus(queryOnly, &st), 0u);
  EXPECT_EQ(st.currentState, kStopped);
  // This handle has full access, so the error comes from the service's state and not from its
  // rights.
  EXPECT_EQ(ControlService(s, kControlStop, &st), kErrorServiceNotActive);

  // Creating accepts a path that does not exist; the missing program shows up at the start, which
  // leaves the service STOPPED.
  Service missing = Create(L"Missing", L"\"/nonexistent/program\"");
  EXPECT_EQ(StartService(missing), kErrorFileNotFound);
  EXPECT_EQ(QueryServiceStatus(missing, &st), 0u);
  EXPECT_EQ(st.currentState, kStopped);
}

// A record or status line that is deep, huge, out of range or not UTF-8 is unreadable data: the
// record's open fails with 13, the line is passed over.
TEST_F(ScmTest, HostileRecordsAndStatusLinesAreInvalidData) {
  Create(L"TestService");
  const std::filesystem::path record = root_.path() / "scm/services/testservice.json";
  const std::filesystem::path log = root_.path() / "scm/status/testservice.jsonl";
  const std::string valid = testbed::ReadAll(record);
  ASSERT_FALSE(valid.empty());
  const std::string line =
      R"({"type":16,"state":4,"controls":1,"exit":0,"specificExit":0,"checkpoint":0,"waitHint":0,"pid":5,"unixMs":7})";
  std::string lines = line + "\n";
  // The size limit passed here is the one ReadStatusLog applies to a line, so the cases are built
  // around the real bound.
  for (const auto& c : testbed::HostileJsonCases(line, {.maxBytes = 64 * 1024})) lines += c.text + "\n";
  testbed::WriteAll(log, lines + line + "\n");
  // The bad lines sit between two copies of the good one. A count of 2 shows that they are skipped
  // and that reading goes on past them.
  EXPECT_EQ(ReadStatusLog(L"testservice").size(), 2u);

  // Uses the 1 MiB bound that Load applies to a record. Each case overwrites the file, so the
  // valid text read earlier is the base for all of them.
  for (const auto& c : testbed::HostileJsonCases(valid, {.maxBytes = 1024 * 1024})) {
    SCOPED_TRACE(c.name);
    testbed::WriteAll(record, c.text);
    Service s;
    EXPECT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &s), kErrorInvalidData);
  }
  testbed::WriteAll(record, testbed::WithNestedMember(valid, 64));  // at the nesting bound
  Service s;
  EXPECT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &s), 0u);
}

TEST_F(ScmTest, AProcessThatDiesOrNeverRegistersCountsAsStopped) {
  Service s = Create(L"TestService");
  ASSERT_EQ(StartService(s, {L"crash"}), 0u);
  ServiceStatus st = WaitFor(s, kStopped);
  EXPECT_EQ(st.currentState, kStopped);
  // The code Reconcile sets when the process is gone without having reported STOPPED. The start
  // that follows shows that such a service can be started again.
  EXPECT_EQ(st.win32ExitCode, kErrorProcessAborted);

  // The dispatcher of a service main that never registers returns, and the process ends.
  ASSERT_EQ(StartService(s, {L"no-handler"}), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(WaitFor(s, kStopped).currentState, kStopped);
}

TEST_F(ScmTest, DeletingARunningServiceTakesEffectWhenItStops) {
  Service s = Create(L"TestService");
  ASSERT_EQ(StartService(s, {L"slow-stop"}), 0u);
  WaitFor(s, kRunning);
  // The service runs, so this only marks it: a second delete reports the mark, and opening still
  // works.
  ASSERT_EQ(DeleteService(s), 0u);
  EXPECT_EQ(DeleteService(s), kErrorServiceMarkedForDelete);
  Service open;
  EXPECT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &open), 0u);  // still there
  ServiceStatus st;
  ASSERT_EQ(ControlService(s, kControlStop, &st), 0u);
  // No polling here: by the time the stop control has been answered the marked record must be
  // gone.
  EXPECT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &open), kErrorServiceDoesNotExist);
}

TEST_F(ScmTest, ProgramStartedFromAConsoleCannotConnect) {
  // Removes the socket variable in case the test itself runs with it set, so the program looks
  // like one started by hand.
  testbed::CommandResult r = testbed::RunCommand(std::string("env -u WINSIM_SCM_SOCKET ") + SCM_TEST_SERVICE);
  EXPECT_EQ(r.out, "dispatcher returned 1063\n");
  EXPECT_EQ(r.exitCode, 1);
}

// Merges stderr into the captured text so that failure messages show up in the test output too.
int RunScmctl(const std::string& args, std::string* out) {
  testbed::CommandResult r = testbed::RunCommand(std::string(SCMCTL_PATH) + " " + args + " 2>&1");
  *out = r.out;
  return r.exitCode;
}

TEST_F(ScmTest, ScmctlCommands) {
  std::string out;
  // The single quotes are for the shell; the double quotes inside them reach scmctl and become
  // part of the stored binary path.
  ASSERT_EQ(RunScmctl(std::string("create TestService '\"") + SCM_TEST_SERVICE + "\"' --start demand", &out), 0) << out;
  EXPECT_EQ(RunScmctl("query TestService", &out), 0);
  EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
  EXPECT_EQ(RunScmctl("start TestService", &out), 0) << out;
  Service s;
  // Opening the service from the test shows that scmctl wrote to the same machine root, and gives
  // a handle to wait with, as start may return before RUNNING.
  ASSERT_EQ(OpenService(manager_, L"TestService", kServiceAllAccess, &s), 0u);
  WaitFor(s, kRunning);
  EXPECT_EQ(RunScmctl("query TestService", &out), 0);
  EXPECT_NE(out.find("STATE              : 4  RUNNING"), std::string::npos) << out;
  EXPECT_EQ(RunScmctl("control TestService 129", &out), 0) << out;
  EXPECT_EQ(RunScmctl("stop TestService", &out), 0) << out;
  EXPECT_NE(out.find("STATE              : 1  STOPPED"), std::string::npos) << out;
  EXPECT_EQ(RunScmctl("stop TestService", &out), 1) << out;  // 1062, shown in the message
  EXPECT_EQ(RunScmctl("delete TestService", &out), 0) << out;
  EXPECT_EQ(RunScmctl("query TestService", &out), 1);
  // The second stop left no line, as it was refused with the service already stopped.
  EXPECT_EQ(Controls(), "129 dispatcher\n1 dispatcher\n");
}

}  // namespace
}  // namespace winsim::scm
