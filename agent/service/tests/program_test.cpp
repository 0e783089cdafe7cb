// The Vuvovo program as a child process: its command line, and its life as a service of the
// manager stand-in. Each test installs a copy of the program into a folder of its machine root.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/registry/registry_access.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "winsim/registry/registry.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

namespace scm = winsim::scm;
namespace reg = winsim::registry;

namespace {

const char kUsage[] = "Parameters:\n -install  to install the service.\n -remove   to remove the service.\n";
// 0x427 is Windows error 1063: the process tried to run as a service but no service manager had
// started it.
const char kNoController[] = "Service failed to run w/err 0x00000427\n";

// Puts the program in a folder of its own for each test, so the rezeze.cfg, rezeze.log and
// service_status.json that the tests write or look for there belong to that test alone.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = programRoot_.path() / "agent";
    std::filesystem::create_directories(folder_);
    std::error_code ec;
    // A hard link saves copying the binary. The error_code overload keeps a failure, such as a
    // folder on another file system, from throwing, and the copy then takes its place.
    std::filesystem::create_hard_link(VUVOVO_PATH, folder_ / "Vuvovo", ec);
    if (ec) std::filesystem::copy_file(VUVOVO_PATH, folder_ / "Vuvovo");
  }

  // Runs the program in its folder; returns its standard output.
  std::string Run(const std::string& args, const char* input = nullptr, int* exitCode = nullptr) {
    std::string cmd = "cd '" + folder_.string() + "' && ";
    // input becomes printf's format, so the two characters \n reach the program as a line end; it
    // must hold no single quote and no stray percent sign. The exit code stays the program's, as a
    // shell reports the last command of a pipeline.
    if (input) cmd += std::string("printf '") + input + "' | ";
    cmd += "./Vuvovo " + args;
    testbed::CommandResult r = testbed::RunCommand(cmd);
    if (exitCode) *exitCode = r.exitCode;
    return r.out;
  }

  // Asks the service manager itself instead of trusting the program's output. The service counts
  // as installed when it can be opened, which a result of 0 tells.
  bool Installed() {
    scm::Manager m;
    scm::Service s;
    scm::OpenSCManager(scm::kManagerConnect, &m);
    return scm::OpenService(m, L"VoduzoVuvovo", scm::kServiceQueryStatus, &s) == 0;
  }

  std::string ReadLog() { return testbed::ReadAll(folder_ / "rezeze.log"); }

  testbed::TempMachineRoot programRoot_;  // holds the program's folder across the cases' own roots
  std::filesystem::path folder_;
};

TEST_F(ProgramTest, CommandLineTable) {
  // The rows show that an option takes - or / in front and ignores case, that a word without
  // either is no option, and that the whole word must match: "/interactivex" gets the usage text.
  struct Case {
    const char* args;
    std::string out;
    bool installed;
  } cases[] = {
      {"-INSTALL", "VoduzoVuvovo is installed.\n", true},
      {"/install", "VoduzoVuvovo is installed.\n", true},
      {"install", kNoController, false},  // no option: the service, which no manager started
      {"", kNoController, false},
      {"-", kUsage, false},
      {"-x", kUsage, false},
      {"/interactivex", kUsage, false},
  };
  for (const Case& c : cases) {
    // On a shared machine "/install" would find the service that "-INSTALL" had made and fail with
    // 0x431.
    testbed::TempMachineRoot root;  // a fresh machine for each case
    int code = -1;
    EXPECT_EQ(Run(c.args, nullptr, &code), c.out) << c.args;
    // Holds for each row, the usage text and the missing service manager included.
    EXPECT_EQ(code, 0) << c.args;
    EXPECT_EQ(Installed(), c.installed) << c.args;
  }
}

TEST_F(ProgramTest, RemoveDeletesTheVersionEvenWhenRemovalFails) {
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_VERSION", L"1", true));
  // Nothing is installed yet, so the removal fails with 0x424, Windows error 1060 for a service
  // that does not exist. The version value must be gone all the same.
  EXPECT_EQ(Run("-remove"), "OpenService failed w/err 0x00000424\n");
  EXPECT_EQ(ReadRegistryString(kAgentRegistryKey, L"AGENT_VERSION"), L"");

  EXPECT_EQ(Run("-install"), "VoduzoVuvovo is installed.\n");
  EXPECT_EQ(Run("-REMOVE"), "VoduzoVuvovo is removed.\n");
  EXPECT_FALSE(Installed());
}

