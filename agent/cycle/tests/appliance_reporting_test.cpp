// The reports to the appliance against the stand-in over TLS: the completion of a backup in every
// combination of rollback, backupComplete2's answer and the backup's success; the completion line;
// the previous snapshot names; the local cache verification statistics.
#include "agent/cycle/appliance_reporting.h"

#include <gtest/gtest.h>

#include "agent/cycle/log_translator.h"
#include "agent/local_cache/verification_files.h"
#include "agent/status/service_status.h"
#include "protocol/connection/tests/conn_test_support.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"

namespace {

using testbed::Reaction;

class ReportingTest : public conn_test::ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    std::filesystem::current_path(Folder());
    StartAppliance();
  }
  // A client that gives up on a lost connection at once (its stop wait answers "stopped").
  CSafeClient<BackupManagerClientEx> Connect() {
    CSafeClient<BackupManagerClientEx> client =
        CreateBackupManagerSafeClient(Settings(appliance_->ManagerPort()), [](std::uint32_t) { return true; });
    EXPECT_TRUE(client);
    return client;
  }
  // The completion calls since `from`: method, status flag and reason.
  std::vector<std::string> CompletionCalls(size_t from) {
    // `from` is the journal's size before the tested call, so calls of earlier cases stay out.
    // Other methods are skipped, which leaves just the completion calls in the order they arrived.
    std::vector<std::string> calls;
    const std::vector<testbed::JournalEntry> journal = appliance_->Journal();
    for (size_t i = from; i < journal.size(); ++i) {
      const testbed::JournalEntry& e = journal[i];
      if (e.method == "backupComplete" || e.method == "backupComplete2")
        calls.push_back(e.method + "(" + e.Arg("status") + ", " + e.Arg("reason") + ")");
    }
    return calls;
  }
};

