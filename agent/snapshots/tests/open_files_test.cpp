// The open-file list of a backup: the method by platform, Quabbin (the real one, or its double for
// the fault rows) linked into the test's agent folder, which is also the working directory, and
// the enumerator in this process.
#include "agent/snapshots/open_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/file_holder.h"
#include "testbed/quabbin_double/quabbin_double.h"
#include "winsim/clock/clock.h"
#include "winsim/handles/scripted_handle_source.h"
#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace {

namespace fs = std::filesystem;
namespace handles = winsim::handles;
using Files = std::vector<std::wstring>;

// Each constant is one member of the profile's JSON without outer braces, so a test can join
// several with commas inside one pair. As raw strings they keep the doubled backslashes, which the
// JSON parser then reads as single ones.
constexpr char kDrives[] = R"("drives": {"C:": "\\Device\\HarddiskVolume2"})";
constexpr char kX64[] = R"("cpu": {"native_machine": 34404, "is_wow64_process2": false, "processor_architecture": 9})";
constexpr char kX86[] = R"("cpu": {"native_machine": 332, "is_wow64_process2": false, "processor_architecture": 0})";
constexpr char kServer2003R2[] = R"("os": {"major": 5, "minor": 2, "build": 3790, "product_type": 3, "server_r2": true})";
constexpr char kXp[] = R"("os": {"major": 5, "minor": 1, "build": 2600, "product_type": 1})";
constexpr char kVista[] = R"("os": {"major": 6, "minor": 0, "build": 6002, "product_type": 1})";
constexpr char kWindows10[] = R"("os": {"major": 10, "minor": 0, "build": 19045, "product_type": 1})";

// The working directory belongs to the whole process, so each test moves into the agent folder and
// back out again. The stop event is manual-reset: once a test has set it, it stays set for the
// later calls in that test, and the next test gets a new fixture with a clear one.
class OpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getcwd returns its buffer on success and null on failure, so equality with previous_ is the
    // success test. It has to run before chdir, or TearDown would return to the agent folder.
    ASSERT_EQ(::getcwd(previous_, sizeof previous_), previous_);
    ASSERT_EQ(::chdir(Agent().c_str()), 0);  // the service works in its install folder
    // This drive map is what turns the \Device\HarddiskVolume2 path of Table() into
    // C:\from-enumerator.txt.
    ASSERT_EQ(winsim::profile::Replace(std::string("{") + kDrives + "}"), 0u);
  }
  void TearDown() override { ASSERT_EQ(::chdir(previous_), 0); }

  const fs::path& Agent() const { return log_.folder(); }
  std::string Log() const { return log_.Text(); }

  // A handle table with one file held for writing, C:\from-enumerator.txt.
  static EnumerationOptions Table() {
    auto source = std::make_shared<handles::ScriptedHandleSource>();
    source->Add({100, 4, handles::kFileGenericWrite, 37, L"File", L"\\Device\\HarddiskVolume2\\from-enumerator.txt"});
    return {source, "quabbin.stat"};
  }

  testbed::TempMachineRoot root_;
  testbed::LogCapture log_;
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
  char previous_[4096] = {};
};

// The double and the scripted handle table name different files, so the content of found alone
// tells which method ran.
TEST_F(OpenFilesTest, QuabbinRunsOnlyOnX64WindowsOfTheServer2003Generation) {
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\from-quabbin.txt"]})");
  const struct {
    const char* cpu;
    const char* os;
    bool quabbin;
  } cases[] = {
      {kX64, kServer2003R2, true}, {kX64, kXp, true},    {kX64, kVista, false},   {kX64, kWindows10, false},
      {kX86, kServer2003R2, false}, {kX86, kXp, false},  {kX86, kWindows10, false},
      {kX64, R"("os": {"fails": true})", false},  // no identity: code 13
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cpu) + " " + c.os);
    // Replace takes the whole profile, so each row repeats kDrives. The probe on the next line
    // reads the profile just written and therefore must follow it.
    ASSERT_EQ(winsim::profile::Replace(std::string("{") + kDrives + ", " + c.cpu + ", " + c.os + "}"), 0u);
    const OpenFileMethodFacts facts = GetOpenFileMethodFacts(CPlatformInfo::ProbeNow());
    Files found;
    EXPECT_EQ(DetectOpenFiles(facts.useQuabbin64, facts.olderWindows, found, &stop_, Table()), 0);
    EXPECT_EQ(found, Files{c.quabbin ? L"C:\\from-quabbin.txt" : L"C:\\from-enumerator.txt"});
  }
  // The two true rows, kX64 with kServer2003R2 and with kXp, account for both calls. A run whose
  // output was thrown away in one of the other six rows would show here and not in found.
  EXPECT_EQ(testbed::QuabbinDoubleCalls(Agent()).size(), 2u);
}

