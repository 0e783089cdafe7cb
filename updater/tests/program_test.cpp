// The Pridd program as a child process: its command line, a whole update in a debug session, and
// its life as a service of the manager stand-in against loopback servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_package.h"
#include "common/registry/registry_access.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "update_machine.h"
#include "winsim/installer/installer.h"
#include "winsim/scm/scm.h"

namespace scm = winsim::scm;
using update_test::InOrder;
using update_test::kInstalled;
using update_test::PathServer;
using update_test::UpdateMachine;

namespace {

// Compared with the whole output, so a change to the usage lines in UpdaterProgramMain has to be
// made here too.
const char kUsage[] =
    "Parameters:\n -install         to install the service.\n -remove          to remove the service.\n"
    " -debug[=sleepMS] to start in a debugging session.\n";

// Runs the built program from a folder of its own, so the updater.log that a case looks for beside
// the executable belongs to that case.
class PriddProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = programRoot_.path() / "updater-program";
    std::filesystem::create_directories(folder_);
    std::error_code ec;
    // A hard link avoids copying the binary but cannot cross file systems; the copy covers that
    // case.
    std::filesystem::create_hard_link(PRIDD_PATH, folder_ / "Pridd", ec);
    if (ec) std::filesystem::copy_file(PRIDD_PATH, folder_ / "Pridd");
  }

  // Blocks until the child has ended. `input` is its standard input, which an interactive session
  // needs for its Enter key.
  testbed::CommandResult Run(const std::string& option, const std::string& input = {}) {
    return testbed::RunProgram({(folder_ / "Pridd").string(), option}, input);
  }

  // Opened with all access, because the cases read the configuration and also start and stop the
  // service.
  bool OpenPridd(scm::Service* service) {
    scm::Manager manager;
    return scm::OpenSCManager(scm::kManagerConnect, &manager) == 0 &&
           scm::OpenService(manager, L"VoduzoPridd", scm::kServiceAllAccess, service) == 0;
  }

  testbed::TempMachineRoot programRoot_;  // holds the program's folder across the cases' own roots
  std::filesystem::path folder_;
};

TEST_F(PriddProgramTest, CommandLineTable) {
  // The option is accepted with a dash or a slash and in either letter case.
  for (const char* option : {"-install", "-INSTALL", "/install"}) {
    // A fresh machine for each spelling; on a shared one the second install would fail because the
    // service exists.
    testbed::TempMachineRoot root;
    const testbed::CommandResult r = Run(option);
    EXPECT_EQ(r.out, "VoduzoPridd is installed.\n") << option;
    EXPECT_EQ(r.exitCode, 0);
    scm::Service service;
    ASSERT_TRUE(OpenPridd(&service)) << option;
    scm::ServiceConfig config;
    ASSERT_EQ(scm::QueryConfig(service, &config), 0u);
    EXPECT_EQ(config.displayName, L"Voduzo Agent Updater Service");
    EXPECT_EQ(config.description, L"Keeps the Voduzo agent service current");
    EXPECT_EQ(config.startType, scm::kAutoStart);
    EXPECT_EQ(config.account, L".\\LocalSystem");
    ASSERT_EQ(config.failureActions.actions.size(), 1u);
    EXPECT_EQ(config.failureActions.actions[0].type, scm::kActionRestart);
    // 300000 ms, so the manager restarts a failed service after five minutes.
    EXPECT_EQ(config.failureActions.actions[0].delayMs, 300000u);
  }
  // An unknown word, a bare dash and an option with an extra letter all print the usage;
  // "/installx" shows that a matching beginning is not enough. Asking for usage this way is no
  // failure, hence exit code 0.
  for (const char* option : {"-foo", "-", "/installx"}) {
    testbed::TempMachineRoot root;
    const testbed::CommandResult r = Run(option);
    EXPECT_EQ(r.out, kUsage) << option;
    EXPECT_EQ(r.exitCode, 0);
  }
  // A failed install or remove says why and is not reported as success.
  testbed::TempMachineRoot root;
  const testbed::CommandResult missing = Run("-remove");
  // 0x424 is 1060, the Windows code for a service that does not exist.
  EXPECT_EQ(missing.out, "OpenService failed w/err 0x00000424\n");
  EXPECT_EQ(missing.exitCode, 1);
  // From here on both installs share one machine, so the second meets the service the first
  // created.
  ASSERT_EQ(Run("-install").exitCode, 0);
  const testbed::CommandResult twice = Run("-install");
  // 0x431 is 1073, the Windows code for a service that already exists.
  EXPECT_EQ(twice.out, "CreateService failed w/err 0x00000431\n");
  EXPECT_EQ(twice.exitCode, 1);
}

