#include "agent/snapshots/snapshot_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/snapshots/tests/snapshot_machine.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/config/config_file.h"
#include "common/logging/module_directory.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/clock/clock.h"
#include "winsim/text/utf.h"

namespace {

using Runs = std::vector<std::vector<std::string>>;
using std::chrono::milliseconds;

constexpr wchar_t kSystemGuid[] = L"5a1d0c3e-77aa-4b6f-9d10-0123456789ab";
// Only the second writer carries a code. Its id and its instance differ, which lets the tests see
// that -wx names the instance.
constexpr char kUnhealthyWriter[] = R"({"vss_writers": [
  {"name": "System Writer", "id": "e8132975-6f93-4464-a53e-1050253ae220", "instance": "a0000000-0000-0000-0000-000000000001"},
  {"name": "Broken Writer", "id": "b0000000-0000-0000-0000-000000000002", "instance": "b0000000-0000-0000-0000-00000000000b",
   "code": 2147754994}]})";

// Compares whole arguments, so an option that was split at a space or glued to its neighbour is
// not found.
bool Has(const std::vector<std::string>& run, const std::string& argument) {
  return std::find(run.begin(), run.end(), argument) != run.end();
}

// Creation runs are the ones that are no other mode of the tool.
Runs CreationRuns(const Runs& runs) {
  Runs creates;
  for (const auto& run : runs)
    if (!run.empty() && run[0].rfind("-snaplevel=", 0) == 0) creates.push_back(run);
  return creates;
}

// "snapshotDetails_release_<high><low, 10 digits>.txt".
std::string ReleaseFileName(std::uint64_t number) {
  // For 4294967301, high 1 and low 5, the name ends in 10000000005.txt. Ten digits hold the
  // largest low half, 4294967295, so the low half always has the same width.
  char text[64];
  std::snprintf(text, sizeof text, "snapshotDetails_release_%u%010u.txt", static_cast<unsigned>(number >> 32),
                static_cast<unsigned>(number & 0xFFFFFFFFu));
  return text;
}

class SnapshotMgrTest : public SnapshotMachine {
 protected:
  void SetUp() override {
    SnapshotMachine::SetUp();
    // The clock records a wait even when it ends it, so pauses of 1, 10 and 33 seconds can be
    // counted without being spent.
    clock_.EndWaitsAtOnce(std::chrono::seconds(1));
  }

  void Set(const char* key, const std::string& value) { CConfigFile::GetInstance("default", "rezeze.cfg").SetValue(key, value); }

  // The tests use 0x22 for a full backup, 0x20 for the incremental after it and 0x44 for a resume.
  // The request keeps a pointer to stop_, which is a fixture member and so outlives the managers
  // in the test bodies.
  SnapshotMgr::Request Request(std::uint32_t flags, std::vector<VolumeEx> volumes) {
    SnapshotMgr::Request request;
    request.volumes = std::move(volumes);
    request.flags = flags;
    request.systemGuid = kSystemGuid;
    request.parser = std::make_shared<writer_parser::CWriterStatusParser>(agent_);
    request.stop = &stop_;
    return request;
  }

  std::size_t WaitsOf(milliseconds length) const {
    const std::vector<milliseconds> waits = clock_.WaitsBegun();
    // An exact match on length: a 30-second pause made of one-second waits counts as 30 waits of
    // 1000 ms and none of 30000.
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), length));
  }

  // name -> data of the values under HKLM32\<key>, as the registry tool shows them.
  std::map<std::string, std::string> RegistryValues(const std::string& key) {
    testbed::CommandResult r = testbed::RunProgram({REGTOOL, "--view", "32", "dump", key});
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at);
      at = end == std::string::npos ? r.out.size() : end + 1;
      if (line.rfind("    ", 0) != 0) continue;
      const std::size_t type = line.find("    REG_MULTI_SZ    ");
      if (type == std::string::npos) continue;
      // 20 is the length of the type text with its four spaces on both sides. For a value a.bin
      // the type stands at 4 + 5 = 9 and the data starts at 29. The data ends at the last "    ("
      // of the line, so an earlier one inside the data does not cut it.
      const std::size_t data = type + 20;
      values[line.substr(4, type - 4)] = line.substr(data, line.rfind("    (") - data);
    }
    return values;
  }

  bool AgentFileExists(const std::string& name) const { return std::filesystem::exists(AgentFile(name)); }
  std::vector<std::string> ReleaseFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(log_.folder()))
      if (entry.path().filename().string().rfind("snapshotDetails_release_", 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  }

  winsim::ManualClock clock_;
  winsim::Event stop_{winsim::Event::ResetMode::kManual, false};
};

