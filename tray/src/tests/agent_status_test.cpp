/*
 * Checks how a status document becomes an AgentStatus record, and how that record becomes display
 * texts and a tray logo. The table tests turn JSON text into a document with Parse, pass it to
 * UpdateFromJson, and compare the record through TrayText and the backup time texts, or ask
 * SelectLogo for the icon. One suite starts a step earlier, with a file made by the agent's writer
 * and read back from disk. Backup times are shown in local time, so the tests that format them set
 * TZ first; it is a setting of the whole process and stays as the last test left it.
 */
#include "tray/src/agent_status.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/status/service_status_file.h"
#include "testbed/status_file/status_file.h"
#include "testbed/temp_dir/temp_dir.h"
#include "tray/src/logo_resources.h"
#include "tray/src/status_monitor.h"

namespace {

// A text that does not parse is reported but does not stop the test; the caller then works with
// whatever the document holds.
Json::Value Parse(const std::string& text) {
  Json::Value document;
  EXPECT_TRUE(ParseStatusDocument(text, &document)) << text;
  return document;
}

// The fields a case checks, as the popup shows them.
struct Shown {
  // The initial values are what an empty object gives, so a case names just its differences. Idle
  // and Disabled are the results for a missing backup status and a missing cache path; a record
  // that was only reset has dashes there.
  std::string connection = "-", timeFrame = "-", mode = "-", backup = "Idle";
  int progress = 0;
  std::string cacheState = "Disabled", cacheHealth = "-", utilization, cachePath, version;
  std::string lastBackup = "Last Backup: -", lastSuccess = "Last Successful Backup: -";
};

// `converts` is the result expected from UpdateFromJson. `shown` is checked in both outcomes, so a
// refused document has a defined record too.
struct StatusCase {
  const char* name;
  const char* json;
  bool converts;
  Shown shown;
};

// Lets googletest report a failing case by name instead of dumping the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class UpdateFromJsonTest : public ::testing::TestWithParam<StatusCase> {
 protected:
  // The expected times are written for UTC; in another zone 1721380800 would not read 09:20.
  void SetUp() override { setenv("TZ", "UTC0", 1); }
};

