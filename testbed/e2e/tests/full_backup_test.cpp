// Full backups end to end: the agent service's own cycle on a sample machine, against the appliance
// stand-in in its own process, its shadow copies read by the real transmitters. Each case checks the
// cycle's result, its calls at the appliance, both volumes' copies, the control files, the status
// file, the events and the configuration file the run leaves.
#include <gtest/gtest.h>
#include <picojson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "agent/disk_upload/tests/disk_upload_expectation.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/e2e/backup_scenario.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "testbed/snapshot_tool/snapshot_tool.h"
#include "winsim/json/json_parse.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testbed::JournalEntry;

std::vector<JournalEntry> Slice(const std::vector<JournalEntry>& journal, const Backup& b) {
  return {journal.begin() + static_cast<long>(std::min(b.journalFrom, journal.size())),
          journal.begin() + static_cast<long>(std::min(b.journalTo, journal.size()))};
}

class FullBackupTest : public BackupScenario {
 protected:
  explicit FullBackupTest(std::string machine = "sample-uefi") : BackupScenario(std::move(machine)) {}

  // What every completed full backup leaves; `singleBinFile`: the appliance offers SINGLE_BIN_FILE.
  void ExpectCompletedFull(const Backup& backup, bool singleBinFile) {
    ASSERT_EQ(backup.code, 0) << Log();
    const std::vector<JournalEntry> journal = Slice(Journal(), backup);
    const std::string completion = singleBinFile ? "backupComplete2" : "backupComplete";
    std::vector<std::string> calls{"getApplianceFeatures", "getUuid"};
    if (Machine() == "sample-uefi") calls.push_back("canTransferDumps");  // asked on UEFI machines only
    calls.insert(calls.end(), {"isRegistered", "applianceCanVirtualize", "registerProtectedSystem", "checkin",
                               "getProtectedSystem", "sendAgentConfiguration", "getParamsJSON", "getPendingJob",
                               "getLastSnapshotName", "getLastSnapshotNames", "sendDiskMetadata", "startBackup",
                               "percentageComplete", "updateProtectedSystem", "backupCompleteCheck",
                               "setLastSnapshotNames", completion, "sendVolumeAlerts"});
    EXPECT_EQ(testbed::MissingInOrder(journal, calls), "");
    // The file held open for writing on C: was among the open files the run found.
    const std::string log = Log();
    const std::size_t found = log.find(" currently open file(s)"), detected = log.rfind("Detected ", found);
    ASSERT_TRUE(found != std::string::npos && detected != std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + detected + 9), 1) << log.substr(detected, found - detected);
    ExpectAgentCallsInsideTheRun(journal);
    ExpectOnlyPingsAfterTheAlerts(journal);
    const auto done = std::find_if(journal.begin(), journal.end(),
                                   [&](const JournalEntry& e) { return e.method == completion; });
    ASSERT_NE(done, journal.end());
    EXPECT_EQ(done->Arg("status"), "1");
    EXPECT_EQ(done->Arg("reason"), "");
    // Without SINGLE_BIN_FILE the completion rolls back (backupComplete); with it, backupComplete2 does not.
    EXPECT_NE(Log().find(std::string("Completing backup with: success = true, rollback = ") +
                         (singleBinFile ? "false" : "true") + ".\r\n"),
              std::string::npos);