// An install or remove that fails says why and exits 1; one that is done exits 0.
TEST_F(ProgramTest, AFailedInstallOrRemoveExitsWithOne) {
  // A plain file in the place of the machine root makes the calls to the service manager fail for
  // a reason other than a missing or duplicate service.
  const std::filesystem::path notAFolder = programRoot_.path() / "root-file";
  testbed::WriteAll(notAFolder, "a file, not a machine root\n");
  // Unlike the command line table, these rows run on one machine and build on each other: the
  // second install fails with 0x431 because the first succeeded, and the remove after it finds
  // that service. Their order matters.
  struct Case {
    const char* args;
    bool rootIsAFile;
    // Only the start is compared because the rows with a file as root do not fix the error code.
    std::string out;  // the output starts so
    int exitCode;
  } cases[] = {
      {"-remove", false, "OpenService failed w/err 0x00000424\n", 1},
      {"-install", false, "VoduzoVuvovo is installed.\n", 0},
      {"-install", false, "CreateService failed w/err 0x00000431\n", 1},
      {"-remove", false, "VoduzoVuvovo is removed.\n", 0},
      {"-install", true, "CreateService failed w/err ", 1},
      {"-remove", true, "OpenService failed w/err ", 1},
  };
  for (const Case& c : cases) {
    // Set in front of the command, the variable applies to that one run and leaves the test's own
    // environment as it is.
    const std::string root = c.rootIsAFile ? "WINSIM_ROOT='" + notAFolder.string() + "' " : "";
    const testbed::CommandResult r = testbed::RunCommand("cd '" + folder_.string() + "' && " + root + "./Vuvovo " + c.args);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args << (c.rootIsAFile ? " (root is a file)" : "");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << (c.rootIsAFile ? " (root is a file)" : "");
  }
}

TEST_F(ProgramTest, InteractiveRunsUntilEnter) {
  // The log file is switched on here so that its absence at the end is due to console mode and not
  // to the setting.
  std::ofstream(folder_ / "rezeze.cfg") << "LEGACY_LOGGING=true\n";
  int code = -1;
  const std::string out = Run("-Interactive", "\\n", &code);
  EXPECT_EQ(code, 0);
  const size_t press = out.find("Press Enter to exit.\n");
  ASSERT_NE(press, std::string::npos) << out;
  // Searches backwards from the prompt; a result of 0 means that the output begins with the start
  // message and that the message does not come again before the prompt.
  EXPECT_EQ(out.rfind("Voduzo Agent Service has started \r\nBuild date: ", press), 0u) << out;
  EXPECT_NE(out.find("Voduzo Agent Service is stopping \r\n", press), std::string::npos) << out;
  const std::string last = "Voduzo Agent Service has stopped \r\n";
  // Guards the subtraction below, which is unsigned and would wrap round for an output shorter
  // than the last line.
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last) << out;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "rezeze.log"));  // console mode writes no file
}

// Returns a value's raw bytes with their terminator, which the version checks need to count. The
// first query passes no buffer and gets only the size; the second fills a string of that size. A
// key or value that cannot be read gives an empty string. The key is opened in the 32-bit registry
// view.
std::string ValueBytes(const wchar_t* key, const wchar_t* name, std::uint32_t* type) {
  reg::Key k;
  if (reg::OpenKey(key, reg::kKeyRead | reg::kKeyWow64_32Key, &k) != 0) return "";
  std::uint32_t size = 0;
  if (reg::QueryValue(k, name, type, nullptr, &size) != 0) return "";
  std::string data(size, '\0');
  reg::QueryValue(k, name, type, data.data(), &size);
  return data;
}