// Runs 2 x 5 x 2 = 20 cases. The expected results are 0 when the appliance accepted the
// completion, 3 when it answered false, 1 when the call failed with no second attempt, and 2 when
// the appliance was told of a failure instead.
TEST_F(ReportingTest, CompleteBackupMatrix) {
  const std::string raw = "write failed: No space left on device";
  const std::string translated = LogTranslator::Translate(false, raw).message;
  // If the translation equalled the raw text, the cases could not show which of the two was sent.
  // The rule ignores case, so "No space" here matches its "no space".
  ASSERT_NE(translated, raw);
  const std::string kFallbackLine =
      "   ERROR: Backup was processed with single bin file but is unable to complete backup without rolling back "
      "appliance snapshots.\r\n";
  struct Answer {
    const char* name;
    Reaction reaction;
  } answers[] = {
      {"true", Reaction::Value("true")},
      {"false", Reaction::Value("false")},
      {"unknown", Reaction::UnknownMethod()},
      {"another application error", Reaction::AppException(6, "internal")},
      {"transport error", Reaction::Close()},
  };
  struct Expected {
    std::int32_t result;
    std::vector<std::string> calls;  // with "T" for the translated reason, "R" for the raw one
    bool fallbackLine;
  };
  // rollback: the answer is backupComplete's; otherwise backupComplete2's.
  auto expected = [](bool rollback, const std::string& answer, bool success) -> Expected {
    const std::string s = success ? "1" : "0";
    // With rollback there is no second attempt: an unknown method, another application error and a
    // lost connection all give 1 after the single call.
    if (rollback) {
      const std::vector<std::string> call{"backupComplete(" + s + ", T)"};
      if (answer == "true") return {0, call, false};
      if (answer == "false") return {3, call, false};
      return {1, call, false};
    }
    const std::string first = "backupComplete2(" + s + ", T)";
    if (answer == "true") return {0, {first}, false};
    if (answer == "false") return {3, {first}, false};
    if (answer == "transport error") return {1, {first}, false};
    // An appliance without backupComplete2 still gets a successful backup completed through
    // backupComplete, with the status kept at 1.
    if (answer == "unknown" && success) return {0, {first, "backupComplete(1, T)"}, false};
    // Left over are the unknown method after a failed backup and the other application error in
    // both cases. The second call then carries status 0 even if the backup succeeded, and the raw
    // reason instead of the translated one.
    return {2, {first, "backupComplete(0, R)"}, true};  // told of a failure instead
  };
  for (bool rollback : {true, false}) {
    for (const Answer& answer : answers) {
      for (bool success : {true, false}) {
        appliance_->ClearScript();
        appliance_->Script(rollback ? "backupComplete" : "backupComplete2", answer.reaction);
        // A new client for each case, as the transport error closes the connection of the one
        // before.
        CSafeClient<BackupManagerClientEx> client = Connect();
        // Both marks are taken right before the call, so that the journal and log checks see this
        // case alone.
        const size_t from = appliance_->Journal().size();
        const size_t logFrom = LogText().size();
        const std::string what = std::string(rollback ? "rollback, " : "no rollback, ") + answer.name +
                                 (success ? ", success" : ", failure");
        const Expected want = expected(rollback, answer.name, success);
        EXPECT_EQ(CAgentMain::CompleteBackup(client, success, false, raw, rollback), want.result) << what;
        std::vector<std::string> calls;
        for (std::string call : want.calls) {
          // Finds the one-letter placeholder after the comma and puts the real text in its place:
          // "backupComplete(0, R)" becomes "backupComplete(0, write failed: No space left on
          // device)".
          const size_t at = call.find(", ") + 2;
          call.replace(at, 1, call[at] == 'T' ? translated : raw);
          calls.push_back(call);
        }
        EXPECT_EQ(CompletionCalls(from), calls) << what;
        const std::string log = LogText().substr(logFrom);
        EXPECT_EQ(Count(log, kFallbackLine), want.fallbackLine ? 1u : 0u) << what << "\n" << log;
        // Without rollback the result 1 belongs to the transport error alone, and that must leave
        // exactly one exception line.
        if (want.result == 1 && !rollback) {
          EXPECT_EQ(Count(log, "    INFO: CompleteBackup TException: "), 1u) << what;
        }
      }
    }
  }
}

TEST_F(ReportingTest, TheCompletionLineAndTheTranslatedReason) {
  testbed::EnableAgentEvents();
  // Emptied first, so that the event counts below cover only what this test causes.
  testbed::ClearRecordedAgentEvents();
  CSafeClient<BackupManagerClientEx> client = Connect();
  ASSERT_EQ(CAgentMain::CompleteBackup(client, true, false, "", false), 0);
  // With an empty reason the line ends after the rollback flag, without a "reason =" part.
  EXPECT_EQ(Count(LogText(), "    INFO: Completing backup with: success = true, rollback = false.\r\n"), 1u) << LogText();
  EXPECT_EQ(Count(LogText(), "    INFO: Completing backup with BackupComplete2.\r\n"), 1u);
  EXPECT_TRUE(testbed::RecordedAgentEvents().empty());  // nothing to translate

  // Now a failure with rollback, which goes through backupComplete and has a reason that the
  // storage-full rule translates.
  ASSERT_EQ(CAgentMain::CompleteBackup(client, false, false, "No space left on device", true), 0);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "    INFO: Completing backup with: success = false, rollback = true, reason = No space left on "
                       "device.\r\n"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "   ERROR: Failed Backup - Could not send data, server storage pool is full\r\n"), 1u) << log;
  // The log still holds the first completion, but the full stop after "BackupComplete" keeps its
  // "BackupComplete2." line from being counted.
  EXPECT_EQ(Count(log, "    INFO: Completing backup with BackupComplete.\r\n"), 1u);
  const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
  // One failed completion raises one event, with the id and title from the matching translation
  // rule.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 507u);
  EXPECT_EQ(events[0].title, "Failed Backup - Could not send data, server storage pool is full");
}

