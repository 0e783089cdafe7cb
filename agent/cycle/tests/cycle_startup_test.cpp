// The cycle from its entry to the check-in on the BIOS machine: a result code per script or
// configuration, the stop checks, the start-up settings and what the steps write to rezeze.cfg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "agent/cycle/cycle_state.h"
#include "common/logging/log_manager.h"
#include "common/registry/registry_access.h"
#include "cycle_test_support.h"
#include "protocol/connection/conn_keep_alive.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/discovery_fixture.h"
#include "winsim/privileges/privileges.h"

namespace fs = std::filesystem;

namespace cycle_test {
namespace {

using testbed::Reaction;

class StartupTest : public CycleTest {};

struct CodeRow {
  const char* name;
  std::string cfg;                                // lines after SERVER and PORT
  std::function<void(StartupTest&)> prepare;      // after Fresh
  AgentMainResult code;
  std::vector<std::string> lines;                 // in the row's log
};

// Puts a directory where the cycle expects a file, so that no file can be read or created under
// that name. Deleting the file would not do for the ignore lists: Fresh removes them before each
// row and the cycle still gets past them. remove_all comes first because create_directory fails on
// a name that a regular file holds.
void Directory(const char* name) {
  fs::remove_all(conn_test::ConnTest::Folder() / name);
  fs::create_directory(conn_test::ConnTest::Folder() / name);
}

// Each row breaks one thing and leaves the rest as Fresh made it, so the code tells at which step
// the cycle gave up. The custom_ignore.cfg row is different: the cycle warns, carries on and ends
// with kCycleNoWork.
TEST_F(StartupTest, ResultCodeTable) {
  const conn_test::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  // The returned lambda holds its own copy of the reaction, because the row runs it after this
  // call has returned. The method name is kept as a bare pointer, so pass a string literal, as the
  // rows do.
  auto script = [](const char* method, Reaction reaction) {
    return [method, reaction](StartupTest& t) { t.Appliance().Script(method, reaction); };
  };
  // Fresh writes both SERVER and PORT, so the rows about a missing server, a missing port or the
  // refused port overwrite rezeze.cfg as a whole; lines added through `cfg` could not take a key
  // away.
  const CodeRow rows[] = {
      {"rezeze.cfg unreadable", "", [](StartupTest&) { Directory("rezeze.cfg"); }, kCycleConfigFailed,
       {Error("Configuration file rezeze.cfg missing or invalid\r\n")}},
      {"no server", "", [](StartupTest&) { testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\r\nPORT=9090\r\n"); },
       kCycleConfigFailed, {Error("Invalid configuration or cannot obtain remote url\r\n")}},
      {"rezeze_ignore.cfg missing", "", [](StartupTest&) { Directory("rezeze_ignore.cfg"); }, kCycleIgnoreConfigFailed,
       {Error("Configuration file rezeze_ignore.cfg missing\r\n")}},
      {"custom_ignore.cfg missing", "", [](StartupTest&) { Directory("custom_ignore.cfg"); }, kCycleNoWork,
       {Warn("Configuration file custom_ignore.cfg missing\r\n")}},
      {"connection refused", "",
       [&](StartupTest&) { testbed::WriteAll(Folder() / "rezeze.cfg", "SERVER=localhost\r\nPORT=" + port + "\r\n"); },
       kCycleConnectFailed,
       {Warn("Failed to establish a connection with appliance: IP: localhost Port: " + port + " \r\n")}},
      {"no port", "", [](StartupTest&) { testbed::WriteAll(Folder() / "rezeze.cfg", "SERVER=localhost\r\n"); },
       kCycleConnectFailed, {Warn("Failed to establish a connection with appliance: IP: localhost Port:  \r\n")}},
      {"getUuid refused", "", script("getUuid", Reaction::Invalid(2, "no uuid today")), kCycleNoGuid,
       {Error("Failed to obtain a GUID from appliance\r\n")}},
      {"GUID that leaves the folder", "",
       [](StartupTest& t) { t.Appliance().WithState([](testbed::ManagerState& s) { s.uuid = "../x"; }); },
       kCycleNoGuid, {Error("Failed to obtain a GUID from appliance\r\n")}},
      {"isRegistered refused", "", script("isRegistered", Reaction::Invalid(3, "registry down")),
       kCycleRegistrationUnknown, {Warn("isRegistered failed: ")}},
      {"keep-alive not made", "",
       [](StartupTest&) { CConnKeepAlive::SetFailureForTesting(CConnKeepAlive::FailurePoint::kCreate, "no timer"); },
       kCycleKeepAliveFailed, {Error("no timer\r\n")}},
      {"keep-alive not started", "",
       [](StartupTest&) { CConnKeepAlive::SetFailureForTesting(CConnKeepAlive::FailurePoint::kStart, "no event"); },
       kCycleKeepAliveFailed, {Error("no event\r\n")}},
      {"registration without answer", "", script("registerProtectedSystem", Reaction::Invalid(4, "busy")),
       kCycleRegistrationNoAnswer, {"Current system is not registered\r\n"}},
      {"registration refused", "", script("registerProtectedSystem", Reaction::Value("another-system")),
       kCycleRegistrationRefused, {}},
      {"virtualization check fails", "", script("applianceCanVirtualize", Reaction::AppException(6, "vm check broke")),
       kCycleCanVirtualizeFailed, {Info("applianceCanVirtualize TException: vm check broke. \r\n")}},
      {"features fail", "", script("getApplianceFeatures", Reaction::Invalid(5, "no map")), kCycleFeaturesFailed,
       {Info("TException: ")}},
      {"cluster probe loses the connection", "ENABLE_CSV=true\r\nALLOWED_RETRIES=1\r\n",
       script("getClusterInfo", Reaction::Close().Always()), kCycleClusterProbeFailed, {Info("TException: ")}},
      {"checkin refused with an exception", "", script("checkin", Reaction::Invalid(7, "not now")), kCycleCheckinFailed,
       {Info("InvalidOperation: not now.\r\n")}},
      {"checkin refused", "", script("checkin", Reaction::Value("false")), kCycleCheckinRefused,
       {Error("An error ocurred while trying to check-in in the appliance\r\n")}},
      {"getProtectedSystem refused", "", script("getProtectedSystem", Reaction::Invalid(8, "no record")),
       kCycleGetProtectedSystemFailed, {Info("InvalidOperation: no record.\r\n")}},
      {"getPendingJob fails", "", script("getPendingJob", Reaction::AppException(6, "queue broke")),
       kCycleGetPendingJobFailed, {Info("TException: queue broke \r\n")}},
  };
  for (const CodeRow& row : rows) {
    // Fresh must run before `prepare`, since it clears the scripts and rewrites the files that the
    // row sets up.
    Fresh(row.cfg);
    if (row.prepare) row.prepare(*this);
    EXPECT_EQ(Cycle(), row.code) << row.name << "\n" << RowLog();
    // The count is of a piece of text, so an entry without a line end, such as "isRegistered
    // failed: ", matches whatever detail follows it. A message logged twice fails the row.
    for (const std::string& line : row.lines) EXPECT_EQ(RowCount(line), 1u) << row.name << ": " << line << "\n" << RowLog();
  }
  Fresh();
}

// The cases whose effects reach beyond the log line.
TEST_F(StartupTest, FailedConnectionAndRefusedGuidLeaveTheirMarks) {
  const conn_test::RefusingPort refusing;
  Fresh();
  testbed::WriteAll(Folder() / "rezeze.cfg", "SERVER=localhost\r\nPORT=" + std::to_string(refusing.port()) + "\r\n");
  ASSERT_EQ(Cycle(), kCycleConnectFailed);
  // The failed connection must also reach the status file, which is written apart from the log.
  EXPECT_NE(StatusFile().find("\"is_connected_bm\": false"), std::string::npos) << StatusFile();

  // A GUID that is no file name is never stored, and the housekeeping sees none.
  Fresh();
  Appliance().WithState([](testbed::ManagerState& s) { s.uuid = "a:b"; });
  ASSERT_EQ(Cycle(), kCycleNoGuid);
  EXPECT_EQ(Cfg().find("GUID"), std::string::npos) << Cfg();
  EXPECT_EQ(RowCount(Warn("The GUID from the appliance is refused: \"a:b\" cannot be part of a file name.\r\n")), 1u)
      << RowLog();
  // And one left in rezeze.cfg by hand is refused too, without asking the appliance.
  Fresh("GUID=..\\\\x\r\n");
  ASSERT_EQ(Cycle(), kCycleNoGuid);
  // Fresh moves the row's marks but does not empty the journal, so this count covers the whole
  // test: one call from the "a:b" row, none from the refused connection and none from this row.
  EXPECT_EQ(Appliance().Calls("getUuid"), 1u);  // only the earlier row's
}

TEST_F(StartupTest, ARegistrationKeepsOnlyTheBitmapsTheNewRecordNeeds) {
  Fresh();
  const std::string guid = Guid();
  // The record's volume, learnt from a registration refused on purpose.
  Appliance().Script("registerProtectedSystem", Reaction::Value("another-system"));
  ASSERT_EQ(Cycle(), kCycleRegistrationRefused);
  const std::string volume = Appliance().WithState([](testbed::ManagerState& s) {
    return s.registrations.at(0).system.volumes.at(0).uuid;
  });
  // Takes the 36 characters after the brace: 32 hex digits and 4 hyphens. An id without a brace
  // works too, because npos + 1 wraps to 0 and the text is taken from its start.
  const std::string key = volume.substr(volume.find('{') + 1, 36);
  std::string underscored = key;
  // The file names carry the volume id with underscores, in the form that `other` below shows for
  // an all-zero id.
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  const std::string own = guid + "_" + underscored + "_";
  // A volume that is not in the new record. Its transferbitmap.bin is expected to go although the
  // same kind of file stays for the machine's own volume.
  const std::string other = guid + "_00000000_0000_0000_0000_000000000000_";
  const std::vector<std::string> kept = {own + "transferbitmap.bin", own + "verification_used_blocks_bitmap.bin",
                                         own + "local_cache_temp_verification_missing_blocks_bitmap.bin",
                                         own + "local_cache_missing_blocks.bin"};
  const std::vector<std::string> deleted = {own + "hash.bin", own + "lsn.bin", own + "state.bin", own + "scratchhash.bin",
                                            other + "transferbitmap.bin", other + "hash.bin"};
  Fresh();
  for (const auto& name : kept) testbed::WriteAll(Folder() / name, "x");
  for (const auto& name : deleted) testbed::WriteAll(Folder() / name, "x");
  // This name ends like a deleted one but lacks the GUID prefix, so it shows that the clean-up
  // keeps to this machine's files.
  testbed::WriteAll(Folder() / "unrelated_hash.bin", "x");
  const AgentMainResult result = Cycle();
  ASSERT_TRUE(result == kCycleNoWork || result == kCycleNoWorkUpdate) << RowLog();
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(Folder() / name)) << name;
  for (const auto& name : deleted) EXPECT_FALSE(fs::exists(Folder() / name)) << name;
  EXPECT_TRUE(fs::exists(Folder() / "unrelated_hash.bin"));
  EXPECT_EQ(RowCount("Local registration with guid: " + guid), 1u) << RowLog();
}

// An unknown method is treated as an appliance without the check, and the cycle goes on to
// register. An application error from the same call ends the cycle instead, as the result-code
// table shows.
TEST_F(StartupTest, AnApplianceThatCannotTellAboutVirtualizationRegistersWithoutTheCheck) {
  Fresh();
  Appliance().Script("applianceCanVirtualize", Reaction::UnknownMethod());
  const AgentMainResult result = Cycle();
  ASSERT_TRUE(result == kCycleNoWork || result == kCycleNoWorkUpdate) << RowLog();
  EXPECT_EQ(RowCount(Info("Appliance virtualization check not supported. \r\n")), 1u) << RowLog();
  const bool bootVmCheck =
      Appliance().WithState([](testbed::ManagerState& s) { return s.registrations.at(0).system.bootVMCheck; });
  EXPECT_FALSE(bootVmCheck);

  Fresh();  // the default answer, true
  // Accepts each result up to kCycleDone, which relies on the order of the enum's values: a code
  // added there must keep the failures above it.
  ASSERT_LE(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(RowCount(Info("Setting boot VM check: Enabled. \r\n")), 1u) << RowLog();
}

TEST_F(StartupTest, WithoutSystemInformationTheCycleEnds) {
  // A fatal assertion inside the helper only returns from the helper, so the macro is needed to
  // stop the test when the profile could not be edited.
  ASSERT_NO_FATAL_FAILURE(discovery_test::EditProfile([](picojson::object& profile) {
    picojson::object network;
    network["allocation_fails"] = picojson::value(true);
    profile["network"] = picojson::value(network);
  }));
  Fresh();
  EXPECT_EQ(Cycle(), kCycleSystemInfoFailed);
  EXPECT_EQ(RowCount(Error("Cannot create system info.\r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount(Info("Cannot load system info. \r\n")), 1u) << RowLog();
  EXPECT_EQ(Appliance().Calls("registerProtectedSystem"), 0u);
}

TEST_F(StartupTest, StopChecks) {
  // Set before the cycle: seen only after the first privilege.
  Fresh();
  EXPECT_EQ(Cycle(true), kCycleStopDuringPrivileges);
  EXPECT_EQ(RowCount(Info("Successfully modified privilege to SE_SYSTEM_ENVIRONMENT_NAME\r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount("SE_BACKUP_NAME"), 0u) << RowLog();
  // An empty journal shows that the stop came before the appliance was contacted at all.
  EXPECT_TRUE(RowJournal().empty());

  // A stop check is pinned from both sides: `made` proves that the cycle got as far as the check,
  // and `notMade` that it went no further.
  struct Row {
    AgentMainResult at;
    const char* made;     // the last call before the check
    const char* notMade;  // the call after it
  } rows[] = {
      {kCycleStopAfterGuid, "getUuid", "isRegistered"},
      {kCycleStopBeforeCheckin, "registerProtectedSystem", "checkin"},
      {kCycleStopAfterRecord, "getProtectedSystem", "getPendingJob"},
  };
  for (const Row& row : rows) {
    Fresh("", {1});
    // StopAt has to follow Fresh, which clears the stop check hook.
    StopAt(row.at);
    EXPECT_EQ(Cycle(), row.at) << RowLog();
    const std::vector<std::string> calls = RowCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), row.made), calls.end()) << row.at;
    for (const char* later : {row.notMade, "sendAgentConfiguration"})
      EXPECT_EQ(std::find(calls.begin(), calls.end(), later), calls.end()) << row.at << " " << later;
    // The throttling step did not run: the one policy fetch is the end steps' business hours.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "getParamsJSON"), 1) << row.at;
    // With the policy fetch counted once and found last, nothing else was asked of the appliance
    // after the end steps began.
    EXPECT_EQ(calls.back(), "getParamsJSON") << row.at;
  }
}

// A privilege that cannot be enabled warns and the cycle goes on; one the account lacks counts as
// enabled, as the token calls report it.
TEST_F(StartupTest, PrivilegeFailuresOnlyWarn) {
  Fresh();
  winsim::privileges::ScriptFailure(winsim::privileges::Step::kLookup, 1313);
  const AgentMainResult result = Cycle();
  EXPECT_TRUE(result == kCycleNoWork || result == kCycleNoWorkUpdate) << RowLog();
  for (const char* name : {"SE_SYSTEM_ENVIRONMENT_NAME", "SE_BACKUP_NAME", "SE_MANAGE_VOLUME_NAME"})
    EXPECT_EQ(RowCount(Warn(std::string("Failed to modify privilege to ") + name + "\r\n")), 1u) << RowLog();
  // The scripted failure stays in force for every lookup, so each of the three privileges adds one
  // of these lines to its own warning.
  EXPECT_EQ(RowCount(Warn("Failed LookupPrivilegeValue\n")), 3u);

  Fresh();
  winsim::privileges::ScriptNotHeld(L"SeBackupPrivilege");
  ASSERT_LE(Cycle(), kCycleDone);
  EXPECT_EQ(RowCount(Info("Successfully modified privilege to SE_BACKUP_NAME\r\n")), 1u) << RowLog();
  EXPECT_EQ(RowCount("Failed to modify privilege"), 0u) << RowLog();
}

TEST_F(StartupTest, StartUpSettings) {
  CLogManager& log = CLogManager::GetInstance();
  // The log manager is one object for the process and Fresh does not touch its verbose flag, so
  // the test sets a known start. For the same reason the order of the cycles below matters.
  log.SetVerbose(false);
  // Without a server each cycle ends after the settings, with code 1.
  auto settingsOnly = [&](const std::string& lines) {
    // Fresh writes a file with SERVER and PORT; the next line replaces it with one that has
    // neither, so the cycle stops before it looks for the appliance.
    Fresh();
    testbed::WriteAll(Folder() / "rezeze.cfg", "[Config]\r\n" + lines);
    return Cycle();
  };
  ASSERT_EQ(settingsOnly("VERBOSE_LOGGING=false\r\nMINIDUMP_FULL=true\r\n"), kCycleConfigFailed);
  EXPECT_FALSE(log.verbose());
  EXPECT_EQ(RowCount(Info("Full dump enabled\r\n")), 1u) << RowLog();
  ASSERT_EQ(settingsOnly("MINIDUMP_FULL=false\r\n"), kCycleConfigFailed);
  EXPECT_TRUE(log.verbose());  // the default is "true"
  EXPECT_EQ(RowCount(Info("Full dump disabled\r\n")), 1u) << RowLog();
  // Once on, verbose output stays on.
  ASSERT_EQ(settingsOnly("VERBOSE_LOGGING=false\r\n"), kCycleConfigFailed);
  EXPECT_TRUE(log.verbose());

  // The status keys of the start: the version, the cache path (an empty one removes the key), d2c.
  ASSERT_EQ(settingsOnly("LOCAL_CACHE_PATH=D:\\cache\r\n"), kCycleConfigFailed);
  // The version text ends in a space because no InstallVersion has been written yet. This check
  // must therefore stay ahead of the registry writes below.
  const std::string status = StatusFile();
  EXPECT_NE(status.find("\"agent_version\": \"Voduzo Agent \""), std::string::npos) << status;
  EXPECT_NE(status.find("\"local_cache_path\": \"D:\\\\cache\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"is_d2c\": false"), std::string::npos) << status;
  // Fresh leaves service_status.json in place, so the path from the cycle before is still in the
  // file and its absence afterwards means that this cycle removed it.
  ASSERT_EQ(settingsOnly("LOCAL_CACHE_PATH=\r\n"), kCycleConfigFailed);
  EXPECT_EQ(StatusFile().find("local_cache_path"), std::string::npos) << StatusFile();
  // The installed version, cut to three parts.
  for (const auto& [installed, shown] : {std::pair{L"5.1.0.123", "5.1.0"}, std::pair{L"5.1.0.1.2", "5.1.0.1.2"}}) {
    ASSERT_TRUE(WriteRegistryString(kAgentRegistryKey, L"InstallVersion", installed, false));
    ASSERT_EQ(settingsOnly(""), kCycleConfigFailed);
    EXPECT_NE(StatusFile().find(std::string("\"agent_version\": \"Voduzo Agent ") + shown + "\""), std::string::npos)
        << StatusFile();
  }
}

TEST_F(StartupTest, TheSwitchesThatRewriteRezezeCfg) {
  const conn_test::RefusingPort refusing;
  // Each cycle ends at the refused connection, after the switches.
  auto refused = [&](const std::string& lines) {
    // Only writes the file and leaves running the cycle to the caller, who can then set the file's
    // time or read it first.
    Fresh();
    testbed::WriteAll(Folder() / "rezeze.cfg",
                      "[Config]\r\nSERVER=localhost\r\nPORT=" + std::to_string(refusing.port()) + "\r\n" + lines);
  };
  // WRITERS_EXCLUDE is present here because a missing one is added by the cycle, which would be a
  // second reason to rewrite the file.
  refused("USE_VIRURED=true\r\nUSE_ZIROVAD=false\r\nWRITERS_EXCLUDE=\r\n");
  ASSERT_EQ(Cycle(), kCycleConnectFailed);
  EXPECT_NE(Cfg().find("USE_ZIROVAD=true"), std::string::npos) << Cfg();
  // Set back by hand, it is rewritten by the next cycle again.
  testbed::WriteAll(Folder() / "rezeze.cfg",
                    "[Config]\r\nSERVER=localhost\r\nPORT=" + std::to_string(refusing.port()) +
                        "\r\nUSE_VIRURED=true\r\nUSE_ZIROVAD=false\r\nWRITERS_EXCLUDE=\r\n");
  // There is no Fresh before this cycle, so it has to pick up the edited file by itself and not go
  // by what the previous cycle loaded.
  ASSERT_EQ(Cycle(), kCycleConnectFailed);
  EXPECT_NE(Cfg().find("USE_ZIROVAD=true"), std::string::npos) << Cfg();

  // An existing WRITERS_EXCLUDE, empty or not, leaves the file as it was.
  for (const char* value : {"", "{4dc3bdd4-ab48-4d07-adb0-3bee2926fd7f}"}) {
    refused(std::string("WRITERS_EXCLUDE=") + value + "\r\n");
    const fs::path cfg = Folder() / "rezeze.cfg";
    // A time 400 days back cannot be mistaken for a save made during the test, even where file
    // times are coarse.
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(cfg, old);
    const std::string before = Cfg();
    ASSERT_EQ(Cycle(), kCycleConnectFailed);
    // The time is compared as well as the text, because saving identical content would leave the
    // text equal.
    EXPECT_EQ(fs::last_write_time(cfg), old) << value;
    EXPECT_EQ(Cfg(), before);
  }
  refused("");
  ASSERT_EQ(Cycle(), kCycleConnectFailed);
  // A missing key is added with an empty value, after which later cycles find it present and leave
  // the file alone.
  EXPECT_NE(Cfg().find("WRITERS_EXCLUDE=\r\n"), std::string::npos) << Cfg();
}

// On a BIOS machine the dumps question is never asked and SEND_DUMPS_NEXT stays as it is.
TEST_F(StartupTest, BiosMachinesAskNothingAboutDumps) {
  Fresh("", {0, 1, 2, 3, 4, 5, 6, 7, 8});
  // On the UEFI machine this answer makes the cycle write SEND_DUMPS_NEXT=true, so the missing key
  // below confirms that the answer was never used.
  Appliance().Script("canTransferDumps", Reaction::Value("false"));
  ASSERT_LE(Cycle(), kCycleDone) << RowLog();
  EXPECT_EQ(Appliance().Calls("canTransferDumps"), 0u);
  EXPECT_EQ(Cfg().find("SEND_DUMPS_NEXT"), std::string::npos) << Cfg();
  EXPECT_EQ(RowCount("Direct EFI dump transfer"), 0u);
}

TEST_F(StartupTest, ClusterVolumeTrackingOnlyForExactlyTrue) {
  // The comparison is exact: another letter case, a number or an empty value all count as off, and
  // the appliance is not probed.
  for (const char* value : {"True", "1", ""}) {
    Fresh(std::string("ENABLE_CSV=") + value + "\r\n");
    ASSERT_LE(Cycle(), kCycleDone) << RowLog();
    EXPECT_EQ(RowCount(Info("Cluster volumes tracking is disabled. \r\n")), 1u) << value;
    EXPECT_EQ(Appliance().Calls("getClusterInfo"), 0u) << value;
  }
  struct Row {
    Reaction probe;
    const char* line;
  } rows[] = {
      {Reaction{}, "Cluster volumes tracking is supported. \r\n"},
      {Reaction::UnknownMethod(), "Cluster volumes tracking is not supported. \r\n"},
      {Reaction::AppException(6, "cluster broke"), "TApplicationException: cluster broke \r\n"},
  };
  for (const Row& row : rows) {
    Fresh("ENABLE_CSV=true\r\n");
    Appliance().Script("getClusterInfo", row.probe);
    // Success, an unknown method and an application error all let the cycle finish. A lost
    // connection at this call ends it, as the result-code table shows.
    ASSERT_LE(Cycle(), kCycleDone) << RowLog();
    EXPECT_EQ(RowCount(Info(row.line)), 1u) << row.line << "\n" << RowLog();
    const std::vector<testbed::JournalEntry> journal = RowJournal();
    const auto probe = std::find_if(journal.begin(), journal.end(),
                                    [](const testbed::JournalEntry& e) { return e.method == "getClusterInfo"; });
    // Fatal, because the next line dereferences the iterator.
    ASSERT_NE(probe, journal.end());
    EXPECT_EQ(probe->Arg("uuid"), "0000000000000000deadbeef");
  }
}

}  // namespace
}  // namespace cycle_test