TEST_F(PriddProgramTest, ConsoleSessionsWithoutAgentPath) {
  // Nothing has switched the file log on: every line goes to the console, none to a file.
  const testbed::CommandResult debug = Run("-debug=200");
  EXPECT_EQ(debug.exitCode, 0);
  // The order shows the session's path: the worker starts, gives up for lack of AGENT_PATH, and
  // the stop still succeeds because the worker had ended.
  EXPECT_TRUE(InOrder(debug.out, {"Service running in debug session.\n",
                                  "Voduzo Agent Updater Service has started \r\nBuild date: ",
                                  "AGENT_PATH was not found in registry \r\n",
                                  "Voduzo Agent Updater service is stopping \r\n",
                                  "Voduzo Agent Updater has stopped \r\n", "Service debug session completed.\n"}))
      << debug.out;
  // The first and the last occurrence are the same place, so the worker tried once and did not
  // repeat the error in a loop.
  EXPECT_EQ(debug.out.find("AGENT_PATH was not found"), debug.out.rfind("AGENT_PATH was not found"));
  EXPECT_TRUE(debug.out.ends_with("Service debug session completed.\n")) << debug.out;

  // The newline answers the getchar after "Press Enter to exit."; the mixed-case option is
  // accepted as well.
  const testbed::CommandResult interactive = Run("-Interactive", "\n");
  EXPECT_EQ(interactive.exitCode, 0);
  EXPECT_TRUE(InOrder(interactive.out, {"Voduzo Agent Updater Service has started \r\n", "Press Enter to exit.\n",
                                        "Voduzo Agent Updater has stopped \r\n"}))
      << interactive.out;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "updater.log"));
}

TEST_F(PriddProgramTest, DebugSessionInstallsTheNewerBuildAndExitsZero) {
  UpdateMachine machine(programRoot_.path());
  // Two sources: the appliance offers a build one above the installed one, the site only the
  // installed one, so the appliance has to win.
  PathServer appliance, site;
  appliance.SetFile("/agent/agentUpdateInfov3.txt", std::to_string(kInstalled + 1) + "\r\n");
  appliance.SetFile("/agent/agentInstaller.msi", machine.Package("good", kInstalled + 1, &machine.publisher));
  site.SetFile("/agentUpdateInfov3.txt", std::to_string(kInstalled));
  machine.WriteConfig("LEGACY_LOGGING=true\r\nSERVER=" + appliance.Address() + "\r\nUPDATE_URL=" +
                      site.server().Url("", "127.0.0.1") + "\r\n");

  const testbed::CommandResult r = Run("-debug=0");  // ends only through the update

  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The version file is asked for before the package, and each only once.
  EXPECT_EQ(appliance.Targets(),
            (std::vector<std::string>{"/agent/agentUpdateInfov3.txt", "/agent/agentInstaller.msi"}));
  // The losing source is asked for its version and not for a package.
  EXPECT_EQ(site.Targets(), std::vector<std::string>{"/agentUpdateInfov3.txt"});
  const std::vector<winsim::installer::InstallerRun> runs = winsim::installer::ReadInstallerRuns();
  // Fatal, because the lines below index runs[0].
  ASSERT_EQ(runs.size(), 1u);
  // The log name is relative, so the installer writes it to the current folder. The worker has
  // made that the updater's folder, where last_update.log is looked for below.
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"/i", "C:\\Voduzo\\Updater\\agentInstaller.msi", "/qn",
                                                         "/norestart", "/lv", "last_update.log"}));
  EXPECT_EQ(runs[0].exitCode, 0u);
  EXPECT_EQ(ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION"), std::to_wstring(kInstalled + 1));
  // Lists the package with an independent tool: it holds just the one payload file, whose content
  // is then compared in the agent's folder.
  const testbed::CommandResult listed =
      testbed::RunProgram({"msiextract", "-l", (machine.updaterDir / "agentInstaller.msi").string()});
  ASSERT_EQ(listed.out, std::string(testbed::kPackagePayloadName) + "\n");
  EXPECT_EQ(testbed::ReadAll(machine.agentDir / testbed::kPackagePayloadName), "agent build\n");
  EXPECT_TRUE(std::filesystem::exists(machine.updaterDir / "last_update.log"));
  EXPECT_TRUE(InOrder(r.out, {"Needs update. Newest version: " + std::to_string(kInstalled + 1) + " from 127.0.0.1:",
                              "Installer output:  \r\n", "Installer exited with code 0 \r\n"}))
      << r.out;
  EXPECT_EQ(r.out.find("Service debug session completed."), std::string::npos);  // the process ended first
}