    for (const MachineVolume& volume : volumes_) {
      const fs::path copy = KeepApplianceCopy(volume, "full");
      EXPECT_EQ(Verify(volume, backup, copy, volume.mount == "C:" ? ignoredFiles_ : std::vector<std::string>{}), "")
          << volume.mount;
      EXPECT_FALSE(fs::exists(ControlFile(volume, "state.bin"))) << volume.mount;
      EXPECT_FALSE(fs::exists(ControlFile(volume, "transferbitmap.bin"))) << volume.mount;
      EXPECT_EQ(testbed::ReadAll(ControlFile(volume, "snapshotname.bin")), FirstStoredSnapshotName(volumes_.size()))
          << volume.mount;
    }
    ExpectIdleStatus();
    std::vector<testbed::AgentEvent> events = testbed::RecordedAgentEvents();
    const auto started = std::find_if(events.begin(), events.end(), [](auto& e) { return e.id == 100; });
    ASSERT_NE(started, events.end());
    EXPECT_EQ(started->title, "Backup is started - Mode: Full\r\n");
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.id == 104; }), 1);
    EXPECT_TRUE(backup.sendDumpsNextSeen);
    EXPECT_EQ(Cfg().find("SEND_DUMPS_NEXT"), std::string::npos) << Cfg();
    ExpectSetsReleased();
  }

  // Every BackupAgent call comes after startBackup and before the completion.
  static void ExpectAgentCallsInsideTheRun(const std::vector<JournalEntry>& journal) {
    bool started = false, completed = false;
    for (const JournalEntry& e : journal) {
      if (e.method == "startBackup") started = true;
      if (e.method == "backupComplete2" || e.method == "backupComplete") completed = true;
      if (e.service == "BackupAgent") {
        EXPECT_TRUE(started && !completed) << e.method;
      }
    }
  }
  // After sendVolumeAlerts the cycle's connection carries nothing but pings (a later cycle opens its own).
  static void ExpectOnlyPingsAfterTheAlerts(const std::vector<JournalEntry>& journal) {
    const auto alerts = std::find_if(journal.begin(), journal.end(),
                                     [](const JournalEntry& e) { return e.method == "sendVolumeAlerts"; });
    ASSERT_NE(alerts, journal.end());
    for (auto it = alerts + 1; it != journal.end(); ++it)
      if (it->connection == alerts->connection) {
        EXPECT_EQ(it->method, "ping");
      }
  }
  void ExpectIdleStatus() {
    picojson::value status;
    ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(Agent() / "service_status.json"), status), "");
    EXPECT_EQ(status.get("backup_status").to_str(), "Idle");
    EXPECT_FALSE(status.contains("backup_progress")) << status.serialize();
    EXPECT_TRUE(status.get("is_connected_bm").is<bool>() && status.get("is_connected_bm").get<bool>());
    // Both times as decimal text.
    const std::string completed = status.get("last_completed_backup_time").to_str();
    ASSERT_FALSE(completed.empty()) << status.serialize();
    EXPECT_EQ(completed, status.get("last_backup_success_time").to_str());
    EXPECT_EQ(std::stoll(completed) % 60, 0);
  }
  void ExpectSetsReleased() {
    picojson::value sets;
    winsim::json::Parse(testbed::ReadAll(Root() / "drevik" / "sets.json"), sets);
    EXPECT_TRUE(sets.get("snapshots").is<picojson::array>() && sets.get("snapshots").get<picojson::array>().empty())
        << sets.serialize();
  }
};

TEST_F(FullBackupTest, EveryFeatureOffered) {
  ASSERT_NO_FATAL_FAILURE(Start({"job FULL_BACKUP"}));
  ASSERT_NO_FATAL_FAILURE(ExpectCompletedFull(WaitForBackup(), true));
}

TEST_F(FullBackupTest, WithoutSingleBinFile) {
  // Every feature but SINGLE_BIN_FILE (0): the completion is backupComplete.
  std::vector<std::string> script{"no-features"};
  for (int id = 1; id <= 8; ++id) script.push_back("feature " + std::to_string(id) + " 1");
  script.push_back("job FULL_BACKUP");
  ASSERT_NO_FATAL_FAILURE(Start(script));
  ASSERT_NO_FATAL_FAILURE(ExpectCompletedFull(WaitForBackup(), false));
}

