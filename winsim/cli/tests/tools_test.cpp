// The stand-ins' command-line tools (regtool, scmctl, etwctl) as a user runs them: child processes
// on a machine root of the test's own, one row per case: the arguments, the exit code, the first
// line of the stream that answers, and what the machine holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/run_command.h"
#include "testbed/temp_dir/temp_dir.h"
#include "winsim/profile/profile.h"
#include "winsim/registry/registry.h"
#include "winsim/scm/scm.h"

namespace {

namespace fs = std::filesystem;

// The braces belong to the text: the session file that some rows look for is this name followed by
// ".session".
constexpr char kGuid[] = "{A26009A6-B3D0-482A-B896-B09BEDDEA0D1}";

// Without a line break find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// One run of a tool. setUp and check run in the test process, before and after the child process,
// and act on the machine root the tool uses; a row leaves out the ones it does not need, and an
// empty function is skipped.
struct Row {
  const char* name;
  std::vector<std::string> argv;  // the tool first; "@ROOT" stands for the test's machine root
  int exitCode;
  bool onStdout;      // the answering stream: standard output, else standard error
  std::string first;  // its first line starts with this
  std::function<void(const fs::path& root)> setUp = {};
  std::function<void(const fs::path& root)> check = {};
  std::string contains = {};  // and the stream holds this further on
};

// A process that ended: gone, or a zombie that nobody reaped yet.
bool Ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself hold blanks or a ')', so the search goes
  // from the end. The state letter follows the last ')' and one blank: in "12 (a) b) Z 1" that is
  // the Z.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Creating a nested path also creates the keys above it: SOFTWARE\V\A\B gives V the subkeys the
// delete rows need. The value is just content for the key; no row reads it back.
void PutValue(const std::wstring& key) {
  winsim::registry::Key k;
  ASSERT_EQ(winsim::registry::CreateKey(key, winsim::registry::kKeyWrite, &k), 0u);
  ASSERT_EQ(winsim::registry::SetValue(k, L"x", winsim::registry::kRegSz, "y\0\0\0", 4), 0u);
}

// Any failure to open counts as absent, not only a missing key.
bool KeyExists(const std::wstring& key) {
  winsim::registry::Key k;
  return winsim::registry::OpenKey(key, winsim::registry::kKeyRead, &k) == 0;
}

// Registers the service without starting it, which the row that stops a stopped service relies on.
void CreateTestService() {
  winsim::scm::Manager manager;
  ASSERT_EQ(winsim::scm::OpenSCManager(winsim::scm::kManagerAllAccess, &manager), 0u);
  winsim::scm::ServiceConfig config;
  config.name = L"TestService";
  // The macro is a narrow string literal, widened here character by character; the - 1 leaves out
  // its terminating zero. The quotes keep a program path with blanks in one piece.
  config.binaryPath = L"\"" + std::wstring(SCM_TEST_SERVICE, SCM_TEST_SERVICE + sizeof SCM_TEST_SERVICE - 1) + L"\"";
  winsim::scm::Service service;
  ASSERT_EQ(winsim::scm::CreateService(manager, config, winsim::scm::kServiceAllAccess, &service), 0u);
}

// An unclosed brace, so it cannot be parsed as JSON. The dump and set rows compare the hive with
// this text afterwards, to show that a failing command does not replace the damaged file.
const std::string kCorruptHive = "{not json";

TEST(StandInToolsTest, CommandLinesAnswerWithTheirCause) {
  // The ending shared by the rows on a corrupt hive; the words before it tell which step met the
  // damage: the dump, the open or the create.
  const std::string corrupt = "failed w/err 0x000003f7 (1015): The registry is corrupted.";
  // Exit code 2 stands for a command line refused as such, 1 for a command that was understood but
  // failed. The recursive delete reports 2 subkeys because A and B count and V itself does not.
  // The rows that begin with "env" change the environment of the child alone; the last one also
  // points TMPDIR into the test's root, so that the default machine root is created there and not
  // in the shared temporary folder.
  const Row rows[] = {
      {"regtool help", {REGTOOL, "--help"}, 0, true, "usage: regtool "},
      {"scmctl help", {SCMCTL, "-h"}, 0, true, "usage: scmctl "},
      {"etwctl help", {ETWCTL, "--help"}, 0, true, "usage: etwctl "},
      {"regtool unknown command", {REGTOOL, "frobnicate"}, 2, false, "regtool: unknown command: frobnicate"},
      {"scmctl without a command", {SCMCTL}, 2, false, "scmctl: no command given"},
      {"scmctl control code 0", {SCMCTL, "control", "TestService", "0"}, 2, false,
       "scmctl: not a control code from 1 to 255: 0"},
      {"scmctl stop wait -1", {SCMCTL, "stop", "TestService", "--wait", "-1"}, 2, false,
       "scmctl: not a number of seconds"},
      {"regtool dump of a missing key", {REGTOOL, "dump", "SOFTWARE\\Missing"}, 1, false,
       "regtool: dump of key SOFTWARE\\Missing failed w/err 0x00000002 (2): The system cannot find the file "
       "specified."},
      {"regtool dump of a corrupt hive", {REGTOOL, "dump"}, 1, false, "regtool: dump of HKLM64 " + corrupt,
       [](const fs::path& root) { testbed::WriteAll(root / "registry" / "HKLM64.json", kCorruptHive); },
       [](const fs::path& root) { EXPECT_EQ(testbed::ReadAll(root / "registry" / "HKLM64.json"), kCorruptHive); }},
      {"regtool get from a corrupt hive", {REGTOOL, "get", "SOFTWARE", "x"}, 1, false,
       "regtool: open of key SOFTWARE " + corrupt,
       [](const fs::path& root) { testbed::WriteAll(root / "registry" / "HKLM64.json", kCorruptHive); }},
      {"regtool set into a corrupt hive", {REGTOOL, "set", "SOFTWARE", "x", "REG_SZ", "y"}, 1, false,
       "regtool: create of key SOFTWARE " + corrupt,
       [](const fs::path& root) { testbed::WriteAll(root / "registry" / "HKLM64.json", kCorruptHive); },
       [](const fs::path& root) { EXPECT_EQ(testbed::ReadAll(root / "registry" / "HKLM64.json"), kCorruptHive); }},
      {"regtool delete of a key with subkeys", {REGTOOL, "delete", "SOFTWARE\\V"}, 1, false,
       "regtool: key SOFTWARE\\V has subkeys (A, ...): pass --recursive",
       [](const fs::path&) { PutValue(L"SOFTWARE\\V\\A\\B"); },
       [](const fs::path&) { EXPECT_TRUE(KeyExists(L"SOFTWARE\\V\\A\\B")); }},
      {"regtool recursive delete", {REGTOOL, "delete", "SOFTWARE\\V", "--recursive"}, 0, true,
       "deleted HKLM64\\SOFTWARE\\V and its 2 subkeys",
       [](const fs::path&) { PutValue(L"SOFTWARE\\V\\A\\B"); },
       [](const fs::path&) { EXPECT_FALSE(KeyExists(L"SOFTWARE\\V")); }},
      // 1060 would have left the process as exit status 36; any failure is 1 now.
      {"scmctl query of a missing service", {SCMCTL, "query", "Missing"}, 1, false,
       "scmctl: OpenService Missing failed w/err 0x00000424 (1060): The specified service does not exist"},
      {"scmctl stop of a stopped service", {SCMCTL, "stop", "TestService"}, 1, false,
       "scmctl: ControlService failed w/err 0x00000426 (1062): The service has not been started.",
       [](const fs::path&) { CreateTestService(); }},
      {"scmctl start of a program that never connects", {SCMCTL, "start", "TestService", "never-connect"}, 1, false,
       "scmctl: starting TestService; waiting up to 30 s for it to connect to the service manager",
       [](const fs::path&) {
         // The service must be registered before the tool can start it; the word "never-connect"
         // reaches it through the start command.
         CreateTestService();
         // The 30 s of the manager's start wait pass ten times faster on this machine.
         ASSERT_EQ(winsim::profile::Replace(R"({"time_scale": 10})"), winsim::kErrorSuccess);
       },
       [](const fs::path& root) {
         // Asks the service manager directly instead of trusting the tool's output: after the
         // timeout the service must be recorded as stopped, with the timeout as its exit code.
         winsim::scm::Manager manager;
         winsim::scm::Service service;
         winsim::scm::ServiceStatus status;
         ASSERT_EQ(winsim::scm::OpenSCManager(winsim::scm::kManagerAllAccess, &manager), 0u);
         ASSERT_EQ(winsim::scm::OpenService(manager, L"TestService", winsim::scm::kServiceAllAccess, &service), 0u);
         ASSERT_EQ(winsim::scm::QueryServiceStatus(service, &status), 0u);
         EXPECT_EQ(status.currentState, winsim::scm::kStopped);
         EXPECT_EQ(status.win32ExitCode, winsim::kErrorServiceRequestTimeout);
         const std::string pid = testbed::ReadAll(root / "never-connect.pid");
         // Without this check a program that was never launched could pass for one that was ended.
         // It also stops here before std::stoi, which throws on an empty text.
         ASSERT_FALSE(pid.empty()) << "the program did not start";
         EXPECT_TRUE(Ended(std::stoi(pid))) << "process " << pid << " still runs";
       },
       "scmctl: StartService failed w/err 0x0000041d (1053): The service did not respond"},
      {"etwctl level 999", {ETWCTL, "enable", kGuid, "999"}, 2, false, "etwctl: not a level from 0 to 255: 999",
       {}, [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "etw" / (std::string(kGuid) + ".session"))); }},
      {"etwctl level abc", {ETWCTL, "enable", kGuid, "abc"}, 2, false, "etwctl: not a level from 0 to 255: abc"},
      {"etwctl level -1", {ETWCTL, "enable", kGuid, "-1"}, 2, false, "etwctl: not a level from 0 to 255: -1"},
      {"etwctl keyword mask", {ETWCTL, "enable", kGuid, "4", "0xZZ"}, 2, false,
       "etwctl: not a match-any keyword mask: 0xZZ"},
      {"etwctl disable of an unknown session", {ETWCTL, "disable", kGuid}, 1, false,
       std::string("etwctl: no trace session has enabled ") + kGuid, {},
       [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "etw" / (std::string(kGuid) + ".session"))); }},
      {"etwctl enable then disable", {ETWCTL, "disable", kGuid}, 0, true, "",
       [](const fs::path&) {
         // The session is enabled by an earlier run of the tool, so the row also shows that it
         // outlives the process that enabled it.
         const auto r = testbed::RunProgram({ETWCTL, "enable", kGuid, "4", "0x10"});
         ASSERT_EQ(r.exitCode, 0) << r.err;
       }},
      {"machine root that is a file", {"env", "WINSIM_ROOT=@ROOT/file", REGTOOL, "dump"}, 1, false,
       "regtool: the machine root @ROOT/file (WINSIM_ROOT) is not a folder",
       [](const fs::path& root) { testbed::WriteAll(root / "file", "x"); }},
      {"machine root that is a file, scmctl", {"env", "WINSIM_ROOT=@ROOT/file", SCMCTL, "query", "X"}, 1, false,
       "scmctl: the machine root @ROOT/file (WINSIM_ROOT) is not a folder",
       [](const fs::path& root) { testbed::WriteAll(root / "file", "x"); }},
      {"missing machine root", {"env", "WINSIM_ROOT=@ROOT/new", ETWCTL, "show", kGuid}, 0, false,
       "etwctl: created the machine root @ROOT/new (WINSIM_ROOT)", {},
       [](const fs::path& root) { EXPECT_TRUE(fs::is_directory(root / "new")); }},
      {"default machine root", {"env", "-u", "WINSIM_ROOT", "TMPDIR=@ROOT", ETWCTL, "show", kGuid}, 0, false,
       "etwctl: created the machine root @ROOT/winsim-root (the default: WINSIM_ROOT is not set)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew in each pass, so a corrupt hive or a registered service from one row cannot affect
    // the next, and the rows may stand in any order.
    testbed::TempMachineRoot machine;
    const std::string root = machine.path().string();
    // A failed ASSERT inside setUp leaves only that function; the tool still runs and the checks
    // below still report.
    if (row.setUp) row.setUp(machine.path());
    // Replaces every "@ROOT", so "WINSIM_ROOT=@ROOT/file" with the root /tmp/m becomes
    // "WINSIM_ROOT=/tmp/m/file". The search restarts from the beginning each time, so it ends only
    // because the root's own path does not hold "@ROOT".
    auto expand = [&](std::string text) {
      for (size_t at = text.find("@ROOT"); at != std::string::npos; at = text.find("@ROOT"))
        text.replace(at, 5, root);
      return text;
    };
    // The table is written before any root exists, so the arguments can be completed only here.
    std::vector<std::string> argv;
    for (const std::string& a : row.argv) argv.push_back(expand(a));
    const testbed::CommandResult r = testbed::RunProgram(argv);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    const std::string first = FirstLine(row.onStdout ? r.out : r.err);
    // Only as many characters as the row expects are compared: "usage: regtool " checks the first
    // 15 and leaves the rest of the line open. An empty expectation accepts any line. The expected
    // text is expanded too, since messages name the root.
    EXPECT_EQ(first.substr(0, expand(row.first).size()), expand(row.first)) << r.out << r.err;
    // Needed where the first line is only a note: the start command first says that it is waiting,
    // and its failure comes on a later line.
    if (!row.contains.empty()) {
      EXPECT_NE((row.onStdout ? r.out : r.err).find(row.contains), std::string::npos) << r.err;
    }
    // The comparisons above are EXPECTs, so the machine's state is examined even when the output
    // was wrong.
    if (row.check) row.check(machine.path());
  }
}

}  // namespace