// The attempts the setting gives, from absent to out of range.
TEST_F(SnapshotMgrTest, VetoRetriesSettingTable) {
  // The setting is a 16-bit count. 0 and 65535 are taken as they stand; absent, empty,
  // non-numeric, negative and too large values give 20. 65536 matters because cut to 16 bits it
  // would become 0, and 0 means that no attempt is made.
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  const struct {
    const char* text;  // null: absent
    std::uint16_t used;
  } rows[] = {{nullptr, 20}, {"", 20},     {"many", 20},      {"-1", 20},
              {"0", 0},      {"1", 1},     {"65535", 65535},  {"65536", 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text == nullptr ? "absent" : row.text);
    if (row.text == nullptr)
      config.RemoveValue("VSS_VETO_RETRIES_NUMBER");
    else
      Set("VSS_VETO_RETRIES_NUMBER", row.text);
    EXPECT_EQ(ReadVetoRetries(config), row.used);
  }
}

TEST_F(SnapshotMgrTest, VetoesAreRetriedWithPausesBeforeLevelOneSucceeds) {
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"veto_runs": 3})", 1);
  Set("VSS_VETO_RETRIES_NUMBER", "5");
  SnapshotMgr mgr(Request(0x22, {Volume(L"C:\\")}));
  ASSERT_TRUE(mgr.created()) << mgr.lastError();
  EXPECT_EQ(mgr.snapshotLevel(), 1);
  EXPECT_EQ(mgr.lastError(), "");
  const Runs creates = CreationRuns(ToolArguments());
  ASSERT_EQ(creates.size(), 4u);
  for (const auto& run : creates) EXPECT_EQ(run[0], "-snaplevel=1");
  EXPECT_EQ(log_.Count("Snapshot creation attempt "), 3u);
  EXPECT_EQ(log_.Count("Snapshot creation attempt 3 failed with VSS_E_PROVIDER_VETO.\r\n"), 1u);
  EXPECT_EQ(log_.Count("Waiting 30 seconds before next attempt.\r\n"), 3u);
  // Three pauses of 30 seconds, each taken as 30 waits of one second: 3 * 30 = 90.
  EXPECT_EQ(WaitsOf(milliseconds(1000)), 90u);
  EXPECT_EQ(WaitsOf(milliseconds(33000)), 0u);
}

