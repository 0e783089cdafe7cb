// Incremental backups end to end: a full backup, a change list on C: through mkmachine's editor (so
// the changed records carry new LSNs), then the next job. The incremental puts every cluster of the
// changed and added files and few others; its copy verifies against its own snapshot while the
// full's kept copy still verifies against the full's. Variants: the no-LSN incremental, an appliance
// whose last snapshot name differs (a full scan, still exact), FORCE_FULL_BKP before a job or a cycle
// without work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testbed/e2e/backup_scenario.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testbed::JournalEntry;

constexpr std::uint64_t kBlock = 65536;
constexpr char kFullScan[] = "Performing full scan backup";

// One file overwritten in place with new bytes (its "size" content would repeat the old ones), one
// added, one deleted.
std::string Changes() {
  std::string text;
  for (int line = 0; text.size() < 48 * 1024; ++line) text += "rewritten line " + std::to_string(line) + "\\r\\n";
  return R"([{"volume": "C:", "steps": [{"write": "Windows\\System32\\drivers\\data008.bin", "text": ")" + text +
         R"("}, {"write": "Users\\Public\\Documents\\added.bin", "size": "200KiB"},
  {"delete": "Windows\\System32\\note000.txt"}]}])";
}
const std::vector<std::string> kWrittenFiles{"/Windows/System32/drivers/data008.bin", "/Users/Public/Documents/added.bin"};

class IncrementalBackupTest : public BackupScenario {
 protected:
  void SetUp() override {
    if (!StandInTakesDirectives()) GTEST_SKIP() << "the appliance stand-in takes no directives while it serves (--send)";
    BackupScenario::SetUp();
  }
  const MachineVolume& C() const { return volumes_.front(); }

  // A completed full backup, its copies kept, then the change list.
  // The service stopped then, so the next job's set-up cannot race a cycle.
  void FullThenChange() {
    ASSERT_NO_FATAL_FAILURE(Start({"job FULL_BACKUP"}));
    full_ = WaitForBackup();
    ASSERT_EQ(full_.code, 0) << Log();
    ASSERT_NO_FATAL_FAILURE(StopService());
    for (const MachineVolume& v : volumes_) fullCopies_[v.guid] = KeepApplianceCopy(v, "full");
    logAfterFull_ = Log().size();
    ApplyChanges(Changes());
  }
  // The next job, then the service again.
  void Next(const std::string& job) {
    ASSERT_NO_FATAL_FAILURE(Send("job " + job));
    ASSERT_NO_FATAL_FAILURE(StartService());
  }

  // The blocks put in `backup` per volume id, from the journal.
  std::map<std::string, std::set<std::uint64_t>> Puts(const Backup& backup) {
    static const std::regex data(R"(volumeId=([^,]+),.*dataOffset=([0-9]+))");
    const std::vector<JournalEntry> journal = Journal();
    std::map<std::string, std::set<std::uint64_t>> puts;
    for (std::size_t i = backup.journalFrom; i < std::min(backup.journalTo, journal.size()); ++i) {
      const JournalEntry& e = journal[i];
      if (e.method != "put" && e.method != "putCompressed") continue;
      std::smatch m;
      const std::string text = e.Arg("volumeData");
      if (std::regex_search(text, m, data)) puts[m[1]].insert(std::stoull(m[2]) / kBlock);
    }
    return puts;
  }
  // The blocks holding a file's clusters, or any allocated cluster, in an image.
  static std::set<std::uint64_t> Blocks(const fs::path& image, const std::optional<std::set<std::uint64_t>>& clusters) {
    EXPECT_TRUE(clusters.has_value()) << image;
    const std::uint64_t clusterBytes = ClusterBytes(image);
    std::set<std::uint64_t> blocks;
    for (std::uint64_t c : clusters.value_or(std::set<std::uint64_t>{})) blocks.insert(c * clusterBytes / kBlock);
    return blocks;
  }
  std::string LogSinceFull() const { return Log().substr(std::min(logAfterFull_, Log().size())); }