TEST_F(PriddProgramTest, ServiceUpdatesFromThePublishersPackageOnlyThroughTheManager) {
  UpdateMachine machine(programRoot_.path());
  PathServer appliance;
  appliance.SetFile("/agent/agentUpdateInfov3.txt", std::to_string(kInstalled + 1));
  // LEGACY_LOGGING with the value false switches the log file on all the same.
  machine.WriteConfig("LEGACY_LOGGING=false\r\nSERVER=" + appliance.Address() + "\r\n");
  ASSERT_EQ(Run("-install").out, "VoduzoPridd is installed.\n");
  scm::Service service;
  ASSERT_TRUE(OpenPridd(&service));
  // Polls in real time, since the service is another process: 3000 rounds of 20 ms, about 60
  // seconds at most, with the condition evaluated once more for the result.
  const auto waitFor = [&](const auto& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  // Reads the file anew on each call, so a waiting condition sees lines the service has just
  // written.
  const auto log = [&] { return testbed::ReadAll(folder_ / "updater.log"); };

  // A package of the trusted CA signed with another certificate is refused; the service runs on.
  appliance.SetFile("/agent/agentInstaller.msi", machine.Package("rival", kInstalled + 1, &machine.sameCaRival));
  ASSERT_EQ(scm::StartService(service), 0u);
  ASSERT_TRUE(waitFor([&] { return log().find("Invalid upgrade package received from server!!") != std::string::npos; }))
      << log();
  // The refusal must leave the service running and the recorded version as it was.
  scm::ServiceStatus status;
  ASSERT_EQ(scm::QueryServiceStatus(service, &status), 0u);
  EXPECT_EQ(status.currentState, scm::kRunning);
  EXPECT_EQ(ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION"), std::to_wstring(kInstalled));
  ASSERT_EQ(scm::ControlService(service, scm::kControlStop, &status), 0u);
  EXPECT_EQ(status.currentState, scm::kStopped);
  // The stopped state is reported before the process is gone. Waiting for process id 0 keeps the
  // next start from meeting the old process.
  EXPECT_TRUE(waitFor([&] { return scm::ServiceProcessId(service) == 0; }));

  // The publisher's own package is installed, and the process ends without a stopped report.
  appliance.SetFile("/agent/agentInstaller.msi", machine.Package("good", kInstalled + 1, &machine.publisher));
  ASSERT_EQ(scm::StartService(service), 0u);
  // No stop is sent this time: the process ends by itself once the installer has run.
  ASSERT_TRUE(waitFor([&] { return scm::ServiceProcessId(service) == 0; })) << log();
  EXPECT_EQ(ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION"), std::to_wstring(kInstalled + 1));
  // One run over both halves of the test, so the refused package never reached the installer.
  EXPECT_EQ(winsim::installer::ReadInstallerRuns().size(), 1u);
  EXPECT_TRUE(InOrder(log(), {"INFO: Installer exited with code 0 \r\n"})) << log();
  EXPECT_EQ(testbed::ReadAll(programRoot_.path() / "scm/output/voduzopridd.log"), "");  // no sanitizer report
}

}  // namespace