TEST_P(UpdateFromJsonTest, FillsTheRecordFromAResetOne) {
  const StatusCase& c = GetParam();
  AgentStatus status;
  // Set before any update, to show below that a document leaves the service state alone, whether
  // it converts or not.
  status.serviceState = TrayServiceState::Running;
  // Left-overs of an earlier document must not survive the update.
  ASSERT_TRUE(status.UpdateFromJson(Parse(R"({"is_connected_bm": true, "agent_version": "old", "is_d2c": true,
      "local_cache_path": "E:\\c", "backup_progress": "9", "backup_status": "Running"})")));
  // Conversion is all or nothing. In ObjectWhereABooleanBelongs the version "v" is readable, yet
  // the expected version is empty, because one member of the wrong kind leaves the whole record
  // reset.
  EXPECT_EQ(status.UpdateFromJson(Parse(c.json)), c.converts);
  const Shown& e = c.shown;
  EXPECT_EQ(status.serviceState, TrayServiceState::Running);
  // Comparing through TrayText checks the wording the user sees together with the value behind it.
  EXPECT_EQ(TrayText(status.connection), e.connection);
  EXPECT_EQ(TrayText(status.timeFrame), e.timeFrame);
  EXPECT_EQ(TrayText(status.agentMode), e.mode);
  EXPECT_EQ(TrayText(status.backupStatus), e.backup);
  EXPECT_EQ(status.backupProgress, e.progress);
  EXPECT_EQ(TrayText(status.localCacheState), e.cacheState);
  EXPECT_EQ(TrayText(status.localCacheHealth), e.cacheHealth);
  EXPECT_EQ(status.localCacheUtilization, e.utilization);
  EXPECT_EQ(status.localCachePath, e.cachePath);
  EXPECT_EQ(status.agentVersion, e.version);
  EXPECT_EQ(status.LastBackupText(), e.lastBackup);
  EXPECT_EQ(status.LastSuccessfulBackupText(), e.lastSuccess);
}

// What a reset record shows, apart from the backup status an absent key gives.
Shown AfterReset() {
  Shown s;
  // Reset alone leaves these two unknown, while converting an empty object turns them into Idle
  // and Disabled. That difference tells a refused document from an empty one.
  s.backup = "-";
  s.cacheState = "-";
  return s;
}

// Takes the record by value, so the change is made to a copy; With({}, ...) starts from the
// results of an empty object.
Shown With(Shown s, void (*change)(Shown&)) {
  change(s);
  return s;
}

// Progress is read from the number the text starts with: " +42" and "42%" both give 42. Results
// outside 0 to 100, such as 101, -1 or a number beyond 64 bits, give 0. A null member counts as
// absent. With an empty cache path the cache is disabled, and the health and utilization members
// beside it are ignored. In the Full case the two times lie 3600 seconds apart, hence 09:20 and
// 08:20.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFromJsonTest,
    ::testing::Values(
        StatusCase{"EmptyObject", "{}", true, {}},
        StatusCase{"Full",
                   R"({"is_connected_bm": true, "schedule_is_bus_time": false, "is_d2c": false,
                       "last_completed_backup_time": "1721380800", "last_backup_success_time": "1721377200",
                       "local_cache_path": "D:\\cache", "local_cache_status_is_success": true,
                       "local_cache_storage_utilization": "12", "backup_status": "Paused",
                       "backup_progress": "57", "agent_version": "Voduzo Agent 4.2.1", "other": [1]})",
                   true,
                   {"Connected", "Non-Business Hours", "Local", "Paused", 57, "Enabled", "Healthy", "12", "D:\\cache",
                    "Voduzo Agent 4.2.1", "Last Backup: Jul 19, 2024 09:20",
                    "Last Successful Backup: Jul 19, 2024 08:20"}},
        StatusCase{"LowerCaseRunningIsInvalid", R"({"backup_status": "running"})", true,
                   With({}, [](Shown& s) { s.backup = "Invalid"; })},
        StatusCase{"ProgressAbove100", R"({"backup_status": "Running", "backup_progress": "101"})", true,
                   With({}, [](Shown& s) { s.backup = "Running"; })},
        StatusCase{"ProgressNegative", R"({"backup_progress": "-1"})", true, {}},
        StatusCase{"Progress42", R"({"backup_progress": " +42"})", true, With({}, [](Shown& s) { s.progress = 42; })},
        StatusCase{"ProgressWithPercentSign", R"({"backup_progress": "42%"})", true,
                   With({}, [](Shown& s) { s.progress = 42; })},
        StatusCase{"ProgressBeyond64Bits", R"({"backup_progress": "99999999999999999999999"})", true, {}},
        StatusCase{"CachePathWithoutStatus", R"({"local_cache_path": "D:\\lc", "is_d2c": true})", true,
                   With({}, [](Shown& s) {
                     // The path alone enables the cache. A missing success flag means Not checked,
                     // which differs from the explicit false in the next case, shown as Not
                     // healthy.
                     s.cacheState = "Enabled", s.cacheHealth = "Not checked", s.cachePath = "D:\\lc";
                     s.mode = "Direct to Cloud";
                   })},
        StatusCase{"UnhealthyCache",
                   R"({"local_cache_path": "D:\\lc", "local_cache_status_is_success": false})", true,
                   With({}, [](Shown& s) { s.cacheState = "Enabled", s.cacheHealth = "Not healthy", s.cachePath = "D:\\lc"; })},
        StatusCase{"EmptyPathWithStatusFalse",
                   R"({"local_cache_path": "", "local_cache_status_is_success": false,
                       "local_cache_storage_utilization": "40"})",
                   true, {}},
        StatusCase{"NullMembers",
                   R"({"is_connected_bm": null, "schedule_is_bus_time": null, "is_d2c": null,
                       "local_cache_path": null, "backup_status": null, "backup_progress": null,
                       "agent_version": null, "last_completed_backup_time": null})",
                   true, {}},
        StatusCase{"NumbersConvert",
                   R"({"is_connected_bm": 0, "schedule_is_bus_time": 2, "backup_progress": 30,
                       "last_completed_backup_time": 1721380800, "last_backup_success_time": 1721380800})",
                   true,
                   With({}, [](Shown& s) {
                     // A number stands in for a boolean, 0 as false and 2 as true, and whole
                     // numbers are accepted where the agent writes text, for the progress and both
                     // times.
                     s.connection = "Disconnected", s.timeFrame = "Business Hours", s.progress = 30;
                     s.lastBackup = "Last Backup: Jul 19, 2024 09:20";
                     s.lastSuccess = "Last Successful Backup: Jul 19, 2024 09:20";
                   })},
        StatusCase{"ObjectWhereABooleanBelongs", R"({"is_connected_bm": {}, "agent_version": "v"})", false,
                   AfterReset()},
        StatusCase{"TextWhereABooleanBelongs", R"({"agent_version": "v", "is_d2c": "true"})", false, AfterReset()},
        StatusCase{"ArrayWhereATextBelongs", R"({"backup_status": ["Idle"]})", false, AfterReset()},
        StatusCase{"NotAnObject", R"(["is_connected_bm", true])", false, AfterReset()}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at a new record first, then fills some fields and resets, so the values after Reset cannot
