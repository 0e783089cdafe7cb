#include "Zirovad/snapshot_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "Zirovad/run_command.h"
#include "Zirovad/run_log.h"
#include "testbed/files/whole_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/profile/profile.h"

namespace {

namespace fs = std::filesystem;

// Written by hand, CR LF ended; each record shows one rule of the reader.
constexpr char kListing[] =
    "Contents of shadow copy set\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy99\r\n"  // outside a record
    "\r\n"
    "* SNAPSHOT ID = {aaaa0001-0000-4000-8000-000000000001} ...\r\n"
    "   - Shadow copy Set: {5e7a0001-0000-4000-8000-000000000001}\r\n"
    "   - Original count of shadow copies = 2\r\n"
    "   - Original Volume name: \\\\?\\Volume{c0000000-0000-4000-8000-000000000001}\\ [C:\\]\r\n"
    "   - Creation Time: 3/5/2024 2:08:09 PM\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\r\n"
    "   - Originating machine: host.example\r\n"
    "   - Service machine: host.example\r\n"
    "   - Exposed locally as: X:\\\r\n"
    "   - Provider id: {B5946137-7B9F-4925-AF80-51ABD60B20D5}\r\n"
    "   - Attributes:  Persistent  No_Auto_Release Differential\r\n"
    "\r\n"
    "* SNAPSHOT ID = {aaaa0002-0000-4000-8000-000000000002} ...\r\n"  // no Attributes line
    "   - Shadow copy Set: {5e7a0001-0000-4000-8000-000000000001}\r\n"
    "   - Shadow copy device name: "
    "\\\\?\\GLOBALROOT\\Device\\CSV{9e5c2bd1-0000-4000-8000-000000000000}\\ShadowCopy1\r\n"
    "   - Not Exposed\r\n"
    "* SNAPSHOT ID = {aaaa0003-0000-4000-8000-000000000003} ...\r\n"
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9\r\n"
    "   - Not Exposed\r\n"
    "   - Attributes:  Persistent Client_accessible\r\n"
    "* SNAPSHOT ID = {aaaa0004-0000-4000-8000-000000000004} ...\r\n"  // cut by the end of the file
    "   - Shadow copy device name: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12";

// Seconds since 1970 of a local time under TZ, as GNU date reads it.
std::int64_t DateSeconds(const char* tz, const char* local) {
  // An outside program does the conversion, so the expected time does not come from the code under
  // test. The strings go into a shell command unescaped, so they must not contain quotes.
  const std::string command = std::string("TZ=") + tz + " date -d '" + local + "' +%s";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char out[64] = {};
  // If date prints nothing, as on a bad time, there is no line to read and the result is -1, which
  // the caller rejects with its check for a value above 0.
  const bool read = std::fgets(out, sizeof out, pipe) != nullptr;
  ::pclose(pipe);
  return read ? std::strtoll(out, nullptr, 10) : -1;
}

// Working directory, zone and log belong to the whole process, so these tests cannot run side by
// side in one process.
class SnapshotListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", kZone, 1);  // UTC-5 all year
    ::tzset();
    // getcwd returns the buffer it was given on success and null on failure, so comparing pointers
    // is the success check.
    ASSERT_EQ(::getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(::chdir(root_.path().c_str()), 0);  // the tool is found in the working directory
    zirovad::OpenLog((root_.path() / "Zirovad_C_log.txt").string());
  }
  // Runs before root_ is destroyed, so the log is closed and the working directory left before the
  // temporary folder goes away.
  void TearDown() override {
    zirovad::CloseLog();
    ASSERT_EQ(::chdir(previous_), 0);
  }
  // `tool` is raw JSON, pasted in as the value of "snapshot_tool". Version 10.0 with architecture
  // 9 makes "drevik-2008-r2-x64.exe" the expected tool in the tests that use this.
  void Machine(const std::string& tool) {
    ASSERT_EQ(winsim::profile::Replace(R"({"os": {"major": 10, "minor": 0}, "cpu": {"processor_architecture": 9},
                                           "snapshot_tool": )" + tool + "}"),
              0u);
  }
  // Ends in a separator because LoadSnapshotList appends the file name directly.
  std::string Directory() const { return root_.path().string() + "/"; }
  std::string Log() const { return testbed::ReadAll(root_.path() / "Zirovad_C_log.txt"); }

  // POSIX zones count westward, so +5 is five hours behind UTC: 14:08:09 here is 19:08:09 UTC.
  static constexpr char kZone[] = "VZT+5";
  testbed::TempMachineRoot root_;
  char previous_[4096] = {};
};

