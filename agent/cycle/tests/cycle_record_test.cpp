// The system record steps on the BIOS machine, registered with the stand-in first: the change mask
// and what each change sends, the control-file marks, the excluded volumes the appliance keeps, the
// cluster calls, the statistics, and the failures of the record's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/local_cache/verification_files.h"
#include "cycle_test_support.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/files/whole_file.h"

namespace fs = std::filesystem;

namespace cycle_test {
namespace {

using testbed::Reaction;

class RecordTest : public CycleTest {
 protected:
  // Changes the stand-in's record of the machine.
  void EditRecord(const std::function<void(rezeze::ProtectedSystem&)>& edit) {
    Appliance().WithState([&](testbed::ManagerState& s) { edit(ApplianceRecord(s)); });
  }
  rezeze::ProtectedSystem Record() {
    return Appliance().WithState([&](testbed::ManagerState& s) { return ApplianceRecord(s); });
  }
  static void MoveInstallFolder(rezeze::ProtectedSystem& record) { record.agentLocation = "C:\\Elsewhere\\"; }
  // "<GUID>_<key of the record's first volume>_".
  std::string OwnPrefix() {
    const std::string volume = Record().volumes.at(0).uuid;
    std::string key = volume.substr(volume.find('{') + 1, 36);
    std::replace(key.begin(), key.end(), '-', '_');
    return Guid() + "_" + key + "_";
  }
  bool Called(const std::string& method) {
    const std::vector<std::string> calls = RowCalls();
    return std::find(calls.begin(), calls.end(), method) != calls.end();
  }
};

TEST_F(RecordTest, AnUnchangedSystemSendsNoRecordButItsStatisticsAndClusterLayout) {
  Fresh("ENABLE_CSV=true\r\n");
  ASSERT_NO_FATAL_FAILURE(RegisterMachine());
  LocalCache::LocalCacheVerificationState state;
  state.system_uuid = Guid();
  state.is_finished = true;
  ASSERT_TRUE(LocalCache::SaveVerificationState(state));
  ASSERT_TRUE(LocalCache::SaveVerificationStats(rezeze::LocalCacheVerificationStats()));
  EXPECT_EQ(Cycle(), kCycleNoWork) << RowLog();
  EXPECT_FALSE(Called("updateProtectedSystem"));
  EXPECT_EQ(RowCount("System has changed"), 0u);
  EXPECT_EQ(testbed::MissingInOrder(RowJournal(), {"checkin", "getProtectedSystem", "getClusterInfo",
                                                   "sendLocalCacheVerificationStats", "setClusterInfo", "getPendingJob"}),
            "");
  const std::vector<testbed::JournalEntry> journal = RowJournal();
  const auto asked = std::find_if(journal.rbegin(), journal.rend(),
                                  [](const testbed::JournalEntry& e) { return e.method == "getClusterInfo"; });
  EXPECT_EQ(asked->Arg("uuid"), Guid());  // the record's, not the probe's
  EXPECT_FALSE(fs::exists(LocalCache::VerificationStatePath()));  // sent, so reset
}

TEST_F(RecordTest, ASystemRegisteredInThisCycleIsNotAskedForItsClusterRecord) {
  Fresh("ENABLE_CSV=true\r\n");
  ASSERT_LE(Cycle(), kCycleDone) << RowLog();
  for (const testbed::JournalEntry& e : RowJournal()) {
    if (e.method == "getClusterInfo") {
      EXPECT_EQ(e.Arg("uuid"), "0000000000000000deadbeef");
    }
  }
  EXPECT_TRUE(Called("setClusterInfo"));
}

TEST_F(RecordTest, ChangesSendTheRecord) {
  struct Row {
    const char* name;
    std::function<void(rezeze::ProtectedSystem&)> edit;
  } rows[] = {
      {"the install folder alone", MoveInstallFolder},
      // The Windows volume is new to the appliance: bits 1 and 4, yet an MBR disk has no GPT keys.
      {"no volumes known", [](rezeze::ProtectedSystem& r) { r.volumes.clear(); }},
  };
  for (const Row& row : rows) {
    Fresh();
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    const rezeze::ProtectedSystem registered = Record();
    EditRecord(row.edit);
    EXPECT_EQ(Cycle(), kCycleNoWorkUpdate) << row.name << "\n" << RowLog();
    EXPECT_TRUE(Called("updateProtectedSystem")) << row.name;
    EXPECT_EQ(RowCount(Info("System has changed\r\n")), 1u) << row.name;
    EXPECT_EQ(Record().agentLocation, registered.agentLocation) << row.name;
    EXPECT_EQ(Record().volumes.size(), registered.volumes.size()) << row.name;
    EXPECT_EQ(Cfg().find("LAST_GPT_CRC"), std::string::npos) << row.name;
    EXPECT_EQ(Cfg().find("SEND_DUMPS_NEXT"), std::string::npos) << row.name;
  }
}

TEST_F(RecordTest, TheApplianceKeepsItsExcludedVolumesUnlessItTakesTheAgents) {
  rezeze::ExcludedVolume theirs;
  theirs.uuid = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-000000000001}";
  theirs.mountPointNames = {"X:\\"};
  for (bool feature7 : {false, true}) {
    Fresh("", feature7 ? std::vector<int>{7} : std::vector<int>{});
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    EditRecord([&](rezeze::ProtectedSystem& r) {
      MoveInstallFolder(r);
      r.__set_excludedVolumes({theirs});
    });
    EXPECT_EQ(Cycle(), kCycleNoWorkUpdate) << RowLog();
    const std::vector<rezeze::ExcludedVolume> sent = Record().excludedVolumes;
    if (feature7) {
      EXPECT_TRUE(sent.empty()) << "the agent's own list";
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].uuid, theirs.uuid);
    }
  }
}