  // Backup 2 verifies against its snapshot, backup 1's kept copy still against the full's.
  void ExpectBothBackupsVerify(const Backup& second) {
    for (const MachineVolume& v : volumes_) {
      const std::vector<std::string> ignored = v.mount == "C:" ? ignoredFiles_ : std::vector<std::string>{};
      EXPECT_EQ(Verify(v, second, KeepApplianceCopy(v, "second"), ignored), "") << v.mount;
      EXPECT_EQ(Verify(v, full_, fullCopies_[v.guid], ignored), "") << v.mount << " (the full)";
    }
  }
  // The incremental's puts on C: hold every block of the written files and stay under 10 % of the
  // allocated blocks.
  void ExpectFewPutsHoldingTheChanges(const Backup& second) {
    ASSERT_TRUE(second.snapshots.count(C().guid));
    const fs::path snapshot = second.snapshots.at(C().guid);
    const std::set<std::uint64_t> put = Puts(second)[VolumeId(C())];
    for (const std::string& file : kWrittenFiles)
      for (std::uint64_t block : Blocks(snapshot, FileClusters(snapshot, file)))
        EXPECT_TRUE(put.count(block)) << file << " block " << block;
    const std::size_t allocated = Blocks(snapshot, AllocatedClusters(snapshot)).size();
    std::cout << "C: " << put.size() << " blocks put of " << allocated << " allocated" << std::endl;
    EXPECT_LT(put.size() * 10, allocated);
  }

  Backup full_;
  std::map<std::string, fs::path> fullCopies_;
  std::size_t logAfterFull_ = 0;
};

TEST_F(IncrementalBackupTest, ChangedAndAddedFilesAreSentAndBothBackupsVerify) {
  ASSERT_NO_FATAL_FAILURE(FullThenChange());
  ASSERT_NO_FATAL_FAILURE(Next("PARTIAL_BACKUP"));
  const Backup second = WaitForBackup();
  ASSERT_EQ(second.code, 0) << Log();
  EXPECT_EQ(LogSinceFull().find(kFullScan), std::string::npos) << LogSinceFull();
  ASSERT_NO_FATAL_FAILURE(ExpectFewPutsHoldingTheChanges(second));
  ExpectBothBackupsVerify(second);
}

TEST_F(IncrementalBackupTest, WithoutLsns) {
  ASSERT_NO_FATAL_FAILURE(FullThenChange());
  ASSERT_NO_FATAL_FAILURE(Next("NOLSN_PARTIAL_BACKUP"));
  const Backup second = WaitForBackup();
  ASSERT_EQ(second.code, 0) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectFewPutsHoldingTheChanges(second));
  ExpectBothBackupsVerify(second);
}

TEST_F(IncrementalBackupTest, AnApplianceLastSnapshotNameThatDiffersScansTheVolumesWhole) {
  ASSERT_NO_FATAL_FAILURE(FullThenChange());
  std::string names;
  for (const std::string& volume : StoredSnapshotVolumes()) names += (names.empty() ? "" : ",") + volume + "=another-name";
  ASSERT_NE(names, "");
  ASSERT_NO_FATAL_FAILURE(Send("on getLastSnapshotNames always value " + names));
  ASSERT_NO_FATAL_FAILURE(Next("PARTIAL_BACKUP"));
  const Backup second = WaitForBackup();
  ASSERT_EQ(second.code, 0) << Log();
  EXPECT_NE(LogSinceFull().find(kFullScan), std::string::npos) << LogSinceFull();
  ExpectBothBackupsVerify(second);
}

TEST_F(IncrementalBackupTest, ForceFullBeforeAnIncrementalMakesItAFullOne) {
  ASSERT_NO_FATAL_FAILURE(FullThenChange());
  const std::size_t fullPuts = Puts(full_)[VolumeId(C())].size();
  AddSetting("FORCE_FULL_BKP=true");
  ASSERT_NO_FATAL_FAILURE(Next("PARTIAL_BACKUP"));
  const Backup second = WaitForBackup();
  ASSERT_EQ(second.code, 0) << Log();
  EXPECT_GE(Puts(second)[VolumeId(C())].size() * 10, fullPuts * 9) << "puts of a full: " << fullPuts;
  EXPECT_TRUE(second.sendDumpsNextSeen);
  EXPECT_NE(Cfg().find("FORCE_FULL_BKP=\r\n"), std::string::npos) << Cfg();
  ExpectBothBackupsVerify(second);
}

TEST_F(IncrementalBackupTest, ForceFullIsEmptiedByACycleWithoutWork) {
  ASSERT_NO_FATAL_FAILURE(FullThenChange());
  AddSetting("FORCE_FULL_BKP=true");
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(WaitForCycleWithoutWork()) << Log();
  EXPECT_NE(Cfg().find("FORCE_FULL_BKP=\r\n"), std::string::npos) << Cfg();
}

}  // namespace
}  // namespace e2e