// simply be untouched defaults.
TEST(AgentStatusTest, ResetKeepsOnlyTheServiceState) {
  AgentStatus status;
  EXPECT_EQ(status.serviceState, TrayServiceState::NotRunning);
  EXPECT_EQ(TrayText(status.backupStatus), "-");
  status.serviceState = TrayServiceState::Running;
  status.agentVersion = "v";
  status.backupProgress = 5;
  status.localCacheState = TrayCacheState::Enabled;
  status.Reset();
  EXPECT_EQ(status.serviceState, TrayServiceState::Running);
  EXPECT_EQ(status.agentVersion, "");
  EXPECT_EQ(status.backupProgress, 0);
  // Unknown, not Disabled: Disabled is a finding from a document that names no cache path, and
  // after a reset there is no document.
  EXPECT_EQ(status.localCacheState, TrayCacheState::Unknown);
}

// `running` is the answer the service query gives; everything else the choice depends on comes
// from `json`.
struct LogoCase {
  const char* name;
  bool running;
  const char* json;
  TrayLogo logo;
};

void PrintTo(const LogoCase& c, std::ostream* os) { *os << c.name; }

class SelectLogoTest : public ::testing::TestWithParam<LogoCase> {};

TEST_P(SelectLogoTest, FirstRuleThatApplies) {
  const LogoCase& c = GetParam();
  AgentStatus status;
  status.serviceState = TrayServiceState::Running;  // the rule asks the query, never this field
  ASSERT_TRUE(status.UpdateFromJson(Parse(c.json)));
  // Counts the calls, since the service must be asked exactly once for a choice, also in the cases
  // where the document alone might seem to settle it.
  int queries = 0;
  EXPECT_EQ(status.SelectLogo([&] { ++queries; return c.running; }), c.logo);
  EXPECT_EQ(queries, 1);
}