TEST_F(ProgramTest, ServiceLifecycleThroughTheManager) {
  std::ofstream(folder_ / "rezeze.cfg") << "LEGACY_LOGGING=true\n";
  ASSERT_EQ(Run("-install"), "VoduzoVuvovo is installed.\n");
  scm::Manager manager;
  scm::Service service;
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerConnect, &manager), 0u);
  ASSERT_EQ(scm::OpenService(manager, L"VoduzoVuvovo", scm::kServiceAllAccess, &service), 0u);
  scm::ServiceConfig config;
  ASSERT_EQ(scm::QueryConfig(service, &config), 0u);
  EXPECT_EQ(config.displayName, L"Voduzo Agent Service");
  EXPECT_EQ(config.description, L"Performs Voduzo disk backups");
  ASSERT_EQ(scm::StartService(service), 0u);

  // Running once the first cycle has ended (without SERVER, with code 1); the worker is then in its
  // one-minute pause.
  for (int i = 0; i < 3000 && ReadLog().find("Main function returned with: 1 \r\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above sleeps at most 3000 times 10 ms, about 30 seconds, and then goes on; the state
  // is checked either way.
  scm::ServiceStatus st;
  ASSERT_EQ(scm::QueryServiceStatus(service, &st), 0u);
  EXPECT_EQ(st.currentState, scm::kRunning);

  std::uint32_t type = 0;
  const std::string version = ValueBytes(kAgentRegistryKey, L"AGENT_VERSION", &type);
  EXPECT_EQ(type, reg::kRegMultiSz);
  // At least one UTF-16 digit and the NUL, so that taking 2 bytes off the size and reading
  // digits[0] are both valid.
  ASSERT_GE(version.size(), 4u);
  const std::wstring digits = winsim::Utf16LeBytesToWide(version.data(), version.size() - 2);
  EXPECT_EQ(version.substr(version.size() - 2), std::string(2, '\0'));
  // Five digits, for example, take (5 + 1) * 2 = 12 bytes. A multi-string normally ends with a
  // second NUL, but this value has just the one.
  EXPECT_EQ(version.size(), (digits.size() + 1) * 2);  // exactly one NUL
  EXPECT_EQ(digits.find_first_not_of(L"0123456789"), std::wstring::npos);
  EXPECT_NE(digits[0], L'0');
  EXPECT_EQ(ValueBytes(kAgentRegistryKey, L"AGENT_VERSION_STRING", &type),
            winsim::WideToUtf16LeBytes(L"2.44.2034.0") + std::string(2, '\0'));
  EXPECT_EQ(type, reg::kRegMultiSz);
  EXPECT_EQ(ReadRegistryString(kRunRegistryKey, L"Dezudov"),
            L"\"" + winsim::Utf8ToWide(folder_.string()) + L"/Dezudov.exe\"");

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(scm::ControlService(service, scm::kControlStop, &st), 0u);
  // The worker is in its pause when the stop arrives, so a quick return shows that the stop
  // interrupts the pause instead of waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));  // far below the 60 s pause
  EXPECT_EQ(st.currentState, scm::kStopped);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;
  for (const auto& r : scm::ReadStatusLog(L"VoduzoVuvovo")) reports.emplace_back(r.status.currentState, r.status.checkPoint);
  // Pairs of state and checkpoint in the order reported: start pending (2), running (4), stop
  // pending (3), stopped (1). The checkpoint goes on from 1 to 2 across the pending states and is
  // 0 in the settled ones.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}, {4, 0}, {3, 2}, {1, 0}}));

  const std::string log = ReadLog();
  const size_t stopping = log.find("    INFO: Voduzo Agent Service is stopping \r\n");
  const size_t stopped = log.find("    INFO: Voduzo Agent Service has stopped \r\n");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(stopping, stopped) << log;

  // The program ends cleanly: nothing (no sanitizer report) on its output.
  for (int i = 0; i < 500 && scm::ServiceProcessId(service) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read after the wait for the process to go, since a report made at exit would be written last.
  EXPECT_EQ(testbed::ReadAll(programRoot_.path() / "scm/output/voduzovuvovo.log"), "");
}

// LEGACY_LOGGING switches the log file on only for the exact text "true": with "TRUE" the service's
// cycles run (the status file shows their start-up) and no log file is written.
TEST_F(ProgramTest, OnlyTheExactTextTrueSwitchesTheLogFileOn) {
  std::ofstream(folder_ / "rezeze.cfg") << "LEGACY_LOGGING=TRUE\n";
  ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"AGENT_PATH", winsim::Utf8ToWide(folder_.string()), false));
  ASSERT_EQ(Run("-install"), "VoduzoVuvovo is installed.\n");
  scm::Manager manager;
  scm::Service service;
  ASSERT_EQ(scm::OpenSCManager(scm::kManagerConnect, &manager), 0u);
  ASSERT_EQ(scm::OpenService(manager, L"VoduzoVuvovo", scm::kServiceAllAccess, &service), 0u);
  ASSERT_EQ(scm::StartService(service), 0u);
  // The cycle has passed its logging settings once it wrote is_d2c (and ended without SERVER).
  const std::filesystem::path status = folder_ / "service_status.json";
  // Polls for up to about 30 seconds. The file is read anew each time, as the service writes it
  // while the test waits.
  for (int i = 0; i < 3000 && testbed::ReadAll(status).find("\"is_d2c\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Proof that the service did run; without it, a missing log file could simply mean that nothing
  // had started.
  EXPECT_NE(testbed::ReadAll(status).find("\"agent_version\": \"Voduzo Agent "), std::string::npos)
      << testbed::ReadAll(status);
  scm::ServiceStatus st;
  ASSERT_EQ(scm::ControlService(service, scm::kControlStop, &st), 0u);
  // Checked after the stop, so that the messages of the shutdown are covered as well as those of
  // the cycle.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "rezeze.log"));
}

}  // namespace