TEST_F(SnapshotMgrTest, AnUnhealthyWriterIsExcludedAtLevelTwoAndTheCsvSetStartsThere) {
  SetProfileMembers(kUnhealthyWriter);
  VolumeEx csv = Volume(L"E:\\");
  // A csvId puts the volume in a second set with its own provider and script file.
  csv.volume.csvId = "csv-volume-1";
  SnapshotMgr::Request request = Request(0x22, {Volume(L"C:\\"), csv});
  SnapshotMgr mgr(request);
  ASSERT_TRUE(mgr.created()) << mgr.lastError();
  EXPECT_EQ(mgr.setCount(), 2u);
  EXPECT_EQ(mgr.snapshotLevel(), 2);
  EXPECT_EQ(mgr.total(), 2u);
  const Runs creates = CreationRuns(ToolArguments());
  // C: fails at level 1 and succeeds at level 2; the CSV set then goes to level 2 directly,
  // without a level 1 run.
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0][0], "-snaplevel=1");
  EXPECT_FALSE(Has(creates[0], "-wx=b0000000-0000-0000-0000-00000000000b"));
  for (int i : {1, 2}) {
    EXPECT_EQ(creates[i][0], "-snaplevel=2");
    EXPECT_TRUE(Has(creates[i], "-iwgf"));
    EXPECT_TRUE(Has(creates[i], "-wx=b0000000-0000-0000-0000-00000000000b"));  // an argument of its own
  }
  EXPECT_TRUE(Has(creates[1], "-pi={b5946137-7b9f-4925-af80-51abd60b20d5}"));
  EXPECT_TRUE(Has(creates[1], "-script=snapshotDetails.txt"));
  EXPECT_TRUE(Has(creates[2], "-pi={400a2ff4-5eb1-44b0-8a05-1fcac0bcf9ff}"));
  EXPECT_TRUE(Has(creates[2], "-script=snapshotDetailsCsv.txt"));
  EXPECT_EQ(creates[2].back(), winsim::WideToUtf8(csv.objectName));
  EXPECT_EQ(WaitsOf(milliseconds(33000)), 1u);  // the CSV set did not pause
  EXPECT_EQ(CountRuns("-wsmp"), 2u);
  EXPECT_EQ(log_.Count("Snapshot created at level 2 \r\n"), 2u);
  EXPECT_EQ(mgr.GetSnapshots().size(), 2u);
}

TEST_F(SnapshotMgrTest, CreationOutcomesOfRetriesProvidersAndErrorLines) {
  // No attempt allowed and no level beyond the first: nothing runs.
  Set("VSS_VETO_RETRIES_NUMBER", "0");
  SnapshotMgr::Request request = Request(0x22, {Volume(L"C:\\")});
  // With 0 attempts level 1 is given up without a run, and highestLevel keeps the manager from
  // going on to level 2. The reported code is then -1.
  request.highestLevel = 1;
  {
    SnapshotMgr mgr(request);
    EXPECT_FALSE(mgr.created());
    EXPECT_EQ(mgr.lastError().rfind("drevik code -1", 0), 0u) << mgr.lastError();
    EXPECT_TRUE(CreationRuns(ToolArguments()).empty());
    EXPECT_EQ(log_.Count("Failed to create snapshots \r\n"), 1u);
  }
  Set("VSS_VETO_RETRIES_NUMBER", "");
  struct Case {
    std::string provider;
    std::string option;  // empty: none given
  } cases[] = {{"{11111111-2222-3333-4444-555555555555}", "-pi={11111111-2222-3333-4444-555555555555}"},
               {"11111111-2222-3333-4444-555555555555", ""},
               {"{11111111-2222-3333-4444-55555555555g}", ""}};
  // A provider from the setting is passed on only in its full form: the second case has no braces
  // and the third has a g among its hex digits, so the tool gets no -pi at all.
  for (const Case& c : cases) {
    Set("VSS_PROVIDER", c.provider);
    SnapshotMgr mgr(agent_, tool_);
    ASSERT_EQ(mgr.CreateSnapshotSet({Volume(L"D:\\")}, 1, L"p.txt", kSoftwareProviderId, nullptr), 0);
    const Runs creates = CreationRuns(ToolArguments());
    const auto& last = creates.back();
    const bool given = std::any_of(last.begin(), last.end(), [](const std::string& a) { return a.rfind("-pi=", 0) == 0; });
    EXPECT_EQ(given, !c.option.empty()) << c.provider;
    if (!c.option.empty()) {
      EXPECT_TRUE(Has(last, c.option));
    }
  }
  Set("VSS_PROVIDER", "");
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"fail_levels": {"1": {"code": 2147500037, "lines": ["ERROR: a", "Reason: b"]}}})", 1);
  SnapshotMgr failing(agent_, tool_);
  // The tool's exit code 2147500037 is read as a signed 32-bit value: 2147500037 - 4294967296 =
  // -2147467259.
  EXPECT_EQ(failing.CreateSnapshotSet({Volume(L"D:\\")}, 1, L"f.txt", kSoftwareProviderId, nullptr), -2147467259);
  EXPECT_EQ(failing.lastError(), "drevik code -2147467259 a b");

  struct Lines {
    std::string output, errors;
  } lines[] = {{"ERROR: a\r\nReason: b\r\n", " a b"},
               {"x Returned HRESULT = 0x8004230c; Error text: VSS_E_X\r\n", " VSS_E_X"},
               {"ERROR: say \"no\"\nplain line\n", " say 'no'"},
               {"nothing here", ""}};
  // Each recognised line adds a space and its text after the marker, so the result can be appended
  // to the code directly. Double quotes become single ones, and other lines are dropped.
  for (const Lines& l : lines) EXPECT_EQ(SnapshotErrorLines(l.output), l.errors) << l.output;
  EXPECT_EQ(SnapshotCreationResultText(193), "drevik.exe is not a valid Win32 application");
  EXPECT_EQ(SnapshotCreationResultText(5), "drevik code 5");
}