TEST_F(OpenFilesTest, QuabbinsListLinesAreStoredAsPaths) {
  // CR LF ends as Quabbin writes them, a name with a line feed written as '|', and a line that is
  // not UTF-8 among them.
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\one.txt", "C:\\a|b.txt", "C:\\Daten\\\u00fcber.txt"],
                                           "non_utf8_line_at": 1})");
  Files found = {L"C:\\earlier.txt"};
  EXPECT_EQ(DetectOpenFiles(true, true, found, &stop_), 0);
  // The entries go behind what the list already held. C:\a|b.txt comes back with a real line feed,
  // which is unambiguous because Windows allows no '|' in a file name.
  EXPECT_EQ(found, (Files{L"C:\\earlier.txt", L"C:\\one.txt", L"C:\\a\nb.txt", L"C:\\Daten\\\u00fcber.txt"}));
  EXPECT_EQ(testbed::ReadAll(Agent() / "quabbin.list").find("C:\\one.txt\r\n"), 0u);  // in the working directory
  EXPECT_EQ(log_.Count("Detecting currently open files... \r\n"), 1u);
  EXPECT_EQ(log_.Count("Detected 4 currently open file(s). \r\n"), 1u);  // the earlier entry counts too
  // EF BF BD is U+FFFD in UTF-8: the log shows the skipped line with its unreadable bytes
  // replaced, so the logged text is itself valid UTF-8.
  EXPECT_EQ(log_.Count("    WARN: A line of quabbin.list that is not UTF-8 was skipped: C:\\not-utf8-\xEF\xBF\xBD\xEF\xBF\xBD.txt\r\n"), 1u)
      << Log();
}

TEST_F(OpenFilesTest, AFailedQuabbinLeavesTheListAsItWas) {
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\never.txt"], "exit_code": 3})");
  Files found = {L"C:\\earlier.txt"};
  EXPECT_EQ(DetectOpenFiles(true, true, found, &stop_), 3);
  EXPECT_EQ(found, Files{L"C:\\earlier.txt"});
  EXPECT_EQ(log_.Count("    WARN: Quabbin finished with error code 3l\r\n"), 1u) << Log();
  EXPECT_EQ(log_.Count("currently open file(s)"), 0u);

  // A stop already set ends Quabbin at once (the double waits first, so it is surely still running):
  // nothing of it is stored.
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\never.txt"], "hang_seconds": 600})");
  stop_.Set();
  // An interrupted run reports 1 and ends like a failed one: a warning and no new entries.
  EXPECT_EQ(DetectOpenFiles(true, true, found, &stop_), 1);
  EXPECT_EQ(found, Files{L"C:\\earlier.txt"});
  EXPECT_EQ(log_.Count("    WARN: Quabbin finished with error code 1l\r\n"), 1u) << Log();
}

TEST_F(OpenFilesTest, AHungQuabbinEndsWhenTheServiceStops) {
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\late.txt"], "hang_seconds": 600})");
  // Waiting for the recorded call makes the stop arrive while the double is already running, not
  // before its start as in the test above.
  std::thread stopper([this] {
    while (testbed::QuabbinDoubleCalls(Agent()).empty()) winsim::Sleep(20);
    stop_.Set();
  });
  Files found;
  // EXPECT fits here where ASSERT would not: an early return would destroy a thread that is still
  // joinable, which ends the whole program.
  EXPECT_EQ(DetectOpenFiles(true, true, found, &stop_), 1);
  stopper.join();
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(log_.Count("An interrupt signal was sent to running process"), 1u);
}

TEST_F(OpenFilesTest, TheListIsReadUntilTheStopAndAMissingListIsReported) {
  // Three line endings in one file: CR LF, a bare line feed, and none at the end of the text.
  testbed::WriteAll(Agent() / "quabbin.list", "C:\\a.txt\r\nC:\\b|c.txt\nC:\\last.txt");
  Files found;
  EXPECT_EQ(ReadQuabbinList(L"quabbin.list", found, &stop_), 0);
  EXPECT_EQ(found, (Files{L"C:\\a.txt", L"C:\\b\nc.txt", L"C:\\last.txt"}));
  stop_.Set();
  // A stop is no error for the reader: it returns 0 with the list unchanged, so a caller cannot
  // tell a stopped read from a complete one by the result.
  EXPECT_EQ(ReadQuabbinList(L"quabbin.list", found, &stop_), 0);
  EXPECT_EQ(found.size(), 3u);  // the stop is tested before each line is stored
  EXPECT_EQ(ReadQuabbinList(L"missing.list", found, nullptr), kQuabbinListUnreadable);
  EXPECT_EQ(log_.Count("    WARN: Cannot open quabbin's result file missing.list\r\n"), 1u);
}