TEST(SelectPreviousSnapshotNameTest, Table) {
  VolumeEx volume;
  volume.volume.uuid = "\\\\?\\Volume{a}";
  auto name = [](const char* uuid, const char* snapshot) {
    rezeze::SNAPSHOT_NAME entry;
    entry.volume_uuid = uuid;
    entry.snapshot_name = snapshot;
    return entry;
  };
  // "last" is the fallback name. The rows show that the uuid must match exactly, including case
  // and a closing backslash, that the first of two matching entries wins, and that an empty name
  // counts as none.
  struct Row {
    const char* what;
    std::vector<rezeze::SNAPSHOT_NAME> names;
    bool feature;
    const char* expected;
  } rows[] = {
      {"its own name", {name("\\\\?\\Volume{b}", "other"), name("\\\\?\\Volume{a}", "own")}, true, "own"},
      {"the first of two", {name("\\\\?\\Volume{a}", "first"), name("\\\\?\\Volume{a}", "second")}, true, "first"},
      {"feature off", {name("\\\\?\\Volume{a}", "own")}, false, "last"},
      {"empty name", {name("\\\\?\\Volume{a}", "")}, true, "last"},
      {"uuid mismatch", {name("\\\\?\\Volume{A}", "own"), name("\\\\?\\Volume{a}\\", "own")}, true, "last"},
      {"no names", {}, true, "last"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(SelectPreviousSnapshotName(volume, row.names, "last", row.feature), row.expected) << row.what;
}

TEST_F(ReportingTest, SnapshotNamesBeforeAndAfterABackup) {
  CSafeClient<BackupManagerClientEx> client = Connect();
  appliance_->WithState([](testbed::ManagerState& s) { s.lastSnapshots = {{"\\\\?\\Volume{a}", "snap-a"}}; });
  CAgentMain::SnapshotNames names = CAgentMain::GetLastSnapshotNames(client, false);
  EXPECT_TRUE(names.ok);
  EXPECT_TRUE(names.names.empty());
  EXPECT_EQ(appliance_->Calls("getLastSnapshotNames"), 0u);
  names = CAgentMain::GetLastSnapshotNames(client, true);
  ASSERT_TRUE(names.ok);
  ASSERT_EQ(names.names.size(), 1u);
  EXPECT_EQ(names.names[0].snapshot_name, "snap-a");

  VolumeEx volume;
  volume.volume.uuid = "\\\\?\\Volume{a}";
  // Refreshing follows the same rule: feature off means success without a call.
  EXPECT_TRUE(CAgentMain::RefresLastSnapshotNames(client, {volume}, false).ok);
  EXPECT_EQ(appliance_->Calls("setLastSnapshotNames"), 0u);
  const CAgentMain::RefreshedNames refreshed = CAgentMain::RefresLastSnapshotNames(client, {volume}, true);
  EXPECT_TRUE(refreshed.ok);
  EXPECT_FALSE(refreshed.text.empty());
  // The refresh must be the newest journal entry and must carry the uuids of the volumes passed
  // in.
  EXPECT_EQ(appliance_->Journal().back().Arg("volumes"), "[\\\\?\\Volume{a}]");

  // Both calls are now refused with a declared exception. Each must come back as not ok and leave
  // one log line, and since the earlier calls left none, the counts are 1.
  appliance_->Script("getLastSnapshotNames", Reaction::Invalid(1, "no names"));
  appliance_->Script("setLastSnapshotNames", Reaction::Invalid(1, "read only"));
  EXPECT_FALSE(CAgentMain::GetLastSnapshotNames(client, true).ok);
  EXPECT_FALSE(CAgentMain::RefresLastSnapshotNames(client, {volume}, true).ok);
  EXPECT_EQ(Count(LogText(), "    INFO: GetLastSnapshotNames TException: "), 1u);
  EXPECT_EQ(Count(LogText(), "    INFO: RefresLastSnapshotNames TException: "), 1u);
}

TEST_F(ReportingTest, VerificationStatisticsAreSentOnceTheApplianceTookThem) {
  CSafeClient<BackupManagerClientEx> client = Connect();
  LocalCache::LocalCacheVerifier verifier;
  ServiceStatus& status = ServiceStatus::Instance();
  // The path is set so that sending also updates the cache keys in the status file; the last part
  // of the test removes it to show the opposite.
  status.SetString(status_key::kLocalCachePath, "D:\\cache");

  // No finished run: nothing.
  LocalCache::LocalCacheVerificationState state;
  state.system_uuid = "system";
  ASSERT_TRUE(LocalCache::SaveVerificationState(state));
  // The state is saved but not finished, so this call must stay silent; the single warning counted
  // after the next call confirms it.
  SendLocalCacheVerificationStats(verifier, client);
  // Finished, but no statistics.
  state.is_finished = true;
  ASSERT_TRUE(LocalCache::SaveVerificationState(state));
  SendLocalCacheVerificationStats(verifier, client);
  EXPECT_EQ(Count(LogText(), "    WARN: Failed to send LocalCache verification stats. Stats was not found.\r\n"), 1u);
  EXPECT_EQ(appliance_->Calls("sendLocalCacheVerificationStats"), 0u);

  rezeze::LocalCacheVerificationStats stats;
  stats.status = rezeze::LocalCacheVerificationStatus::Fail;
  // 37 percent free is expected to appear in the status file as a utilization of 100 - 37 = 63.
  stats.localCacheStorageFreeSizePercents = 37;
  ASSERT_TRUE(LocalCache::SaveVerificationStats(stats));
  // The appliance refuses this one call; the next one is answered normally.
  appliance_->Script("sendLocalCacheVerificationStats", Reaction::UnknownMethod());
  SendLocalCacheVerificationStats(verifier, client);
  // Two, because the shared beginning also matches the earlier "Stats was not found." warning.
  EXPECT_EQ(Count(LogText(), "    WARN: Failed to send LocalCache verification stats. "), 2u);
  EXPECT_NE(LogText().find("Feature is not supported by Appliance?\r\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(LocalCache::VerificationStatePath()));  // offered again next time
  const std::string file = testbed::ReadAll(Folder() / "service_status.json");
  // The status file is updated although the appliance refused the statistics.
  EXPECT_NE(file.find("\"local_cache_status_is_success\": false"), std::string::npos) << file;
  EXPECT_NE(file.find("\"local_cache_storage_utilization\": \"63\""), std::string::npos) << file;

  // The same statistics go out again without being saved anew. This time they are accepted, and
  // only then does the state file disappear.
  SendLocalCacheVerificationStats(verifier, client);
  EXPECT_EQ(appliance_->Calls("sendLocalCacheVerificationStats"), 2u);
  EXPECT_FALSE(std::filesystem::exists(LocalCache::VerificationStatePath()));
  const std::optional<rezeze::LocalCacheVerificationStats> received =
      appliance_->WithState([](testbed::ManagerState& s) { return s.cacheStats; });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->localCacheStorageFreeSizePercents, 37);

  // Without a local cache path the status keys are left alone.
  status.Remove(status_key::kLocalCachePath);
  // The key written by the earlier sends has to go first, or the final check would find the old
  // value.
  status.Remove(status_key::kLocalCacheStatusIsSuccess);
  // The accepted send removed the state file, so a finished state is saved again to give the last
  // call something to work on.
  ASSERT_TRUE(LocalCache::SaveVerificationState(state));
  SendLocalCacheVerificationStats(verifier, client);
  EXPECT_EQ(testbed::ReadAll(Folder() / "service_status.json").find("local_cache_status_is_success"), std::string::npos);
}

}  // namespace
