// The agent service as it runs on a machine: the Vuvovo program started through the service
// manager stand-in (scmctl start) on a ready BIOS machine whose clock runs 60 times faster, against
// the appliance stand-in in this process. Every wait is bounded and generous; no duration is asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/service/tests/scmctl_command.h"
#include "common/registry/registry_access.h"
#include "testbed/appliance/appliance.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/wait/wait_until.h"
#include "winsim/text/utf.h"

namespace fs = std::filesystem;

namespace {

using service_test::Scmctl;

constexpr auto kLongWait = std::chrono::seconds(180);

class ServiceCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::InstallReadyMachine("bios1", root_.path());
    ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile(
        [](picojson::object& profile) { profile["time_scale"] = picojson::value(60.0); }));
    testbed::ApplianceOptions options;
    options.stateDir = root_.path() / "appliance";
    appliance_ = std::make_unique<testbed::ApplianceStandIn>(options);
    appliance_->WithState([](testbed::ManagerState& s) { s.features[1] = 1; });  // SEND_AGENT_CONFIG
    appliance_->Start();

    agent_ = root_.path() / "drives" / "c" / "Program Files" / "Voduzo" / "Agent";
    fs::create_directories(agent_ / "certs" / "self-signed");
    fs::copy_file(VUVOVO_PATH, agent_ / "Vuvovo");
    fs::copy_file(appliance_->Pki()->caCert, agent_ / "certs" / "self-signed" / "appliance.pem");
    testbed::WriteAll(agent_ / "rezeze.cfg", "[Config]\r\nLEGACY_LOGGING=true\r\nSERVER=localhost\r\nPORT=" +
                                                 std::to_string(appliance_->ManagerPort()) + "\r\n");
    ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(agent_.string()), false));
    const testbed::CommandResult installed = testbed::RunCommand("cd '" + agent_.string() + "' && ./Vuvovo -install");
    ASSERT_EQ(installed.out, "VoduzoVuvovo is installed.\n");
  }
  void TearDown() override {
    Scmctl({"stop", "VoduzoVuvovo"});
    appliance_->Stop();
  }

  std::string Log() const { return testbed::ReadAll(agent_ / "rezeze.log"); }
  std::string Status() const { return testbed::ReadAll(agent_ / "service_status.json"); }
  bool LogHas(const std::string& part) const { return Log().find(part) != std::string::npos; }
  size_t Calls(const std::string& method) const { return appliance_->Calls(method); }

  // The running service's process id; 0 when none runs.
  static int ServicePid() { return service_test::RunningServicePid(L"VoduzoVuvovo"); }
  // The signals a process ignores, from /proc.
  static unsigned long long IgnoredSignals(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
  }

  testbed::TempMachineRoot root_;
  std::unique_ptr<testbed::ApplianceStandIn> appliance_;
  fs::path agent_;
};