TEST_F(OpenFilesTest, QuabbinIsStartedFromTheAgentFolderNotTheWorkingDirectory) {
  testbed::InstallQuabbinDouble(Agent(), R"({"lines": ["C:\\agent.txt"]})");
  const fs::path work = root_.path() / "work";
  testbed::InstallQuabbinDouble(work, R"({"lines": ["C:\\planted.txt"]})");  // a planted program
  // From here the relative name Quabbin.exe would find the copy in work, so only a full path can
  // start the right one.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  Files found;
  EXPECT_EQ(DetectOpenFiles(true, true, found, &stop_), 0);
  EXPECT_EQ(found, Files{L"C:\\agent.txt"});
  EXPECT_TRUE(testbed::QuabbinDoubleCalls(work).empty());
  const auto calls = testbed::QuabbinDoubleCalls(Agent());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fs::path(calls[0].exe), fs::canonical(Agent()) / "Quabbin.exe");
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"Quabbin.exe"});  // the runner's first word is the file name
  EXPECT_EQ(log_.Count("Executing: " + (Agent() / "Quabbin.exe").string() + " Quabbin.exe\r\n"), 1u) << Log();
  EXPECT_TRUE(fs::exists(work / "quabbin.list"));  // the list is the working directory's
}

TEST_F(OpenFilesTest, TheRealListersFindAChildsFileHeldForWriting) {
  // The machine root keeps drive C: under drives/c, so this folder appears as C:\Work in both
  // lists.
  const fs::path folder = root_.path() / "drives" / "c" / "Work";
  fs::create_directories(folder);
  // The second name holds a real line feed, which Quabbin's list has to carry as '|' and the
  // reader has to put back.
  const fs::path written = folder / "report.log", odd = folder / "line\nfeed.txt";
  testbed::FileHolder held(CHILD_HELPER_PATH, "keep \"" + odd.string() + "\" hold \"" + written.string() + "\"");
  ASSERT_GT(held.pid(), 0);
  testbed::InstallAsQuabbin(QUABBIN_PATH, Agent());
  // A count of exactly one also fails when a lister reports the same file twice.
  const auto has = [](const Files& files, const std::wstring& path) {
    return std::count(files.begin(), files.end(), path) == 1;
  };

  Files byQuabbin;
  EXPECT_EQ(DetectOpenFiles(true, true, byQuabbin, &stop_), 0) << Log();
  EXPECT_TRUE(has(byQuabbin, L"C:\\Work\\report.log")) << winsim::WideToUtf8(byQuabbin.empty() ? L"" : byQuabbin[0]);
  EXPECT_TRUE(has(byQuabbin, L"C:\\Work\\line\nfeed.txt"));

  Files inProcess;
  // The first argument alone picks the method, so both are tried on one machine without changing
  // the profile.
  EXPECT_EQ(DetectOpenFiles(false, true, inProcess, &stop_), 0);
  EXPECT_TRUE(has(inProcess, L"C:\\Work\\report.log"));
  EXPECT_TRUE(has(inProcess, L"C:\\Work\\line\nfeed.txt"));
  EXPECT_FALSE(fs::exists(fs::path(QUABBIN_PATH).parent_path() / "quabbin.list"));
}

TEST_F(OpenFilesTest, AFailedEnumerationSaysSoOnStandardError) {
  auto source = std::make_shared<handles::ScriptedHandleSource>();
  source->SetTableStatus(handles::kStatusAccessDenied);
  Files found = {L"C:\\earlier.txt"};
  ::testing::internal::CaptureStderr();
  // The message goes to standard error, not to the log, so the call stands between the start and
  // the end of the capture.
  const int result = DetectOpenFiles(false, false, found, nullptr, {source, "quabbin.stat"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, kOpenFileEnumerationFailed);
  EXPECT_EQ(err, "Cannot get list of files\n");
  EXPECT_EQ(found, Files{L"C:\\earlier.txt"});
  EXPECT_EQ(log_.Count("currently open file(s)"), 0u);

  // Without a stop event the walk runs to its end.
  EXPECT_EQ(DetectOpenFiles(false, false, found, nullptr, Table()), 0);
  EXPECT_EQ(found, (Files{L"C:\\earlier.txt", L"C:\\from-enumerator.txt"}));
}

}  // namespace