TEST_F(SnapshotMgrTest, OptionValuesStayOneArgumentEach) {
  SnapshotMgr::Request request = Request(0x22, {Volume(L"C:\\")});
  request.writerExclusions = {L"Bad Writer -script=x", L"say\"it"};
  request.backupType = L"FULL -script=y";
  SnapshotMgr mgr(request);
  ASSERT_TRUE(mgr.created()) << mgr.lastError();
  const Runs creates = CreationRuns(ToolArguments());
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], (std::vector<std::string>{"-snaplevel=1", "-bt=FULL -script=y", "-p", "-script=snapshotDetails.txt",
                                                  "-wx=Bad Writer -script=x", "-wx=say\"it",
                                                  winsim::WideToUtf8(request.volumes[0].objectName)}));
  // Had -script=x or -script=y become an argument of its own, the tool would have written its
  // details to a file of that name in the agent folder.
  EXPECT_FALSE(AgentFileExists("x"));
  EXPECT_FALSE(AgentFileExists("y"));
}

TEST_F(SnapshotMgrTest, AStopEndsARunningCreationAndNoLevelFollows) {
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"hang_seconds": 600})", 1);
  // The wait is bounded at 3000 * 10 ms, about 30 seconds, after which the stop is set anyway, so
  // a tool that never starts cannot keep join waiting for good.
  std::thread stopper([this] {
    // Once the tool has started (its call is logged), the service stops.
    for (int i = 0; i < 3000 && testbed::SnapshotToolCalls().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_.Set();
  });
  SnapshotMgr mgr(Request(0x22, {Volume(L"C:\\")}));
  stopper.join();
  EXPECT_FALSE(mgr.created());
  // One run in all: the stopped attempt is neither repeated nor followed by level 2.
  EXPECT_EQ(CreationRuns(ToolArguments()).size(), 1u);
  EXPECT_EQ(CountRuns("-wsmp"), 0u);
  EXPECT_EQ(log_.Count("Snapshot creation was interrupted. \r\n"), 1u);
  EXPECT_EQ(log_.Count("An interrupt signal was sent to running process"), 1u);
  EXPECT_EQ(WaitsOf(milliseconds(33000)), 0u);
}