// The cases fix the order of the rules. A stopped service gives red whatever the document says,
// then an explicit disconnect gives red even during a backup. Running or Paused gives blue before
// the times are looked at: PausedAndConnected has times 1 and 2, which would otherwise be red.
// After that, equal times give green and different ones red. With no completed backup the logo is
// the default, and a missing connection key does not count as disconnected.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectLogoTest,
    ::testing::Values(
        LogoCase{"EmptyDocumentRunning", true, "{}", TrayLogo::Default},
        LogoCase{"PausedAndConnected", true,
                 R"({"is_connected_bm": true, "backup_status": "Paused", "last_completed_backup_time": "1",
                     "last_backup_success_time": "2"})",
                 TrayLogo::Blue},
        LogoCase{"RunningBackup", true, R"({"backup_status": "Running"})", TrayLogo::Blue},
        LogoCase{"DisconnectedDuringABackup", true, R"({"is_connected_bm": false, "backup_status": "Running"})",
                 TrayLogo::Red},
        LogoCase{"EqualTimes", true,
                 R"({"is_connected_bm": true, "last_completed_backup_time": "1721380800",
                     "last_backup_success_time": "1721380800"})",
                 TrayLogo::Green},
        LogoCase{"DifferentTimes", true,
                 R"({"last_completed_backup_time": "1721380800", "last_backup_success_time": "1721377200"})",
                 TrayLogo::Red},
        LogoCase{"NoCompletedBackup", true, R"({"last_backup_success_time": "1721377200"})", TrayLogo::Default},
        LogoCase{"ServiceStoppedWhateverTheFileSays", false,
                 R"({"is_connected_bm": true, "backup_status": "Running"})", TrayLogo::Red}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentStatusTest, LogoNamesAreEmbeddedResourcesFoundWithoutRegardToCase) {
  for (TrayLogo logo : {TrayLogo::Default, TrayLogo::Red, TrayLogo::Green, TrayLogo::Blue}) {
    const std::string name(LogoResourceName(logo));
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto bytes = FindEmbeddedResource(name);
    ASSERT_TRUE(bytes) << name;
    ASSERT_TRUE(FindEmbeddedResource(upper)) << upper;
    // Compares addresses, not contents: both spellings must lead to the same embedded bytes.
    EXPECT_EQ(FindEmbeddedResource(upper)->data(), bytes->data());
    // Stops the test on a short resource, so the next line can read eight bytes from it.
    ASSERT_GT(bytes->size(), 33u);
    // The PNG signature contains no zero byte, so comparing with a string literal covers all eight
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), 8), "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(LogoResourceName(TrayLogo::Default), "default_logo");
  EXPECT_EQ(LogoResourceName(TrayLogo::Red), "red_logo");
  EXPECT_EQ(LogoResourceName(TrayLogo::Green), "green_logo");
  EXPECT_EQ(LogoResourceName(TrayLogo::Blue), "blue_logo");
  EXPECT_FALSE(FindEmbeddedResource("purple_logo"));
  // A name that is only the beginning of a resource name must not match.
  EXPECT_FALSE(FindEmbeddedResource("red_log"));
}

TEST(FormatBackupTimeTest, LocalTimeInTheClassicFormat) {
  // POSIX counts offsets west of Greenwich as positive, so the minus sign puts this zone east:
  // 09:20 UTC becomes 11:20.
  setenv("TZ", "XYZ-2", 1);  // two hours ahead of UTC
  AgentStatus status;
  status.lastCompletedBackupTime = status.lastBackupSuccessTime = "1721380800";  // 2024-07-19 09:20 UTC
  EXPECT_EQ(status.LastBackupText(), "Last Backup: Jul 19, 2024 11:20");
  EXPECT_EQ(status.LastSuccessfulBackupText(), "Last Successful Backup: Jul 19, 2024 11:20");

  // Back to UTC, since the expected texts below are written without an offset.
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(FormatBackupTime("2147483648"), "Jan 19, 2038 03:14");   // one past the 32-bit range
  EXPECT_EQ(FormatBackupTime("4102444800"), "Jan 01, 2100 00:00");
  // Negative values are real times before 1970, not errors: 86400 seconds is one day, so this is
  // midnight on the last day of 1969.
  EXPECT_EQ(FormatBackupTime("-86400"), "Dec 31, 1969 00:00");
  // Leading blanks are skipped and the text after the number is ignored, leaving 60 seconds, one
  // minute past midnight.
  EXPECT_EQ(FormatBackupTime("  60 seconds"), "Jan 01, 1970 00:01");
  // Text without a number counts as 0 and shows the start of 1970. The dash on the next line is
  // for a number that no calendar date can hold.
  EXPECT_EQ(FormatBackupTime("no number"), "Jan 01, 1970 00:00");
  EXPECT_EQ(FormatBackupTime("999999999999999999999"), "-");  // past any calendar year
}


// A file the agent's own writer made, read as the monitor reads it: each key arrives with the kind
// the tray converts, and each backup status the agent writes is one the tray knows.
struct WrittenFileCase {
  // Two separate enumerations: the agent's own, which names the text written to the file, and the
  // tray's, which that text must turn into.
  BackupStatus written;
  TrayBackupStatus read;
};