// The tool is installed and could run, so an empty call list shows that the existing file alone
// prevented it.
TEST_F(SnapshotListTest, ExistingListingIsReadAsItIs) {
  Machine("{}");
  testbed::InstallSnapshotTool(root_.path());
  testbed::WriteAll(root_.path() / "snapshots.txt", kListing);
  std::vector<SnapshotInfo> s;
  ASSERT_TRUE(zirovad::LoadSnapshotList(Directory(), &s));
  EXPECT_TRUE(testbed::SnapshotToolCalls().empty());  // a stale listing is used, the tool not run
  EXPECT_EQ(testbed::ReadAll(root_.path() / "snapshots.txt"), kListing);
  EXPECT_EQ(Log().find("snapshots.txt doesn't exist"), std::string::npos);

  // Four ids give four records. The device line ahead of the first id belongs to none of them, so
  // number 99 appears nowhere.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].snapshotId, "{aaaa0001-0000-4000-8000-000000000001}");
  EXPECT_EQ(s[0].shadowCopySetId, "{5e7a0001-0000-4000-8000-000000000001}");
  EXPECT_EQ(s[0].setSize, 2);
  EXPECT_EQ(s[0].sourceVolumeName, "\\\\?\\Volume{c0000000-0000-4000-8000-000000000001}\\");
  EXPECT_EQ(s[0].sourceVolumeMountPoints, "C:\\");
  EXPECT_EQ(s[0].shadowCopyDeviceName, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7");
  // The number is taken from the end of the device name, "HarddiskVolumeShadowCopy7".
  EXPECT_EQ(s[0].shadowCopyNumber, 7);
  EXPECT_EQ(s[0].originatingMachine, "host.example");
  EXPECT_EQ(s[0].serviceMachine, "host.example");
  EXPECT_EQ(s[0].exposed, 1u);
  EXPECT_EQ(s[0].exposedName, "X:\\");
  // The listing has this id in capitals; the reader stores it in lower case.
  EXPECT_EQ(s[0].providerId, "{b5946137-7b9f-4925-af80-51abd60b20d5}");
  // Persistent is 0x1, No_Auto_Release 0x8 and Differential 0x20000, together 0x20009.
  EXPECT_EQ(s[0].attributes, 0x1u | 0x8u | 0x20000u);  // the empty word between two blanks adds nothing
  const std::int64_t utc = DateSeconds(kZone, "2024-03-05 14:08:09");
  ASSERT_GT(utc, 0);
  // Creation time is in FILETIME units, 100 ns since 1601, which is 11644473600 seconds before
  // 1970. For this record 1709665689 + 11644473600 = 13354139289 seconds, or 133541392890000000
  // units.
  EXPECT_EQ(s[0].creationTime, static_cast<std::uint64_t>(utc + 11644473600LL) * 10000000ull);

  // The record without an Attributes line ends at the next id and keeps its own device.
  EXPECT_EQ(s[1].snapshotId, "{aaaa0002-0000-4000-8000-000000000002}");
  // The device is "CSV{...}\ShadowCopy1", which lacks the HarddiskVolumeShadowCopy form, so its
  // final 1 is not taken as a number.
  EXPECT_EQ(s[1].shadowCopyNumber, -1);
  EXPECT_EQ(s[1].exposed, 0u);
  EXPECT_EQ(s[1].attributes, 0u);
  EXPECT_EQ(s[2].snapshotId, "{aaaa0003-0000-4000-8000-000000000003}");
  EXPECT_EQ(s[2].shadowCopyNumber, 9);
  EXPECT_EQ(s[2].attributes, 0x1u | 0x4u);
  EXPECT_EQ(s[3].snapshotId, "{aaaa0004-0000-4000-8000-000000000004}");
  // The last line has neither a line end nor an Attributes line after it, yet both the record and
  // its number are kept.
  EXPECT_EQ(s[3].shadowCopyNumber, 12);
}

TEST_F(SnapshotListTest, MissingListingIsMadeByTheToolWithBothOutputStreams) {
  // The text passes through two layers of escaping, C++ and then JSON: eight backslashes here
  // become four in the profile and two in the listing. The final \" closes the JSON string that
  // the raw literal opened.
  Machine(std::string(R"({"stderr_line": "note from the tool", "listing": ")") +
          "* SNAPSHOT ID = {aaaa0009-0000-4000-8000-000000000009} ...\\r\\n"
          "   - Shadow copy device name: \\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolumeShadowCopy3\\r\\n"
          "   - Attributes:  Differential\\r\\n\"}");
  testbed::InstallSnapshotTool(root_.path());
  std::vector<SnapshotInfo> s;
  ASSERT_TRUE(zirovad::LoadSnapshotList(Directory(), &s));
  // Exactly one call, with the program name as its first argument and "-q" as its only other one.
  EXPECT_EQ(testbed::SnapshotToolCalls(), (std::vector<std::vector<std::string>>{{"drevik-2008-r2-x64.exe", "-q"}}));
  const std::string file = testbed::ReadAll(root_.path() / "snapshots.txt");
  // The error stream lands in the listing file too. The reader passes over that line, so one
  // record still results.
  EXPECT_NE(file.find("note from the tool\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("HarddiskVolumeShadowCopy3\r\n"), std::string::npos) << file;
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].snapshotId, "{aaaa0009-0000-4000-8000-000000000009}");
  EXPECT_EQ(s[0].shadowCopyNumber, 3);
  EXPECT_EQ(s[0].attributes, 0x20000u);
  const std::string log = Log();
  EXPECT_NE(log.find(": snapshots.txt doesn't exist \r\n"), std::string::npos) << log;
  // The name shows twice: first the program, then the command line, which begins with the program
  // again.
  EXPECT_NE(log.find(": Executing: drevik-2008-r2-x64.exe drevik-2008-r2-x64.exe -q\r\n"), std::string::npos) << log;
}

TEST_F(SnapshotListTest, ToolFailuresFailTheList) {
  // Two ways for the tool to fail: it runs and exits with 3, or it is not in the working directory
  // at all.
  const struct {
    const char* tool;
    bool install;
    const char* line;
  } cases[] = {
      {R"({"exit_codes": {"q": 3}})", true, "Failed to run command to get snapshots \r\n"},
      {"{}", false, "PathFileExists returned false for drevik-2008-r2-x64.exe in CreateChildProcess \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Machine(c.tool);
    if (c.install) testbed::InstallSnapshotTool(root_.path());
    std::vector<SnapshotInfo> s;
    EXPECT_FALSE(zirovad::LoadSnapshotList(Directory(), &s));
    // Both failures return before the parsing step, so nothing may have been appended.
    EXPECT_TRUE(s.empty());
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    // The second case needs the tool gone, and a listing left by the first would be read as it is,
    // without any attempt to run the tool.
    for (const char* name : {"drevik-2008-r2-x64.exe", "snapshots.txt"}) fs::remove(root_.path() / name);
  }
  EXPECT_EQ(zirovad::RunCommand::RunToFile("drevik-2008-r2-x64.exe", "-q", Directory(), "out.txt"), 1u);
  testbed::WriteAll(root_.path() / "plain.exe", "not a program");  // there, but it cannot start
  // Here the result is the error of the failed start, not an exit code. Its value is not fixed by
  // the test, only that it is nonzero and appears in the log as eight hex digits.
  const std::uint32_t result = zirovad::RunCommand::RunToFile("plain.exe", "-q", Directory(), "out.txt");
  EXPECT_NE(result, 0u);
  char line[96];
  std::snprintf(line, sizeof line, "Failed to create and run a child process (CreateChildProcess) (0x%08x) \r\n",
                result);
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  EXPECT_EQ(zirovad::RunCommand::RunToFile("x.exe", "-q", Directory() + "no/such/folder/", "out.txt"), 1u);
}

// The tool reads its standard input before it exits, so the run must give it an end of input or
// this test would hang. The exit code 7 comes back unchanged.
TEST_F(SnapshotListTest, ToolThatReadsItsInputStillEnds) {
  Machine(R"({"read_stdin": true, "listing": "", "exit_codes": {"q": 7}})");
  testbed::InstallSnapshotTool(root_.path());
  EXPECT_EQ(zirovad::RunCommand::RunToFile("drevik-2008-r2-x64.exe", "-q", Directory(), "out.txt"), 7u);
  EXPECT_EQ(testbed::SnapshotToolCalls().size(), 1u);
}

// Covers the edges of the version table: 6.3 is the last accepted minor of 6 and 6.4 falls out,
// while 5.2 has a tool and 5.1 has none. The last case passes the version check and fails on the
// processor alone.
TEST_F(SnapshotListTest, ToolNameFollowsVersionAndArchitecture) {
  const struct {
    int major, minor, architecture;
    const char* name;  // nullptr: none
    const char* line;
  } cases[] = {
      {10, 0, 9, "drevik-2008-r2-x64.exe", nullptr},
      {6, 0, 0, "drevik-2008-x86.exe", nullptr},
      {6, 3, 9, "drevik-2008-r2-x64.exe", nullptr},
      {6, 1, 0, "drevik-2008-r2-x86.exe", nullptr},
      {5, 2, 9, "drevik-2003-x64.exe", nullptr},
      {5, 1, 0, nullptr, "Failed to get proper vshadow name: major: 5, minor: 1 \r\n"},
      {6, 4, 9, nullptr, "Failed to get proper vshadow name: major: 6, minor: 4 \r\n"},
      {10, 0, 12, nullptr, "Failed to get proper vshadow name: processor: 12 \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + std::to_string(c.architecture));
    const std::string profile = "{\"os\": {\"major\": " + std::to_string(c.major) + ", \"minor\": " +
                                std::to_string(c.minor) + "}, \"cpu\": {\"processor_architecture\": " +
                                std::to_string(c.architecture) + "}}";
    ASSERT_EQ(winsim::profile::Replace(profile), 0u);
    std::string name;
    EXPECT_EQ(zirovad::SnapshotToolName(&name), c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name);
    } else {
      // The log grows over the whole loop, so this check relies on each failing case having a line
      // of its own.
      EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    }
  }
  // A machine without a tool name gives no listing.
  std::vector<SnapshotInfo> s;
  // The profile of the last case, architecture 12, is still in force, and no listing exists in the
  // folder, so the load has to ask for a tool name and fails there.
  EXPECT_FALSE(zirovad::LoadSnapshotList(Directory(), &s));
  EXPECT_NE(Log().find("Failed to get vshadow \r\n"), std::string::npos);
}

}  // namespace
