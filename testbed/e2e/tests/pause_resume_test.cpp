// A paused full backup resumed end to end: a full throttled so that it spans several monitor passes,
// PAUSED_BACKUP from the appliance while it runs, the source then changed, RESUME_BACKUP at the next
// cycle. The pause keeps the shadow copies and each volume's resume state; the resumed run takes no
// new snapshot, sends no block below the saved index again and completes a copy equal to the first
// snapshot, not to the changed source.
#include <gtest/gtest.h>
#include <picojson.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testbed/appliance/journal_checks.h"
#include "testbed/e2e/backup_scenario.h"
#include "testbed/etw_events/etw_events.h"
#include "testbed/files/whole_file.h"
#include "winsim/json/json_parse.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testbed::JournalEntry;

constexpr std::int64_t kBlock = 65536;
// 1 MB/s of the agent's clock: C:'s used bytes take several 15-second passes.
constexpr char kThrottle[] = "MAX_READ_MB_PER_VOLUME_FOR_FULL=1";
constexpr char kKeptSets[] = "Did not release snapshots. Network status: 0, Appliance status: 3, Service: Running";

std::vector<JournalEntry> Slice(const std::vector<JournalEntry>& journal, const Backup& b) {
  return {journal.begin() + static_cast<long>(std::min(b.journalFrom, journal.size())),
          journal.begin() + static_cast<long>(std::min(b.journalTo, journal.size()))};
}

std::size_t Count(const std::vector<JournalEntry>& journal, const std::string& method) {
  return static_cast<std::size_t>(
      std::count_if(journal.begin(), journal.end(), [&](const JournalEntry& e) { return e.method == method; }));
}

