/*
 * Tests the tray's path helpers and its service query against a simulated Windows. The path tests
 * set the executable folder or replace the user profile and compare the resulting host paths. The
 * service test creates the agent's service, runs it on a dispatcher thread of this process and
 * reports one state after another, expecting true for the running state alone.
 */
#include "tray/src/tray_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/module/module.h"
#include "winsim/profile/profile.h"
#include "winsim/scm/scm.h"

namespace {

namespace scm = winsim::scm;

TEST(TrayHelpersTest, ExeDirEndsWithTheSeparator) {
  winsim::SetExecutableFolderForTesting("/opt/voduzo agent");
  // Paths compare by element, and a trailing separator counts as an empty last one, so this fails
  // if the separator is missing.
  EXPECT_EQ(GetExeDir(), std::filesystem::path("/opt/voduzo agent/"));
  EXPECT_EQ(GetExeDir() / "rezeze.cfg", std::filesystem::path("/opt/voduzo agent/rezeze.cfg"));
}

TEST(TrayHelpersTest, LogFolderIsTheRoamingFolderBelowTheMachineRoot) {
  testbed::TempMachineRoot root;
  EXPECT_EQ(GetLogFolder(), root.path() / "drives" / "c" / "Users" / "Default" / "AppData" / "Roaming" /
                                "razira-dezudov" / "");
  // The drive letter becomes a lower-case folder below drives: D:\Profiles maps to
  // drives/d/Profiles.
  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"appdata": "D:\\Profiles\\ana\\Roaming"}})"), 0u);
  EXPECT_EQ(GetLogFolder(), root.path() / "drives" / "d" / "Profiles" / "ana" / "Roaming" / "razira-dezudov" / "");
  // With no roaming folder in the profile the result is an empty path, not a relative one.
  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"appdata": null}})"), 0u);
  EXPECT_EQ(GetLogFolder(), std::filesystem::path());
  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"appdata": "\\\\.\\device"}})"), 0u);
  EXPECT_EQ(GetLogFolder(), std::filesystem::path());  // no host folder for a device path
}

// A service run by a dispatcher thread of this process whose states the test reports itself.
scm::StatusHandle g_handle = 0;
// Set after the handle is stored, so a thread that sees true can use the handle.
std::atomic<bool> g_registered{false};

void Handler(std::uint32_t) {}

// Returns right after registering; the service lives on until the test reports it stopped.
void ServiceMain(std::uint32_t, wchar_t** argv) {
  if (scm::RegisterServiceCtrlHandler(argv[0], Handler, &g_handle) == 0) g_registered = true;
}

// A failed assertion leaves only this helper, and the calling test goes on.
void Report(std::uint32_t state) {
  scm::ServiceStatus status;
  status.currentState = state;
  ASSERT_EQ(scm::SetServiceStatus(g_handle, status), 0u);
}

TEST(TrayHelpersTest, OnlyARunningServiceCountsAsRunning) {
  testbed::TempMachineRoot root;
  EXPECT_FALSE(IsServiceRunning(kAgentServiceName));  // no such service

  scm::Manager manager;
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerAllAccess, &manager), 0u);
  scm::ServiceConfig config;
  config.name = kAgentServiceName;
  config.binaryPath = L"\"/in/process\"";
  scm::Service service;
  ASSERT_EQ(scm::CreateService(manager, config, scm::kServiceAllAccess, &service), 0u);
  EXPECT_FALSE(IsServiceRunning(kAgentServiceName));  // stopped

  std::string endpoint;
  ASSERT_EQ(scm::PrepareInProcessStart(service, &endpoint), 0u);
  const scm::ServiceTableEntry table[] = {{kAgentServiceName, ServiceMain}, {nullptr, nullptr}};
  std::thread dispatcher([&] { scm::RunDispatcher(table, endpoint); });
  // Waits at most 3000 times 10 ms, about 30 seconds, for the service to register.
  for (int i = 0; i < 3000 && !g_registered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(g_registered);

  // Running appears twice, to show that the answer turns true again after a pause.
  const std::pair<std::uint32_t, bool> states[] = {
      {scm::kStartPending, false}, {scm::kRunning, true},      {scm::kPausePending, false},
      {scm::kPaused, false},       {scm::kContinuePending, false}, {scm::kRunning, true},
      {scm::kStopPending, false}};
  for (const auto& [state, running] : states) {
    Report(state);
    EXPECT_EQ(IsServiceRunning(kAgentServiceName), running) << scm::StateName(state);
  }
  EXPECT_FALSE(IsServiceRunning(L"VoduzoWexmoor"));
  // The dispatcher returns once its service has stopped, so this must come before the join.
  Report(scm::kStopped);
  dispatcher.join();
  EXPECT_FALSE(IsServiceRunning(kAgentServiceName));
}

}  // namespace
