/*
 * Checks the walk over the system's handle table and the sorting of each handle into a reason and
 * a path. Most cases script the table, the drives and the failures, so exact counts of
 * duplications and process opens can be expected; the last one looks for a file held by a real
 * child process. RunWalk ties the pieces together: the walk offers entries to a callback, which
 * classifies them with a shared buffer and detector. Some state outlives a test, such as once-only
 * messages and scripted privilege failures.
 */
#include "common/processes/open_file_detector.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "testbed/log_capture/log_capture.h"
#include "testbed/process/file_holder.h"
#include "winsim/paths/state_file.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/handles/scripted_handle_source.h"
#include "winsim/privileges/privileges.h"
#include "winsim/process/child_process.h"
#include "winsim/profile/profile.h"

namespace {

using winsim::ReadWholeFile;

using namespace std::chrono_literals;
using winsim::handles::ScriptedHandle;
using winsim::handles::ScriptedHandleSource;
namespace handles = winsim::handles;

constexpr std::uint32_t kWrite = handles::kFileGenericWrite;
constexpr std::uint32_t kReadWrite = handles::kFileGenericReadWrite;
// The scripted File entries share this type number, as the two Key entries share 12, so that a
// type decision made for one entry can serve a later one.
constexpr std::uint16_t kFileType = 37;

// The results are keyed by handle value alone, so a fixture must not reuse a value, not even under
// another process id. `offered` counts the callbacks themselves and would expose such a clash.
struct Walk {
  bool complete = false;
  std::map<std::uintptr_t, HandleCheckResult> results;  // by handle value
  int offered = 0;
};

// Builds a new detector for each walk, so nothing the detector holds carries over between two
// walks of one test. The one buffer is lent to each ClassifyHandle call in turn.
Walk RunWalk(const std::shared_ptr<ScriptedHandleSource>& source, const std::filesystem::path& stat,
             const winsim::Event* stop) {
  Walk walk;
  OpenFileDetector detector(source);
  std::vector<std::uint8_t> buffer(kQueryBufferSize);
  EnumerationOptions options{source, stat};
  walk.complete = EnumerateOpenFiles(
      [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
        ++walk.offered;
        walk.results[entry->HandleValue] = ClassifyHandle(entry, buffer, detector);
      },
      stop, options);
  return walk;
}

TEST(OpenFileDetectorTest, ClassifiesAFixtureTable) {
  testbed::LogCapture log;
  auto source = std::make_shared<ScriptedHandleSource>();
  // Only C: and D: are expected in the drive map: A: and E: point to other kinds of device, and F:
  // has no device at all.
  source->SetDrives({{L"A:", L"\\Device\\Floppy0"},
                     {L"C:", L"\\Device\\HarddiskVolume2"},
                     {L"D:", L"\\Device\\HarddiskVolume1"},
                     {L"E:", L"\\Device\\CdRom0"},
                     {L"F:", std::nullopt}});
  const std::uintptr_t self = static_cast<std::uintptr_t>(::getpid());
  // Carries this test's own process id, so the walk must pass over it: the table has 17 entries,
  // but 16 are offered.
  source->Add({self, 1, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\own.txt"});
  // Read access only, so it is decided from the access mask without being duplicated; the
  // duplication count further down leaves it out.
  source->Add({100, 4, handles::kFileGenericRead, kFileType, L"File", L"\\Device\\HarddiskVolume2\\read.txt"});
  source->Add({100, 8, kWrite, 12, L"Key", L"\\REGISTRY\\MACHINE"});
  source->Add({100, 12, kWrite, 12, L"Key", L"\\REGISTRY\\USER"});
  source->Add({100, 16, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\Data\\a.txt"});
  source->Add({100, 20, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume10\\x"});
  source->Add({100, 24, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2"});
  source->Add({100, 28, kWrite, kFileType, L"File", L"\\device\\harddiskvolume1\\Low.txt"});
  source->Add({100, 32, kWrite, kFileType, L"File", L""});
  // Duplication and the type query work here and only the name query fails, which sets this case
  // apart from the empty name above.
  ScriptedHandle nameFails{100, 36, kWrite, kFileType, L"File", L"x"};
  nameFails.nameStatus = handles::kStatusAccessDenied;
  source->Add(nameFails);
  source->Add({100, 40, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\" + std::wstring(2000, L'n')});
  ScriptedHandle dupFails{100, 44, kWrite, kFileType, L"File", L"y"};
  dupFails.duplicateFails = true;
  source->Add(dupFails);
  // Has a type number of its own, so no type already decided for another entry can take the place
  // of the failing query.
  ScriptedHandle typeFails{100, 48, kWrite, 50, L"Event", L""};
  typeFails.typeStatus = handles::kStatusAccessDenied;
  source->Add(typeFails);
  source->Add({100, 52, 0x40000000, 51, L"Event", L""});  // GENERIC_WRITE counts as write-type
  source->Add({200, 56, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\b.txt"});
  source->Add({200, 60, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\c.txt"});
  // Refuses the whole process, so both of its handles must fail. The entry for process 300 comes
  // after them to show that the walk goes on.
  source->RefuseProcess(200);
  source->Add({300, 64, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\d.txt"});

  {
    OpenFileDetector detector(source);
    EXPECT_EQ(detector.driveMap(), (std::vector<std::pair<std::wstring, std::wstring>>{
                                       {L"C:", L"\\Device\\HarddiskVolume2"}, {L"D:", L"\\Device\\HarddiskVolume1"}}));
  }

  Walk walk = RunWalk(source, log.folder() / "quabbin.stat", nullptr);
  EXPECT_FALSE(walk.complete);  // no stop event: the wait on it fails at the first entry
  EXPECT_EQ(walk.offered, 0);

  // Present but not set: the walk needs an event it can wait on, and this one never stops it.
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  walk = RunWalk(source, log.folder() / "quabbin.stat", &stop);
  ASSERT_TRUE(walk.complete);
  EXPECT_EQ(walk.offered, 16);
  EXPECT_EQ(walk.results.count(1), 0u);  // the service's own handle is never offered

  struct Expect {
    std::uintptr_t handle;
    HandleCheckReason reason;
    const wchar_t* path;
  };
  // One row for each entry offered. An empty path means that the path is not compared, not that it
  // must be empty.
  const Expect expected[] = {
      {4, SkipByAccessFlags, L""},
      {8, SkipByType, L""},
      {12, SkipByType, L""},
      {16, Included, L"C:\\Data\\a.txt"},
      {20, ReplacePath, L"\\Device\\HarddiskVolume10\\x"},  // Volume1 is no prefix of Volume10
      {24, ReplacePath, L"\\Device\\HarddiskVolume2"},      // no backslash after the device
      {28, Included, L"D:\\Low.txt"},                       // the device compared without case
      {32, EmptyName, L""},
      {36, ErrorNameInformation, L""},
      {40, ErrorNameInformation, L""},  // longer than the query buffer
      {44, CannotDuplicateHandle, L""},
      {48, ErrorTypeInformation, L""},
      {52, SkipByType, L""},
      {56, CannotDuplicateHandle, L""},
      {60, CannotDuplicateHandle, L""},
      {64, Included, L"C:\\d.txt"},
  };
  for (const Expect& e : expected) {
    // `at` throws for a handle that was never offered, so a missing entry fails the test instead
    // of being compared as a default result.
    const HandleCheckResult& r = walk.results.at(e.handle);
    EXPECT_EQ(r.reason, e.reason) << e.handle;
    if (e.path[0] != L'\0') {
      EXPECT_EQ(std::wstring(r.path), e.path) << e.handle;
    }
    EXPECT_EQ(r.HandleValue, e.handle);
  }
  // The type name is filled in even for a handle that is skipped because of its type.
  EXPECT_EQ(std::wstring(walk.results.at(8).typeName), L"Key");
  EXPECT_EQ(walk.results.at(16).UniqueProcessId, 100u);
  // The second Key handle was decided from the cache; the refused process was asked once.
  // Duplications: 8, 16..48 (9), 52, 56/60 none, 64.
  EXPECT_EQ(source->duplications(), 12);
  // One open each for processes 100, 200 and 300. The refused open counts, and it is not tried
  // again for the second handle of process 200.
  EXPECT_EQ(source->processOpens(), 3);
  EXPECT_EQ(source->openHandles(), 0);  // every duplicate and process closed
  // The progress counts table entries, this process's own handle included, hence 17 and not 16.
  // Only the start of the text is compared, because the velocity depends on how fast the test ran.
  EXPECT_EQ(ReadWholeFile(log.folder() / "quabbin.stat").value_or("").rfind("17 from 17, progress: 100%, elapsed: 0s, velocity: ", 0),
            0u);
}

TEST(OpenFileDetectorTest, HangingQueryIsCutOffAndTheNextRunsOnANewWorker) {
  testbed::LogCapture log;
  auto source = std::make_shared<ScriptedHandleSource>();
  // The two hanging handles differ in their access mask, and the expected waits differ with it: at
  // least 390 ms for read and write, at least 490 ms for write alone. Both hang for 30 s, far
  // beyond either.
  ScriptedHandle hangs400{100, 4, kReadWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\pipe"};
  hangs400.hangMs = 30000;
  ScriptedHandle hangs500{100, 8, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\pipe2"};
  hangs500.hangMs = 30000;
  source->Add(hangs400);
  source->Add(hangs500);
  source->Add({100, 12, kWrite, kFileType, L"File", L"\\Device\\HarddiskVolume2\\after.txt"});

  std::map<std::uintptr_t, std::chrono::milliseconds> took;
  std::map<std::uintptr_t, HandleCheckResult> results;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  auto walkStart = std::chrono::steady_clock::now();
  bool complete = false;
  {
    // The detector ends with this block, before the open handles are counted.
    OpenFileDetector detector(source);
    std::vector<std::uint8_t> buffer(kQueryBufferSize);
    complete = EnumerateOpenFiles(
        [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
          // Times ClassifyHandle alone, so reading the table and writing progress do not blur the
          // time-outs measured.
          auto start = std::chrono::steady_clock::now();
          results[entry->HandleValue] = ClassifyHandle(entry, buffer, detector);
          took[entry->HandleValue] =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        },
        &stop, {source, log.folder() / "quabbin.stat"});
  }
  auto walk = std::chrono::steady_clock::now() - walkStart;
  ASSERT_TRUE(complete);
  // A query that is cut off is reported with the same reason as a failed duplication, although the
  // handle was duplicated.
  EXPECT_EQ(results.at(4).reason, CannotDuplicateHandle);
  EXPECT_EQ(results.at(8).reason, CannotDuplicateHandle);
  // This handle comes after two abandoned queries, so a correct answer shows that a fresh worker
  // took over.
  EXPECT_EQ(results.at(12).reason, Included);
  EXPECT_EQ(std::wstring(results.at(12).path), L"C:\\after.txt");
  EXPECT_GE(took.at(4), 390ms);  // waited its own time-out, not the hang
  EXPECT_GE(took.at(8), 490ms);
  // Waiting out both hangs would take 60 s, and the two time-outs together take about one. The
  // limit leaves room for a slow machine and still tells the two apart.
  EXPECT_LT(walk, 20s);  // bounded far below the hangs

  // The abandoned workers close the duplicates they were given once their calls return.
  source->CancelHangs();
  // The workers close their duplicates on their own threads at a time of their own, so the test
  // polls for up to 10 s instead of checking once.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (source->openHandles() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(source->openHandles(), 0);
}

TEST(OpenFileDetectorTest, StopsTableFailuresAndEmptyTables) {
  testbed::LogCapture log;
  std::filesystem::path stat = log.folder() / "quabbin.stat";
  // Already set when the walk begins, so it must stop before the first entry is offered, though
  // the table has been read by then.
  winsim::Event set(winsim::Event::ResetMode::kManual, true);
  winsim::Event clear(winsim::Event::ResetMode::kManual, false);

  auto source = std::make_shared<ScriptedHandleSource>();
  for (std::uintptr_t h = 1; h <= 200; ++h) source->Add({100, h * 4, kWrite, kFileType, L"File", L"\\Device\\x"});
  Walk walk = RunWalk(source, stat, &set);
  EXPECT_FALSE(walk.complete);
  EXPECT_EQ(walk.offered, 0);
  EXPECT_GE(source->tableQueries(), 2);  // 200 entries do not fit the first buffer

  auto empty = std::make_shared<ScriptedHandleSource>();
  walk = RunWalk(empty, stat, &clear);
  // An empty table is a complete walk, not a failure; the progress file is still created and stays
  // empty.
  EXPECT_TRUE(walk.complete);
  EXPECT_EQ(walk.offered, 0);
  EXPECT_TRUE(std::filesystem::exists(stat));
  EXPECT_EQ(ReadWholeFile(stat), "");

  auto failing = std::make_shared<ScriptedHandleSource>();
  failing->SetTableStatus(handles::kStatusAccessDenied);
  // 21 is the 0x00000015 of the message expected below.
  failing->SetDriveStringsError(21);
  walk = RunWalk(failing, stat, &clear);
  EXPECT_FALSE(walk.complete);
  // The same failing walk again: the table error must be logged each time, the drive error only
  // the first time.
  walk = RunWalk(failing, stat, &clear);
  EXPECT_EQ(log.Count("GetSystemExtendedHandleInformation failed. (0xc0000022)"), 2u);
  // As the message comes once per process, an earlier test in this program that made the same call
  // fail would use it up, and the count here would be 0.
  EXPECT_EQ(log.Count("GetLogicalDriveStrings failed with 0x00000015. \r\n"), 1u);  // once per process

  // Privileges that cannot be enabled are warned about; the walk goes on.
  winsim::privileges::ScriptFailure(winsim::privileges::Step::kAdjust, 5);
  walk = RunWalk(empty, stat, &clear);
  EXPECT_TRUE(walk.complete);
  EXPECT_GE(log.Count("Failed to modify privilege to SE_DEBUG_NAME\r\n"), 1u);
  EXPECT_GE(log.Count("Failed to modify privilege to SE_BACKUP_NAME\r\n"), 1u);
  // The scripted failure belongs to the process and not to this test's handle source; left in
  // place it would reach the tests that run after it.
  winsim::privileges::ResetScript();
}

TEST(OpenFileDetectorTest, RealTableFindsAFileAnotherProcessWrites) {
  testbed::LogCapture log;
  testbed::TempMachineRoot root;
  // The profile supplies the drive letters the real source reports. D: is a CD-ROM device and must
  // drop out of the drive map, as E: does in the fixture.
  ASSERT_EQ(winsim::profile::Replace(R"({"drives": {"C:": "\\Device\\HarddiskVolume2", "D:": "\\Device\\CdRom0"}})"),
            0u);
  std::filesystem::create_directories(root.path() / "drives" / "c" / "Data");
  const std::filesystem::path file = root.path() / "drives" / "c" / "Data" / "held.txt";
  // The helper opens the file for writing and keeps it open until its standard input ends, so the
  // handle exists for the whole walk.
  testbed::FileHolder held(CHILD_HELPER_PATH, "hold " + file.string());
  ASSERT_GT(held.pid(), 0);

  OpenFileDetector detector;
  EXPECT_EQ(detector.driveMap(),
            (std::vector<std::pair<std::wstring, std::wstring>>{{L"C:", L"\\Device\\HarddiskVolume2"}}));
  std::vector<std::uint8_t> buffer(kQueryBufferSize);
  std::vector<HandleCheckResult> mine;
  winsim::Event stop(winsim::Event::ResetMode::kManual, false);
  // No source is set, in the options or in the detector above, so both use the default one and see
  // real handles.
  EnumerationOptions options;
  options.progressFile = log.folder() / "quabbin.stat";
  ASSERT_TRUE(EnumerateOpenFiles(
      [&](const SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX* entry) {
        // Handles of other processes vary from machine to machine, so only the helper's are
        // classified.
        if (entry->UniqueProcessId != static_cast<std::uintptr_t>(held.pid())) return;
        HandleCheckResult r = ClassifyHandle(entry, buffer, detector);
        if (r.reason == Included) mine.push_back(r);
      },
      &stop, options));
  // The helper opens the file once, so exactly one of its handles may be included, with its path
  // given back in drive-letter form.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(std::wstring(mine[0].path), L"C:\\Data\\held.txt");
  EXPECT_EQ(mine[0].GrantedAccess, handles::kFileGenericWrite);
  EXPECT_EQ(std::wstring(mine[0].typeName), L"File");
}

}  // namespace