std::size_t EventCount(unsigned id) {
  const std::vector<unsigned> ids = testbed::RecordedAgentEventIds();
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

// The volume's saved block index in its state file ("transmitedVolumeBlockIndex=N"); -2 without one.
std::int64_t SavedIndex(const fs::path& stateFile) {
  static constexpr char kKey[] = "transmitedVolumeBlockIndex=";
  const std::string text = testbed::ReadAll(stateFile);
  const std::size_t at = text.find(kKey);
  return at == std::string::npos ? -2 : std::atoll(text.c_str() + at + sizeof kKey - 1);
}

class PauseResumeTest : public BackupScenario {
 protected:
  void SetUp() override {
    if (!StandInTakesDirectives()) GTEST_SKIP() << "the appliance stand-in takes no directives while it serves (--send)";
    BackupScenario::SetUp();
  }

  // Waits for the monitor's first pass (its percentageComplete): the pause then comes at a later one.
  void WaitForFirstPass() {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(Journal(), "percentageComplete") > 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "no monitor pass within the wait\n" << Log();
  }

  // A throttled full paused by the appliance once it sends: what the pause must leave.
  Backup PausedFull() {
    Start({"job FULL_BACKUP"}, {kThrottle});
    WaitForFirstPass();
    Send("job PAUSED_BACKUP");
    Backup paused = WaitForBackup();
    EXPECT_EQ(paused.code, 0) << Log();
    const std::vector<JournalEntry> journal = Slice(Journal(), paused);
    EXPECT_GE(Count(journal, "percentageComplete"), 1u);
    for (const char* completion : {"backupCompleteCheck", "setLastSnapshotNames", "backupComplete", "backupComplete2"})
      EXPECT_EQ(Count(journal, completion), 0u) << completion;
    picojson::value status;
    EXPECT_EQ(winsim::json::Parse(testbed::ReadAll(Agent() / "service_status.json"), status), "");
    EXPECT_EQ(status.get("backup_status").to_str(), "Paused") << status.serialize();
    EXPECT_EQ(EventCount(101), 1u);
    EXPECT_NE(Log().find(kKeptSets), std::string::npos) << Log();
    EXPECT_EQ(KeptSets().size(), volumes_.size());
    for (const MachineVolume& v : volumes_) {
      EXPECT_TRUE(fs::exists(ControlFile(v, "state.bin"))) << v.mount;
      EXPECT_TRUE(fs::exists(ControlFile(v, "transferbitmap.bin"))) << v.mount;
      savedIndex_[v.guid] = SavedIndex(ControlFile(v, "state.bin"));
      EXPECT_GE(savedIndex_[v.guid], -1) << v.mount << ": " << testbed::ReadAll(ControlFile(v, "state.bin"));
    }
    return paused;
  }

  // The shadow copies the snapshot tool holds now, by number.
  std::vector<double> KeptSets() const {
    picojson::value sets;
    winsim::json::Parse(testbed::ReadAll(Root() / "drevik" / "sets.json"), sets);
    std::vector<double> numbers;
    if (!sets.is<picojson::object>() || !sets.get("snapshots").is<picojson::array>()) return numbers;
    for (const picojson::value& s : sets.get("snapshots").get<picojson::array>())
      numbers.push_back(s.get("number").get<double>());
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  // The resumed run: no new set, nothing below the saved index again (but the volume's last block,
  // which every pass sends), the success completion, and each copy equal to the paused run's snapshot.
  void ExpectResumedFrom(const Backup& paused, const std::vector<double>& setsAtPause, const Backup& resumed) {
    ASSERT_EQ(resumed.code, 0) << Log();
    EXPECT_EQ(EventCount(103), 1u);
    EXPECT_EQ(EventCount(100), 1u) << "a resumed run is not started again";
    EXPECT_EQ(resumed.snapshots, paused.snapshots) << "the resumed run took a new snapshot";
    const std::vector<JournalEntry> journal = Slice(Journal(), resumed);
    const auto done = std::find_if(journal.begin(), journal.end(),
                                   [](const JournalEntry& e) { return e.method == "backupComplete2"; });
    ASSERT_NE(done, journal.end()) << testbed::MissingInOrder(journal, {"backupComplete2"});
    EXPECT_EQ(done->Arg("status"), "1");
    EXPECT_EQ(done->Arg("reason"), "");
    EXPECT_EQ(KeptSets(), std::vector<double>{}) << "sets at the pause: " << setsAtPause.size();

    std::map<std::string, std::int64_t> lastBlock;
    for (const MachineVolume& v : volumes_)
      lastBlock[VolumeId(v)] = static_cast<std::int64_t>((fs::file_size(paused.snapshots.at(v.guid)) - 1) / kBlock);
    std::map<std::string, std::size_t> sent;
    for (const testbed::BackupRun& run : testbed::PutsPerBackup(journal))
      for (const testbed::JournalPut& put : run.puts)
        for (const MachineVolume& v : volumes_) {
          if (put.volumeId != VolumeId(v)) continue;
          ++sent[v.guid];
          const std::int64_t block = (put.offset - static_cast<std::int64_t>(v.offset)) / kBlock;
          if (block == lastBlock[put.volumeId]) continue;
          EXPECT_GE(block, savedIndex_[v.guid]) << v.mount << " block " << block << " sent again";
        }
    for (const MachineVolume& v : volumes_)
      std::cout << v.mount << " resumed at block " << savedIndex_[v.guid] << ", " << sent[v.guid] << " blocks sent"
                << std::endl;

    // The copies hold the first snapshot: the verifier checks them against the paused run's
    // images and the manifest as it was before the change.
    Backup first = resumed;
    first.snapshots = paused.snapshots;
    first.changes = paused.changes;
    for (const MachineVolume& v : volumes_)
      EXPECT_EQ(Verify(v, first, KeepApplianceCopy(v, "resumed"),
                       v.mount == "C:" ? ignoredFiles_ : std::vector<std::string>{}),
                "")
          << v.mount;
  }

  std::map<std::string, std::int64_t> savedIndex_;
};

// One file of C: rewritten after the pause: the resumed copy must not carry it.
constexpr char kChange[] =
    R"([{"volume": "C:", "steps": [{"write": "Windows\\System32\\drivers\\data008.bin", "text": "changed after the pause"}]}])";

TEST_F(PauseResumeTest, APausedFullResumesFromItsSavedStateAndCopiesTheFirstSnapshot) {
  const Backup paused = PausedFull();
  ASSERT_FALSE(HasFailure()) << Log();
  const std::vector<double> sets = KeptSets();
  ApplyChanges(kChange);
  ASSERT_NO_FATAL_FAILURE(Send("job RESUME_BACKUP"));
  ExpectResumedFrom(paused, sets, WaitForBackup());
}

}  // namespace
}  // namespace e2e
