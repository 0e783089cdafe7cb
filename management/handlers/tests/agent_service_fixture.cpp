/*
 * Installs a fake service program under the agent's name in a simulated service manager and lets
 * tests drive it, wait on its state and read back what it reported and received. InstallAgent must
 * run first, since the state calls use the handle it opens. TearDown kills the process it may have
 * left running.
 */
#include "agent_service_fixture.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "common/service/service_names.h"
#include "testbed/files/whole_file.h"
#include "winsim/paths/machine_root.h"
#include "winsim/text/utf.h"

namespace handler_test {

namespace scm = winsim::scm;
using namespace std::chrono_literals;

// One pass that moves to the next wanted state at each match. Reports 2, 4, 3, 1 contain 3, 1 but
// not 1, 3; a state wanted twice needs two reports, and an empty list is true.
bool ReportedInOrder(const std::vector<scm::StatusReport>& reports, const std::vector<std::uint32_t>& states) {
  std::size_t next = 0;
  for (const scm::StatusReport& report : reports)
    if (next < states.size() && report.status.currentState == states[next]) ++next;
  return next == states.size();
}

void AgentServiceFixture::TearDown() {
  if (!installed_) return;
  // The kill needs a positive id: 0 would signal the test's own process group. SIGKILL also ends a
  // service that hangs in its stop.
  const int pid = scm::ServiceProcessId(service_);
  if (pid > 0) ::kill(pid, SIGKILL);
}

// A failed ASSERT leaves only this function, not the calling test.
void AgentServiceFixture::InstallAgent(bool start, const std::wstring& options) {
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager_), 0u);
  scm::ServiceConfig config;
  config.name = kAgentServiceName;
  config.displayName = L"Voduzo Agent Service";
  // The quotes keep a program path with blanks in one piece; the options follow as arguments.
  config.binaryPath = L"\"" + winsim::Utf8ToWide(FAKE_SERVICE) + L"\" " + options;
  config.account = L".\\LocalSystem";
  ASSERT_EQ(scm::CreateService(manager_, config, scm::kServiceAllAccess, &service_), 0u);
  installed_ = true;
  if (!start) return;
  ASSERT_EQ(scm::StartService(service_), 0u);
  ASSERT_EQ(WaitForAgent(scm::kRunning), scm::kRunning);
}

std::uint32_t AgentServiceFixture::AgentState() {
  scm::ServiceStatus status;
  // 0 is no service state, so a failed query matches none that a test waits for.
  return scm::QueryServiceStatus(service_, &status) == 0 ? status.currentState : 0;
}

std::uint32_t AgentServiceFixture::WaitForAgent(std::uint32_t state) {
  std::uint32_t now = AgentState();
  // 3000 waits of 10 ms. On timeout the last state seen is returned, so callers must compare it.
  for (int i = 0; i < 3000 && now != state; ++i) {  // service processes start slowly on a loaded machine
    std::this_thread::sleep_for(10ms);
    now = AgentState();
  }
  return now;
}

std::vector<scm::StatusReport> AgentServiceFixture::AgentReports() { return scm::ReadStatusLog(kAgentServiceName); }

std::string AgentServiceFixture::AgentControls() {
  const std::filesystem::path file = winsim::MachineRoot() / "controls.txt";
  return std::filesystem::exists(file) ? testbed::ReadAll(file) : std::string();
}

void AgentServiceFixture::WriteFile(const std::string& name, const std::string& bytes) {
  testbed::WriteAll(Folder() / name, bytes);
}

std::string AgentServiceFixture::ReadFile(const std::string& name) const { return testbed::ReadAll(Folder() / name); }

}  // namespace handler_test
