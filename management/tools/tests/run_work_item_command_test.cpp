// voduzo-run-work-item as an operator runs it: a child process in a folder of its own, on a machine
// root of its own where the fake agent service is installed as the agent service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/service/service_names.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
namespace scm = winsim::scm;
using namespace std::chrono_literals;

// Each test runs a copy of the command in a folder inside its own machine root. Run starts that
// copy, and WaitFor watches the service the test has installed.
class RunWorkItemCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() / "agent";
    fs::create_directories(folder_);
    // The program is copied because rezeze.cfg and management.log are looked for in the folder it
    // runs from.
    fs::copy_file(VODUZO_RUN_WORK_ITEM, folder_ / "voduzo-run-work-item");
    fs::permissions(folder_ / "voduzo-run-work-item", fs::perms::owner_all);
  }
  testbed::CommandResult Run(std::vector<std::string> args) {
    // If the command hangs, timeout ends it after 120 seconds with exit code 124, which matches
    // none of the codes expected here.
    args.insert(args.begin(), {"timeout", "120", (folder_ / "voduzo-run-work-item").string()});
    return testbed::RunProgram(args);
  }
  // Polls up to 3000 times, 10 ms apart, so for about 30 seconds. It returns the last state seen,
  // even when that is not the wanted one, so callers must compare the result.
  std::uint32_t WaitFor(std::uint32_t state) {
    scm::ServiceStatus status;
    for (int i = 0; i < 3000; ++i) {
      if (scm::QueryServiceStatus(service_, &status) == 0 && status.currentState == state) break;
      std::this_thread::sleep_for(10ms);
    }
    return status.currentState;
  }

  // Declared first, so it is destroyed last, after the service handles below.
  testbed::TempMachineRoot root_;
  fs::path folder_;
  scm::Manager manager_;
  scm::Service service_;
};

// One configuration update through the command: the agent is stopped, rezeze.cfg rewritten, the agent
// started, in that order, and the result record printed.
TEST_F(RunWorkItemCommandTest, AConfigurationUpdateStopsRewritesAndStartsInThatOrder) {
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager_), 0u);
  scm::ServiceConfig config;
  config.name = kAgentServiceName;
  config.displayName = L"Voduzo Agent Service";
  config.binaryPath = L"\"" + winsim::Utf8ToWide(FAKE_SERVICE) + L"\" stop-ms=100";
  config.account = L".\\LocalSystem";
  ASSERT_EQ(scm::CreateService(manager_, config, scm::kServiceAllAccess, &service_), 0u);
  ASSERT_EQ(scm::StartService(service_), 0u);
  // The update has to find a running agent, otherwise there would be no stop to look for in the
  // log.
  ASSERT_EQ(WaitFor(scm::kRunning), scm::kRunning);
  testbed::WriteAll(folder_ / "rezeze.cfg", "GUID=g-1\nNUM_WORKERS=8\nPORT=9090\nSERVER=127.0.0.5\n");

  const testbed::CommandResult result = Run({"UPDATE_REZEZE_CONFIG", "job-1", "--server=host1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "WORK_ITEM_RESULT(job_type=UPDATE_REZEZE_CONFIG, job_uuid=job-1, params={--server: host1}, result_code=0, "
            "result_params={}, stream_length=0, stream_data=<0 bytes>, report=Config updated., info_msg=Config "
            "updated.)\n");
  // GUID and PORT carry over and SERVER takes the new value, while NUM_WORKERS is gone. The
  // rewritten file also gains a section header and CRLF line ends.
  EXPECT_EQ(testbed::ReadAll(folder_ / "rezeze.cfg"), "[Config]\r\nGUID=g-1\r\nPORT=9090\r\nSERVER=host1\r\n");

  const std::string log = testbed::ReadAll(folder_ / "management.log");
  const std::size_t stop = log.find("INFO: Voduzo Agent Service stoped.");
  const std::size_t written = log.find("INFO: Configuration file updated.");
  const std::size_t start = log.find("INFO: Start command is sent to Agent service.");
  // The three finds are checked before they are compared: npos is the largest value, so a missing
  // second message would still pass as later than the first.
  ASSERT_NE(stop, std::string::npos) << log;
  ASSERT_NE(written, std::string::npos) << log;
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_LT(stop, written);
  EXPECT_LT(written, start);
  // The log only proves that the start command was sent, so the service itself is asked too.
  EXPECT_EQ(WaitFor(scm::kRunning), scm::kRunning);
}

// Exit code 2 stands for a command line that is turned down: no arguments, an unknown type or a
// parameter without "=". DELETE_AGENT gets past that check but ends with 1 and prints no result
// record.
TEST_F(RunWorkItemCommandTest, BadCommandLinesAndTypesItDoesNotRun) {
  EXPECT_EQ(Run({}).exitCode, 2);
  EXPECT_EQ(Run({"NOT_A_TYPE", "job"}).exitCode, 2);
  EXPECT_EQ(Run({"MIGRATION", "job", "no-equals"}).exitCode, 2);
  const testbed::CommandResult other = Run({"DELETE_AGENT", "job"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.out, "");
}

}  // namespace