TEST_F(SnapshotMgrTest, AFullBackupMakesOneSetRegistersControlFilesAndReleasesIt) {
  const VolumeEx c = Volume(L"C:\\"), d = Volume(L"D:\\");
  SnapshotMgr mgr(Request(0x22, {c, d}));
  ASSERT_TRUE(mgr.created()) << mgr.lastError();
  EXPECT_EQ(mgr.setCount(), 1u);
  EXPECT_EQ(mgr.total(), 2u);
  EXPECT_EQ(mgr.snapshotLevel(), 1);
  EXPECT_TRUE(AgentFileExists("snapshotDetails.txt"));
  EXPECT_FALSE(AgentFileExists("snapshotDetailsCsv.txt"));
  EXPECT_EQ(log_.Count("No need to use fast algorithm: this is a full backup \r\n"), 1u);
  ASSERT_EQ(mgr.backupSnapshots().size(), 2u);
  // Ascending shadow copy numbers are a rule of this list; in the pairing test it puts the
  // previous set first.
  EXPECT_LT(mgr.backupSnapshots()[0].shadowCopyNumber, mgr.backupSnapshots()[1].shadowCopyNumber);
  EXPECT_EQ(mgr.snapshotsByVolume()[winsim::Utf8ToWide(mgr.backupSnapshots()[0].sourceVolumeName)].size(), 1u);
  EXPECT_TRUE(mgr.VerifySnapshotsPresent());

  for (const char* key : {"SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot",
                          "SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup"}) {
    const std::map<std::string, std::string> values = RegistryValues(key);
    // Ten control files for each of the two volumes, and the same names under both keys.
    EXPECT_EQ(values.size(), 20u) << key;
    for (const VolumeEx* v : {&c, &d}) {
      const std::wstring base = MakeControlFileBase(winsim::Utf8ToWide(v->volume.uuid), kSystemGuid);
      for (const wchar_t* kind : kControlFileKinds) {
        const std::string name = winsim::WideToUtf8(base + L"_" + kind + L".bin");
        ASSERT_EQ(values.count(name), 1u) << name;
        EXPECT_EQ(values.at(name), winsim::WideToUtf8(GetModuleDirectory()) + name);
      }
    }
  }
  ASSERT_EQ(ToolSets().size(), 1u);
  EXPECT_FALSE(mgr.ReleaseSnapshots());  // no CSV file, no previous files: those pairs fail
  EXPECT_FALSE(AgentFileExists("snapshotDetails.txt"));
  EXPECT_TRUE(ToolSets().empty());
  EXPECT_TRUE(ReleaseFiles().empty());
  // The false result above comes from the file pairs that do not exist; the ordinary set has still
  // been deleted, by one run, and its release file removed.
  EXPECT_EQ(CountRuns("-dx="), 1u);
}

TEST_F(SnapshotMgrTest, WithZirovadTheNextIncrementalPairsThePreviousSet) {
  Set("USE_ZIROVAD", "true");
  std::string firstSet;
  {
    SnapshotMgr full(Request(0x22, {Volume(L"C:\\"), Volume(L"D:\\")}));
    ASSERT_TRUE(full.created()) << full.lastError();
    firstSet = full.currentSets()[0].setId;
    full.ReleaseSnapshots();
  }
  // With USE_ZIROVAD the release keeps the set in the tool and its details file under the _last
  // name, for the next backup to pair with. In the previous test both were gone at this point.
  EXPECT_TRUE(AgentFileExists("snapshotDetails_last.txt"));
  EXPECT_EQ(ToolSets().size(), 1u);
  SnapshotMgr next(Request(0x20, {Volume(L"C:\\"), Volume(L"D:\\")}));
  ASSERT_TRUE(next.created()) << next.lastError();
  // Two volumes, each with a previous and a current copy. The previous copies have the lower
  // numbers and so come first.
  ASSERT_EQ(next.backupSnapshots().size(), 4u);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_LT(next.backupSnapshots()[i - 1].shadowCopyNumber, next.backupSnapshots()[i].shadowCopyNumber);
  EXPECT_EQ(next.backupSnapshots()[0].shadowCopySetId, firstSet);
  EXPECT_EQ(next.previousSets()[0].setId, firstSet);
  EXPECT_EQ(next.GetSnapshots().size(), 2u);
  const auto& onC = next.snapshotsByVolume()[winsim::Utf8ToWide(next.backupSnapshots()[0].sourceVolumeName)];
  ASSERT_EQ(onC.size(), 2u);
  EXPECT_EQ(onC.back().shadowCopySetId, next.currentSets()[0].setId);  // the newest last
  EXPECT_EQ(WaitsOf(milliseconds(10000)), 0u);

  const std::string secondSet = next.currentSets()[0].setId;
  next.ReleaseSnapshots();
  // The older set is deleted once the newer one takes its place, so one set remains between
  // backups.
  EXPECT_EQ(ToolSets(), std::vector<std::string>{secondSet});
}