// With a local cache on a drive of no volume (the path mapper's folder for L:, outside the
// machine's volumes) and the appliance's passphrase: the chunk store's tree passes its own checker
// and the status file reports its verification on.
TEST_F(FullBackupTest, WithALocalCache) {
  ASSERT_NO_FATAL_FAILURE(Start({"passphrase e2e-cache-passphrase", "job FULL_BACKUP"}, {"LOCAL_CACHE_PATH=L:\\VoduzoCache"}));
  Backup backup = WaitForBackup();
  ASSERT_NO_FATAL_FAILURE(ExpectCompletedFull(backup, true));
  const fs::path store = Root() / "drives" / "l" / "VoduzoCache";
  ASSERT_TRUE(fs::is_directory(store)) << Log();
  std::uintmax_t stored = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(store))
    if (e.is_regular_file()) stored += e.file_size();
  EXPECT_GT(stored, 1u << 20) << "the store holds " << stored << " bytes";
  const testbed::CommandResult checked =
      testbed::RunProgram({"/usr/bin/python3", STORE_TREE_CHECK_SCRIPT, store.string()});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  // Every block put of each volume is in the store under the BLAKE3 digest of the snapshot's block,
  // read back through librerid's C functions (where the tree builds the read-back program).
  if (fs::exists(CHUNK_STORE_READBACK_PATH)) {
    const fs::path passphrase = Root() / "passphrase.txt";
    testbed::WriteAll(passphrase, "e2e-cache-passphrase\n");
    for (const MachineVolume& v : volumes_) {
      std::string blocks;
      for (const JournalEntry& e : Slice(Journal(), backup)) {
        const std::string data = e.Arg("volumeData");
        const std::size_t id = data.find("volumeId=" + VolumeId(v) + ","), offset = data.find("dataOffset=");
        if (id != std::string::npos && offset != std::string::npos)
          blocks += std::to_string(std::stoull(data.substr(offset + 11)) / 65536) + "\n";
      }
      const fs::path list = Root() / (v.mount.substr(0, 1) + "-blocks.txt");
      testbed::WriteAll(list, blocks);
      const testbed::CommandResult read = testbed::RunProgram(
          {CHUNK_STORE_READBACK_PATH, "--store", store.string(), "--writer", kSystemGuid, "--passphrase-file",
           passphrase.string(), "--snapshot", backup.snapshots[v.guid].string(), "--blocks", list.string()});
      std::cout << v.mount << ": " << read.out;
      EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
    }
  } else {
    std::cout << "no chunk-store-readback in this tree: the store's blocks are not read back" << std::endl;
  }
  picojson::value status;
  ASSERT_EQ(winsim::json::Parse(testbed::ReadAll(Agent() / "service_status.json"), status), "");
  const picojson::value& verification = status.get("local_cache_verification_enabled");
  EXPECT_TRUE(verification.is<bool>() && verification.get<bool>()) << status.serialize();
}

class BiosFullBackupTest : public FullBackupTest {
 protected:
  BiosFullBackupTest() : FullBackupTest("sample-bios") {}
};

// Also the disk's regions as the disk-upload check reads them (a check of one disk, so on the
// one-disk machine).
TEST_F(BiosFullBackupTest, TheBootVolumeLiesAtItsPartitionAndTheDisksRegionsReachTheAppliance) {
  ASSERT_NO_FATAL_FAILURE(Start({"job FULL_BACKUP"}));
  ASSERT_NO_FATAL_FAILURE(ExpectCompletedFull(WaitForBackup(), true));

  const testbed::LogCapture log;  // the expectation's own system-information lines
  const fs::path expected = Root() / "expected.json", flat = Root() / "flat.img";
  ASSERT_TRUE(disk_upload_test::WriteExpectation(kSystemGuid, Root() / "storage" / "disk0.img", expected)) << log.Text();
  testbed::FlattenDisk(Root(), 0, flat);
  const testbed::CommandResult checked =
      testbed::RunProgram({"python3", DISK_UPLOAD_CHECK_SCRIPT, expected.string(), flat.string(),
                           (Root() / "appliance" / "state" / "volumes").string(),
                           (Root() / "appliance" / "journal.jsonl").string()});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  std::cout << checked.out;
}

}  // namespace
}  // namespace e2e
