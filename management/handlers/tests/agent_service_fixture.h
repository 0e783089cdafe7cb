// Shared set-up of the handler tests that stop and start the agent: a machine root of the test's own
// with the fake service installed under the agent's name, the management log channel in a folder
// that stands as the executable's folder (rezeze.cfg, permid.cfg, lc_config.cfg live there), and
// what the service manager saw. One fixture per test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/scm/scm.h"

namespace handler_test {

// True when `states` occur in `reports` in this order (other reports may lie between).
bool ReportedInOrder(const std::vector<winsim::scm::StatusReport>& reports, const std::vector<std::uint32_t>& states);

class AgentServiceFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Installs the fake service as the agent service with `options`; started and running when `start`.
  void InstallAgent(bool start = true, const std::wstring& options = L"");
  std::uint32_t AgentState();
  // Waits (up to 30 s) for `state`; the state reached.
  std::uint32_t WaitForAgent(std::uint32_t state);
  // The states the agent reported, oldest first, with when each was reported.
  std::vector<winsim::scm::StatusReport> AgentReports();
  // The controls the agent received ("<code> <thread>" lines); empty when none.
  std::string AgentControls();

  std::filesystem::path Folder() const { return log_.folder(); }
  void WriteFile(const std::string& name, const std::string& bytes);
  std::string ReadFile(const std::string& name) const;

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_{kChannelManagement};
  winsim::scm::Manager manager_;
  winsim::scm::Service service_;
  bool installed_ = false;
};

}  // namespace handler_test