TEST_F(SnapshotMgrTest, PairingIsRefusedPerSetByLevelAndForAllByAForeignProvider) {
  Set("USE_ZIROVAD", "true");
  VolumeEx csv = Volume(L"E:\\");
  csv.volume.csvId = "csv-volume-1";
  {
    SnapshotMgr full(Request(0x22, {Volume(L"C:\\"), csv}));
    ASSERT_TRUE(full.created()) << full.lastError();
    full.ReleaseSnapshots();
  }
  // The ordinary set of the previous backup was taken at level 2.
  std::string last = testbed::ReadAll(AgentFile("snapshotDetails_last.txt"));
  // The searched text is exactly 20 characters and the new one is as long, so the rest of the file
  // stays as it was.
  last.replace(last.find("SET SNAPSHOT_LEVEL=1"), 20, "SET SNAPSHOT_LEVEL=2");
  testbed::WriteAll(AgentFile("snapshotDetails_last.txt"), last);
  {
    SnapshotMgr next(Request(0x20, {Volume(L"C:\\"), csv}));
    ASSERT_TRUE(next.created()) << next.lastError();
    EXPECT_EQ(next.backupSnapshots().size(), 3u);  // the CSV set is paired, the ordinary one is not
    // Index 0 is the ordinary set and 1 the CSV set. For a set that is not paired the previous
    // entry equals the current one, so equal ids mean no pairing.
    EXPECT_EQ(next.previousSets()[0].setId, next.currentSets()[0].setId);
    EXPECT_NE(next.previousSets()[1].setId, next.currentSets()[1].setId);
    EXPECT_EQ(log_.Count("Can't use fast algorithm for: snapshotDetails_last.txt. Previous snapshot level 2 or current "
                         "snapshot level 1 are not compatible\r\n"),
              1u);
    EXPECT_FALSE(AgentFileExists("snapshotDetails_last.txt"));
    next.ReleaseSnapshots();
  }
  // Without the ordinary "_last" file, only the CSV set could pair; a foreign provider refuses it too.
  std::filesystem::remove(AgentFile("snapshotDetails_last.txt"));
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"foreign_provider": true})", 1);
  SnapshotMgr foreign(Request(0x20, {Volume(L"C:\\"), csv}));
  ASSERT_TRUE(foreign.created()) << foreign.lastError();
  EXPECT_EQ(foreign.backupSnapshots().size(), 2u);
  EXPECT_EQ(foreign.previousSets()[1].setId, foreign.currentSets()[1].setId);
  EXPECT_EQ(log_.Count("Can't use fast algorithm: another VSS provider is being used \r\n"), 1u);
  // The missing "_last" file cost its five waits.
  EXPECT_EQ(WaitsOf(milliseconds(10000)), 5u);
  EXPECT_EQ(log_.Count("Can't use fast algorithm for: snapshotDetails_last.txt \r\n"), 1u);
}

TEST_F(SnapshotMgrTest, AResumeWithoutDetailsFileFailsAfterFiveWaits) {
  const VolumeEx e = Volume(L"E:\\");
  SnapshotMgr mgr(Request(0x44, {e}));
  EXPECT_FALSE(mgr.created());
  EXPECT_EQ(mgr.lastError(), "snapshotDetails.txt doesn't exist");
  EXPECT_EQ(WaitsOf(milliseconds(10000)), 5u);
  EXPECT_EQ(log_.Count("Waiting file snapshotDetails.txt...\r\n"), 5u);
  EXPECT_TRUE(CreationRuns(ToolArguments()).empty());
  // Without the scratch hash (a single hash file) a volume registers nine files.
  EXPECT_EQ(RegistryValues("SYSTEM\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup").size(), 9u);

  // A stop during the waits ends them.
  stop_.Set();
  SnapshotMgr stopped(Request(0x44, {e}));
  EXPECT_FALSE(stopped.created());
  EXPECT_EQ(log_.Count("Service was stopped.\r\n"), 1u);
  // Five from the first manager and one more: the message is logged before the stop ends the
  // waiting.
  EXPECT_EQ(log_.Count("Waiting file snapshotDetails.txt...\r\n"), 6u);
}