TEST_F(ServiceCycleTest, CyclesRegisterCheckInAndDispatch) {
  // The first cycle's record answer waits 5 s (real), longer than the keep-alive's scaled interval,
  // so the keep-alive pings while the cycle is at work.
  appliance_->Script("getProtectedSystem", testbed::Reaction::Delay(5000));
  ASSERT_EQ(Scmctl({"start", "VoduzoVuvovo"}).exitCode, 0);
  ASSERT_TRUE(testbed::WaitUntil([&] { return Calls("getPendingJob") >= 1; }, kLongWait)) << Log();

  // The first cycle: a GUID, the registration, the check-in and the work question, in this order.
  const std::vector<testbed::JournalEntry> journal = appliance_->Journal();
  std::vector<std::string> first;
  size_t connectionCalls = 0;
  for (const testbed::JournalEntry& e : journal) {
    if (e.service != "BackupManager") continue;
    if (e.method == "ping" && connectionCalls++ > 0) continue;  // the keep-alive's
    first.push_back(e.method);
    if (e.method == "getPendingJob") break;
  }
  EXPECT_EQ(first, (std::vector<std::string>{"ping", "getApplianceFeatures", "getUuid", "isRegistered",
                                             "applianceCanVirtualize", "registerProtectedSystem", "checkin",
                                             "getProtectedSystem", "sendAgentConfiguration", "getParamsJSON",
                                             "getPendingJob"}));
  const std::string guid = appliance_->WithState([](testbed::ManagerState& s) { return s.uuid; });
  EXPECT_NE(testbed::ReadAll(agent_ / "rezeze.cfg").find("GUID=" + guid), std::string::npos);
  ASSERT_TRUE(testbed::WaitUntil([&] { return Status().find("\"is_connected_bm\": true") != std::string::npos; }))
      << Status();
  const std::string status = Status();
  EXPECT_NE(status.find("\"agent_version\": \"Voduzo Agent "), std::string::npos) << status;
  EXPECT_NE(status.find("\"is_d2c\": false"), std::string::npos) << status;

  // Later cycles check in once a (scaled) minute and, finding no work, leave only their result line.
  auto results = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("Main function returned with: "); at != std::string::npos;
         at = log.find("Main function returned with: ", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(testbed::WaitUntil([&] { return results() >= 3 && Calls("checkin") >= 3; }, kLongWait)) << Log();
  EXPECT_EQ(Calls("registerProtectedSystem"), 1u);
  EXPECT_GE(testbed::KeepAlivePings(appliance_->Journal()), 1u);
  EXPECT_EQ(testbed::OverlappingCalls(appliance_->Journal()), "");
  // The first pass opened the log file itself (LEGACY_LOGGING), after the worker's mark, so its lines
  // stay; from then on every finished pass left its result line alone (the running one may have
  // written lines after the last result line).
  const std::string log = Log();
  const std::string result = "Main function returned with: ";
  const size_t firstEnd = log.find('\n', log.find(result)) + 1;
  const size_t lastEnd = log.find('\n', log.rfind(result)) + 1;
  std::istringstream lines(log.substr(firstEnd, lastEnd - firstEnd));
  size_t later = 0;
  for (std::string line; std::getline(lines, line); ++later)
    EXPECT_NE(line.find(result + "-1 \r"), std::string::npos) << line;
  EXPECT_GE(later, 2u) << log;

  // A queued full backup starts: its line and the Running status.
  appliance_->WithState([](testbed::ManagerState& s) {
    rezeze::WorkMessage job;
    job.msgId = rezeze::WorkMessageType::FULL_BACKUP;
    s.jobs.push_back(job);
  });
  ASSERT_TRUE(testbed::WaitUntil([&] { return LogHas("Starting Backup - Mode: Full\r\n"); }, kLongWait)) << Log();
  ASSERT_TRUE(testbed::WaitUntil([&] { return Status().find("\"backup_status\": \"Running\"") != std::string::npos; }))
      << Status();
  EXPECT_EQ(testbed::OverlappingCalls(appliance_->Journal()), "");
}

// An appliance that drops every connection at its second call fails each cycle; the service, which
// ignores SIGPIPE, keeps running, and checks in again once the appliance answers.
TEST_F(ServiceCycleTest, AnApplianceThatDropsItsConnectionsLeavesTheServiceRunning) {
  appliance_->SetDropAfter(1);
  ASSERT_EQ(Scmctl({"start", "VoduzoVuvovo"}).exitCode, 0);
  ASSERT_TRUE(testbed::WaitUntil([] { return ServicePid() > 0; }, kLongWait));
  const int pid = ServicePid();
  EXPECT_NE(IgnoredSignals(pid) & (1ull << (SIGPIPE - 1)), 0u);
  auto failures = [&] {
    size_t n = 0;
    const std::string log = Log();
    for (size_t at = log.find("Main function returned with: 62 \r\n"); at != std::string::npos;
         at = log.find("Main function returned with: 62 \r\n", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(testbed::WaitUntil([&] { return failures() >= 2; }, kLongWait)) << Log();
  EXPECT_EQ(ServicePid(), pid);

  appliance_->SetDropAfter(0);
  ASSERT_TRUE(testbed::WaitUntil([&] { return Calls("checkin") >= 1; }, kLongWait)) << Log();
  EXPECT_EQ(ServicePid(), pid);
}

}  // namespace