// Labels a case with the status name the agent writes, the same text that goes into the file.
void PrintTo(const WrittenFileCase& c, std::ostream* os) { *os << BackupStatusName(c.written); }

class AgentWrittenFileTest : public ::testing::TestWithParam<WrittenFileCase> {};

// Follows the whole path from the writer through the file and the parser to the record, so a key
// name or value kind on which the two programs disagree fails here.
TEST_P(AgentWrittenFileTest, EveryKeyReadsBack) {
  testbed::TempDir dir("tray-agent-file");
  const std::filesystem::path path = dir.path() / kServiceStatusFileName;
  // Flags are written as booleans and the rest as text, progress and times included.
  // kLocalCacheVerificationEnabled has no field compared below; the file has to convert with it
  // present.
  testbed::WriteAgentStatusFile(path, {{status_key::kAgentVersion, std::string("Voduzo Agent 4.2.1")},
                                       {status_key::kIsConnectedBm, true},
                                       {status_key::kScheduleIsBusTime, true},
                                       {status_key::kIsD2c, true},
                                       {status_key::kLocalCachePath, std::string("D:\\VoduzoCache")},
                                       {status_key::kLocalCacheStatusIsSuccess, false},
                                       {status_key::kLocalCacheStorageUtilization, std::string("37")},
                                       {status_key::kLocalCacheVerificationEnabled, true},
                                       {status_key::kBackupStatus, std::string(BackupStatusName(GetParam().written))},
                                       {status_key::kBackupProgress, std::string("64")},
                                       {status_key::kLastCompletedBackupTime, std::string("1721380800")},
                                       {status_key::kLastBackupSuccessTime, std::string("1721377200")}});
  // Read gives no value when it has no text to return, so the assertion comes before the text is
  // dereferenced.
  const std::optional<std::string> text = StatusFileOnDisk(path).Read();
  ASSERT_TRUE(text);
  Json::Value document;
  ASSERT_TRUE(ParseStatusDocument(*text, &document)) << *text;
  AgentStatus status;
  // Has to hold before the comparisons below mean anything, because a refused document leaves a
  // reset record.
  ASSERT_TRUE(status.UpdateFromJson(document)) << *text;
  EXPECT_EQ(status.backupStatus, GetParam().read);
  EXPECT_EQ(status.agentVersion, "Voduzo Agent 4.2.1");
  EXPECT_EQ(status.connection, TrayConnection::Connected);
  EXPECT_EQ(status.timeFrame, TrayTimeFrame::BusinessHours);
  EXPECT_EQ(status.agentMode, TrayAgentMode::DirectToCloud);
  EXPECT_EQ(status.localCachePath, "D:\\VoduzoCache");
  // No key carries this state; it follows from the cache path not being empty.
  EXPECT_EQ(status.localCacheState, TrayCacheState::Enabled);
  // The success flag was written as false, which is a failed check and not a missing one.
  EXPECT_EQ(status.localCacheHealth, TrayCacheHealth::NotHealthy);
  EXPECT_EQ(status.localCacheUtilization, "37");
  // Written as the text "64" and held as a number in the record.
  EXPECT_EQ(status.backupProgress, 64);
  // The record keeps both times as the text from the file; they become dates when a display text
  // is asked for.
  EXPECT_EQ(status.lastCompletedBackupTime, "1721380800");
  EXPECT_EQ(status.lastBackupSuccessTime, "1721377200");
}

// The status name doubles as the test's name suffix, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(EachBackupStatus, AgentWrittenFileTest,
                         ::testing::Values(WrittenFileCase{BackupStatus::Running, TrayBackupStatus::Running},
                                           WrittenFileCase{BackupStatus::Paused, TrayBackupStatus::Paused},
                                           WrittenFileCase{BackupStatus::Idle, TrayBackupStatus::Idle}),
                         [](const auto& info) { return std::string(BackupStatusName(info.param.written)); });

}  // namespace