TEST_F(SnapshotMgrTest, ReleaseNamesCountUpAndOnlyWellFormedSetIdsAreDeleted) {
  SnapshotMgr mgr(agent_, tool_);
  testbed::WriteAll(AgentFile("snapshotDetails.txt"), "@echo.\r\n");
  // Release names come from the clock. The test counts on the manual clock standing still, so that
  // now is the first name tried; with that file taken the manager goes to now + 1 and leaves the
  // other untouched.
  const std::uint64_t now = winsim::GetSystemTimeAsFileTime();
  testbed::WriteAll(AgentFile(ReleaseFileName(now)), "taken");
  ASSERT_TRUE(mgr.ReleaseDetailsFile(0));
  EXPECT_EQ(testbed::ReadAll(AgentFile(ReleaseFileName(now))), "taken");
  EXPECT_EQ(testbed::ReadAll(AgentFile(ReleaseFileName(now + 1))), "@echo.\r\n");
  EXPECT_FALSE(mgr.ReleaseDetailsFile(0));  // gone now

  ASSERT_EQ(mgr.CreateSnapshotSet({Volume(L"C:\\")}, 1, L"snapshotDetails.txt", kSoftwareProviderId, nullptr), 0);
  const std::string set = ToolSets().at(0);
  // The first id begins with { and ends with }, so looking at its two ends alone would not refuse
  // it; the second is well bracketed but too short. Both are skipped, and the file is still
  // removed.
  testbed::WriteAll(AgentFile(ReleaseFileName(now + 5)),
                    "SET SHADOW_SET_ID={00000000-0000-0000-0000-000000000000} -script=evil.txt}\r\n"
                    "SET SHADOW_SET_ID={1234}\r\n");
  ASSERT_TRUE(mgr.ReleaseDetailsFile(0));
  ASSERT_TRUE(mgr.DeleteReleasedSets());
  // Of the four release files present only the one with a real set leads to a deletion run.
  EXPECT_EQ(CountRuns("-dx="), 1u);
  for (const auto& run : ToolArguments())
    if (run[0].rfind("-dx=", 0) == 0) {
      EXPECT_EQ(run, std::vector<std::string>{"-dx=" + set});
    }
  EXPECT_TRUE(ToolSets().empty());
  EXPECT_TRUE(ReleaseFiles().empty());
  EXPECT_FALSE(AgentFileExists("evil.txt"));
  EXPECT_EQ(log_.Count("Skipped a malformed snapshot set id"), 2u);
}

TEST_F(SnapshotMgrTest, VerificationAndKeptSnapshots) {
  Set("KEEP_SNAPSHOTS", "true");
  SnapshotMgr mgr(Request(0x22, {Volume(L"C:\\"), Volume(L"D:\\")}));
  ASSERT_TRUE(mgr.created()) << mgr.lastError();
  EXPECT_TRUE(mgr.VerifySnapshotsPresent());
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"drop_from_listing": true})", 1);
  // The faults are set only after the creation, and the second replaces the first. A snapshot
  // missing from the listing and a tool run that fails both count as not present.
  EXPECT_FALSE(mgr.VerifySnapshotsPresent());
  ::setenv("DREVIK_STANDIN_FAULTS", R"({"exit_codes": {"q": 7}})", 1);
  EXPECT_FALSE(mgr.VerifySnapshotsPresent());
  ::unsetenv("DREVIK_STANDIN_FAULTS");
  EXPECT_FALSE(mgr.ReleaseSnapshots());
  EXPECT_EQ(ToolSets().size(), 1u);  // kept
  // The details file has moved to a release name and stays there, because no deletion follows
  // while KEEP_SNAPSHOTS is on.
  EXPECT_EQ(ReleaseFiles().size(), 1u);
  EXPECT_TRUE(mgr.ReleaseCurrentSnapshots());
  EXPECT_EQ(CountRuns("-dx="), 0u);
}

}  // namespace