// A changed record marks the files of volumes that left it and then takes the mark off every file of
// its own volumes: one marked earlier comes back, and scratchhash, marked with a single hash file
// (SINGLE_BIN_FILE supported and not switched off by cluster-volume tracking), is back at once. An
// unchanged record touches nothing.
TEST_F(RecordTest, AChangedRecordMarksAndUnmarksControlFiles) {
  struct Row {
    const char* name;
    std::string cfg;
    std::vector<int> features;
    bool change;
    bool scratchMarked;  // on its way: the unmarking follows
  } rows[] = {
      {"several hash files", "", {}, true, false},
      {"single hash file", "", {0}, true, true},
      {"single hash file off for cluster tracking", "ENABLE_CSV=true\r\n", {0}, true, false},
      {"unchanged", "", {0}, false, false},
  };
  for (const Row& row : rows) {
    Fresh(row.cfg, row.features);
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    const std::string own = OwnPrefix();
    const std::string gone = Guid() + "_00000000_0000_0000_0000_000000000000_";
    for (const std::string& name : {own + "hash.bin", own + "scratchhash.bin", gone + "hash.bin"})
      testbed::WriteAll(Folder() / name, "x");
    testbed::WriteAll(Folder() / (own + "lsn.bin.dlt"), "x");
    if (row.change) EditRecord(MoveInstallFolder);
    ASSERT_LE(Cycle(), kCycleNoWork) << row.name << "\n" << RowLog();
    EXPECT_TRUE(fs::exists(Folder() / (own + "hash.bin"))) << row.name;
    EXPECT_TRUE(fs::exists(Folder() / (own + "scratchhash.bin"))) << row.name;
    EXPECT_EQ(RowCount("Control file \"" + own + "scratchhash.bin\" marked for deletion.\r\n"), row.scratchMarked ? 1u : 0u)
        << row.name << "\n" << RowLog();
    EXPECT_EQ(fs::exists(Folder() / (gone + "hash.bin.dlt")), row.change) << row.name;
    EXPECT_EQ(fs::exists(Folder() / (own + "lsn.bin")), row.change) << row.name;
  }
}

TEST_F(RecordTest, FailedRecordCallsEndTheCycle) {
  struct Row {
    const char* name;
    std::string cfg;
    bool change;
    std::vector<std::pair<const char*, Reaction>> script;
    AgentMainResult code;
  } rows[] = {
      {"updateProtectedSystem", "", true, {{"updateProtectedSystem", Reaction::Invalid(9, "read only")}},
       kCycleUpdateProtectedSystemFailed},
      {"getClusterInfo", "ENABLE_CSV=true\r\n", false,
       {{"getClusterInfo", Reaction{}}, {"getClusterInfo", Reaction::Invalid(9, "no cluster")}},
       kCycleGetClusterInfoFailed},
      {"setClusterInfo", "ENABLE_CSV=true\r\n", false, {{"setClusterInfo", Reaction::AppException(6, "full")}},
       kCycleDumpsOrClusterCallFailed},
  };
  for (const Row& row : rows) {
    Fresh(row.cfg);
    ASSERT_NO_FATAL_FAILURE(RegisterMachine());
    if (row.change) EditRecord(MoveInstallFolder);
    for (const auto& [method, reaction] : row.script) Appliance().Script(method, reaction);
    EXPECT_EQ(Cycle(), row.code) << row.name << "\n" << RowLog();
    EXPECT_FALSE(Called("getPendingJob")) << row.name;
    EXPECT_EQ(RowCount("System has changed"), 0u) << row.name;
  }
}

}  // namespace
}  // namespace cycle_test
