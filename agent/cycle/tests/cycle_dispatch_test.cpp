// The steps after the system record on the BIOS machine: the dispatch of the pending work, the
// configuration map the appliance receives, and the throttling lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/cycle/cycle_dispatch.h"
#include "agent/status/service_status.h"
#include "common/config/config_file.h"
#include "cycle_test_support.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"

namespace fs = std::filesystem;

namespace cycle_test {
namespace {

using testbed::Reaction;

class DispatchTest : public CycleTest {
 protected:
  // Takes a plain integer so that a row can queue a number such as -1. The job goes to the back of
  // the list, so it has to be queued before the Cycle() that is to fetch it.
  void Queue(std::int32_t msgId) {
    Appliance().WithState([&](testbed::ManagerState& s) {
      rezeze::WorkMessage job;
      job.msgId = static_cast<rezeze::WorkMessageType::type>(msgId);
      s.jobs.push_back(job);
    });
  }
  // Returns the map by value, so callers may index it with [], which inserts missing keys, without
  // altering the appliance's state.
  std::map<std::string, std::string> SentConfiguration() {
    return Appliance().WithState([](testbed::ManagerState& s) { return s.agentConfiguration; });
  }
};

// One registered machine runs a cycle per row. Each row ties a msgId to its traces: the result
// code, the status in memory and on file, the log line, the mode text and the recorded events.
TEST_F(DispatchTest, WorkDispatchTable) {
  testbed::EnableAgentEvents();
  Fresh();
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  // Rows append the mode to it for the full line. Alone it serves as the search text that proves
  // no backup start was logged.
  const std::string kStarting = "Starting Backup - Mode: ";
  struct Row {
    std::int32_t msgId;
    const char* status;  // backup_status afterwards; "unchanged" keeps the row's start value
    std::string line;
    // Compared with the modeText of a direct DispatchWork call. It is empty for 4 as well, which
    // ends up "Running" but names no mode.
    const wchar_t* mode;
    AgentMainResult code;
    bool event103;
  } rows[] = {
      {0, "unchanged", Verbose("Didn't get any work\r\n"), L"", kCycleNoWork, false},
      {1, "Running", Info(kStarting + "Full\r\n"), L"Full", kCyclePrepareTransferFailed, false},
      {2, "Running", Info(kStarting + "Incremental\r\n"), L"Incremental", kCyclePrepareTransferFailed, false},
      {3, "Paused", Verbose("Didn't get any work backup paused\r\n"), L"", kCycleNoWork, false},
      {4, "Running", Info("Previously running backup job is being resumed\r\n"), L"", kCyclePrepareTransferFailed,
       true},
      {5, "Running", Info(kStarting + "No LSN Incremental\r\n"), L"No LSN Incremental", kCyclePrepareTransferFailed,
       false},
      {6, "Idle", Verbose("Cancel backup\r\n"), L"", kCycleCancelled, false},
      {7, "unchanged", "", L"", kCyclePrepareTransferFailed, false},
      {-1, "unchanged", "", L"", kCyclePrepareTransferFailed, false},
  };
  for (const Row& row : rows) {
    Again();
    // The seed makes "wrote nothing" visible. Without it the row for 7 could find the "Idle" of
    // the row for 6 and could not tell it from a fresh write.
    ServiceStatus::Instance().SetString(status_key::kBackupStatus, "unchanged");
    // The row for 4 records an event and the row for 5 expects none, so leftovers must go before
    // each cycle.
    testbed::ClearRecordedAgentEvents();
    Queue(row.msgId);
    // A backup job ends at its transfer set-up: the appliance names no transfer server.
    Appliance().Script("startBackup", Reaction::Invalid(1, "no transfer server"));
    // 7 and -1 leave the status alone and have no line to check, yet end with the same code as a
    // full backup: they too get as far as the transfer set-up.
    EXPECT_EQ(Cycle(), row.code) << row.msgId << "\n" << RowLog();
    EXPECT_EQ(ServiceStatus::Instance().GetString(status_key::kBackupStatus), row.status) << row.msgId;
    EXPECT_NE(StatusFile().find(std::string("\"backup_status\": \"") + row.status + "\""), std::string::npos)
        << row.msgId;
    if (!row.line.empty()) {
      EXPECT_EQ(RowCount(row.line), 1u) << row.msgId << "\n" << RowLog();
    }
    if (row.msgId != 1 && row.msgId != 2 && row.msgId != 5) {
      EXPECT_EQ(RowCount(kStarting), 0u) << row.msgId;
    }
    // Runs before the events are read, so the single event expected for 4 covers both the cycle
    // and this second dispatch.
    EXPECT_EQ(DispatchWork(row.msgId).modeText, row.mode) << row.msgId;
    const std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
    EXPECT_EQ(events.size(), row.event103 ? 1u : 0u) << row.msgId;
    // EXPECT_EQ does not stop the test, so the emptiness check keeps events[0] from being read
    // when the event is missing.
    if (row.event103 && !events.empty()) {
      EXPECT_EQ(events[0].id, 103u);
      EXPECT_EQ(events[0].title, "Backup job is being resumed\r\n");
      EXPECT_EQ(events[0].text, "The previously running backup job is being resumed\r\n");
    }
  }
}

// Three cycles on one machine: values filled in or held back, values already set, and a send that
// the appliance refuses.
TEST_F(DispatchTest, TheConfigurationMapAsTheApplianceReceivesIt) {
  // Feature 1 is needed for the send; the test further down that uses a plain Fresh() expects no
  // call at all.
  Fresh("", {1});
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  // Secrets an older agent or an operator left in rezeze.cfg, and a user name in each source.
  Again("PERMID=perm-left-over\r\nLOCAL_CACHE_PASSWORD=cache-secret\r\nLOCAL_CACHE_USER_NAME=from-rezeze\r\n"
        "A_SETTING=1\r\n");
  ASSERT_EQ(Cycle(), kCycleNoWork) << RowLog();
  std::map<std::string, std::string> sent = SentConfiguration();
  EXPECT_EQ(sent.count("PERMID"), 0u);
  EXPECT_EQ(sent.count("LOCAL_CACHE_PASSWORD"), 0u);
  // The text given to Again() names neither this key nor LOCAL_CACHE_VERIFY_ENABLED, yet both
  // arrive with a value.
  EXPECT_EQ(sent["ENABLE_CSV"], "false");
  EXPECT_EQ(sent["LOCAL_CACHE_VERIFY_ENABLED"], "true");
  EXPECT_EQ(sent["LOCAL_CACHE_USER_NAME"], "from-rezeze");
  EXPECT_EQ(sent["A_SETTING"], "1");
  EXPECT_EQ(sent["GUID"], Guid());
  EXPECT_EQ(RowCount(Info("Sending agent configuration.\r\n")), 1u);
  for (const char* secret : {"perm-left-over", "cache-secret"}) {
    // Searches the config argument of every journal entry for the secret's value, so one sent
    // under a different key would be caught too.
    for (const testbed::JournalEntry& e : RowJournal()) EXPECT_EQ(e.Arg("config").find(secret), std::string::npos);
  }
  // The map goes out in ascending key order.
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto call = std::find_if(journal.begin(), journal.end(),
                                 [](const testbed::JournalEntry& e) { return e.method == "sendAgentConfiguration"; });
  ASSERT_NE(call, journal.end());
  const std::string text = call->Arg("config");
  // find() gives npos, the largest value, for a missing key. If ENABLE_CSV were absent this check
  // would pass, but the next one would fail.
  EXPECT_LT(text.find("A_SETTING"), text.find("ENABLE_CSV")) << text;
  EXPECT_LT(text.find("ENABLE_CSV"), text.find("GUID")) << text;

  // Set values are kept; the cache credentials' user name wins over rezeze.cfg's.
  testbed::WriteAll(Folder() / "lc_config.cfg", "LOCAL_CACHE_USER_NAME=from-credentials\r\n");
  Again("ENABLE_CSV=True\r\nLOCAL_CACHE_VERIFY_ENABLED=false\r\nLOCAL_CACHE_USER_NAME=from-rezeze\r\n");
  ASSERT_EQ(Cycle(), kCycleNoWork) << RowLog();
  sent = SentConfiguration();
  // The capital T shows that the value is passed on as written and not normalised to "true".
  EXPECT_EQ(sent["ENABLE_CSV"], "True");
  EXPECT_EQ(sent["LOCAL_CACHE_VERIFY_ENABLED"], "false");
  EXPECT_EQ(sent["LOCAL_CACHE_USER_NAME"], "from-credentials");

  // A failing send is logged and the cycle goes on.
  Again();
  Appliance().Script("sendAgentConfiguration", Reaction::Invalid(2, "no room"));
  EXPECT_EQ(Cycle(), kCycleNoWork) << RowLog();
  // Only the start of the line is matched, up to the bracket, so the exception's own text is left
  // open.
  EXPECT_EQ(RowCount(Error("CAgentMain::SendAgentConfiguration: Thrift exception thrown. (")), 1u) << RowLog();
}

// The map itself, for the sources a registered cloud machine has: permid.cfg's user name wins, and
// REGID, still held in rezeze.cfg, stays behind like PERMID and LOCAL_CACHE_PASSWORD.
TEST_F(DispatchTest, TheMapsUserNamePrecedenceAndSecrets) {
  struct Row {
    const char* name;
    const char* permid;    // permid.cfg, or none
    const char* lcConfig;  // lc_config.cfg, or none
    const char* expected;  // LOCAL_CACHE_USER_NAME sent, or none
  } rows[] = {
      {"all three", "LOCAL_CACHE_USER_NAME=from-permid\r\n", "LOCAL_CACHE_USER_NAME=from-credentials\r\n",
       "from-permid"},
      {"permid.cfg without the key", "PERMID=p\r\n", "LOCAL_CACHE_USER_NAME=from-credentials\r\n", "from-credentials"},
      {"rezeze.cfg only", nullptr, nullptr, "from-rezeze"},
  };
  for (const Row& row : rows) {
    // Every row needs a clean folder: the last one holds only if neither permid.cfg nor
    // lc_config.cfg remains from the rows before.
    Fresh();
    if (row.permid) testbed::WriteAll(Folder() / "permid.cfg", row.permid);
    if (row.lcConfig) testbed::WriteAll(Folder() / "lc_config.cfg", row.lcConfig);
    // rezeze.cfg names a user in every row, so a different expected value proves that another
    // source overrode it.
    testbed::WriteAll(Folder() / "rezeze.cfg",
                      "REGID=reg-secret\r\nPERMID=p2\r\nLOCAL_CACHE_PASSWORD=pw\r\nLOCAL_CACHE_USER_NAME=from-rezeze\r\n");
    // The state is built from the verifier and the stop event. Declared first, they are destroyed
    // after it.
    LocalCache::LocalCacheVerifier verifier;
    const winsim::Event stop(winsim::Event::ResetMode::kManual, false);
    CycleState state(verifier, stop);
    state.agentConfiguration = &CConfigFile::GetInstance("default", "rezeze.cfg");
    // Dereferences agentConfiguration, so that pointer has to be set first.
    state.registrator = std::make_shared<Registrator>(*state.agentConfiguration);
    const std::map<std::string, std::string> map = MakeAgentConfiguration(state);
    // at() throws when the key is missing, so a map without a user name fails the test too.
    EXPECT_EQ(map.at("LOCAL_CACHE_USER_NAME"), row.expected) << row.name;
    for (const char* secret : {"REGID", "PERMID", "LOCAL_CACHE_PASSWORD"}) EXPECT_EQ(map.count(secret), 0u) << secret;
  }
}

TEST_F(DispatchTest, WithoutTheFeatureNoConfigurationIsSentNorCredentialRead) {
  Fresh();
  ASSERT_LE(Cycle(), kCycleNoWork) << RowLog();
  EXPECT_EQ(Appliance().Calls("sendAgentConfiguration"), 0u);
  EXPECT_FALSE(fs::exists(Folder() / "lc_config.cfg"));
  EXPECT_EQ(RowCount("Sending agent configuration."), 0u);
}

// An empty policy leaves rezeze.cfg as the source; otherwise the policy wins, so disk 10 beats the
// configured 7. Zero and negative limits count as unlimited, though -5 is still printed as -5. The
// policy's 20.9 for full backups is cut to 20, while the network limit keeps one decimal.
TEST_F(DispatchTest, ThrottlingLines) {
  Fresh();
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  struct Row {
    const char* name;
    std::string cfg;
    std::string policy;  // getParamsJSON's answer
    std::vector<std::string> lines;
  } rows[] = {
      {"nothing set", "", "{}",
       {"Throttling parameters retrieved from config file: \r\n", "Volume reading speed limit: 0 MBps (Unlimited).\r\n",
        "Volume reading speed limit for full backup: 0 MBps (Unlimited).\r\n",
        "Network speed limit: 0.0 Mbps (Unlimited).\r\n"}},
      {"from rezeze.cfg", "MAX_READ_MB_PER_VOLUME=-5\r\nMAX_READ_MB_PER_VOLUME_FOR_FULL=40\r\nNETWORK_MBPS=12.5\r\n", "{}",
       {"Throttling parameters retrieved from config file: \r\n", "Volume reading speed limit: -5 MBps (Unlimited).\r\n",
        "Volume reading speed limit for full backup: 40 MBps.\r\n", "Network speed limit: 12.5 Mbps.\r\n"}},
      {"from the policy", "MAX_READ_MB_PER_VOLUME=7\r\n", R"({"disk": 10, "disk_full": 20.9, "network": 0})",
       {"Throttling parameters retrieved from server: \r\n", "Volume reading speed limit: 10 MBps.\r\n",
        "Volume reading speed limit for full backup: 20 MBps.\r\n", "Network speed limit: 0.0 Mbps (Unlimited).\r\n"}},
  };
  for (const Row& row : rows) {
    Again(row.cfg);
    Appliance().WithState([&](testbed::ManagerState& s) { s.paramsJson = row.policy; });
    ASSERT_EQ(Cycle(), kCycleNoWork) << RowLog();
    // The colon right after "limit" keeps the general volume line from also matching the full
    // backup line, so each can be expected exactly once.
    for (const std::string& line : row.lines) EXPECT_EQ(RowCount(Info(line)), 1u) << row.name << ": " << line << RowLog();
  }
}

}  // namespace
}  // namespace cycle_test
