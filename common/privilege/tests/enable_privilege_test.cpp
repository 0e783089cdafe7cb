/*
 * Runs EnablePrivilege through a table of scripted outcomes and checks the return code, the
 * resulting state of the privilege and the text added to the log. One temporary root and one log
 * file serve the whole table, so each case resets the scripted state first and looks just at what
 * was appended after it began.
 */
#include "common/privilege/enable_privilege.h"

#include <gtest/gtest.h>

#include "common/logging/log_manager.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"
#include "winsim/privileges/privileges.h"

namespace priv = winsim::privileges;

namespace {

TEST(EnablePrivilegeTest, ResultsAndWarningsPerScriptedStep) {
  testbed::TempMachineRoot root;
  // Set before file logging is enabled, because the test looks for the log file under this root.
  winsim::SetExecutableFolderForTesting(root.path().string());
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();

  struct Case {
    const char* what;
    std::function<void()> script;
    std::wstring name;
    std::uint32_t result;
    const char* warning;  // null: none
    bool enabled;
  } cases[] = {
      {"enabled", [] {}, L"SeDebugPrivilege", 0, nullptr, true},
      {"firmware variables", [] {}, L"SeSystemEnvironmentPrivilege", 0, nullptr, true},
      {"not held counts as success", [] { priv::ScriptNotHeld(L"SeBackupPrivilege"); }, L"SeBackupPrivilege", 0,
       nullptr, false},
      {"token", [] { priv::ScriptFailure(priv::Step::kOpenToken, 5); }, L"SeDebugPrivilege", 1627,
       "Failed OpenProcessToken\n", false},
      {"lookup", [] { priv::ScriptFailure(priv::Step::kLookup, 1313); }, L"SeDebugPrivilege", 1627,
       "Failed LookupPrivilegeValue\n", false},
      {"unknown name", [] {}, L"SeNoSuchPrivilege", 1627, "Failed LookupPrivilegeValue\n", false},
      {"adjust", [] { priv::ScriptFailure(priv::Step::kAdjust, 5); }, L"SeBackupPrivilege", 1627,
       "Failed AdjustTokenPrivileges\n", false},
  };
  const auto logFile = root.path() / "rezeze.log";
  for (const Case& c : cases) {
    // Clears enabled privileges as well as scripted failures: the first case turns
    // SeDebugPrivilege on, and the "token" case expects it to be off.
    priv::ResetScript();
    c.script();
    const auto before = std::filesystem::exists(logFile) ? std::filesystem::file_size(logFile) : 0;
    EXPECT_EQ(EnablePrivilege(c.name), c.result) << c.what;
    EXPECT_EQ(priv::IsEnabled(c.name), c.enabled) << c.what;
    // The earlier size is the offset where this case's text starts, so a warning from a previous
    // case cannot satisfy the check.
    std::string added = testbed::ReadAll(logFile).substr(before);
    if (c.warning) {
      EXPECT_NE(added.find(std::string("    WARN: ") + c.warning), std::string::npos) << c.what << ": " << added;
    } else {
      EXPECT_EQ(added, "") << c.what;
    }
  }
}

}  // namespace
