// The fixture of the scenarios that interrupt a running full backup (pause, service stop, cancel):
// a full throttled so that it spans several monitor passes, the interruption at a later pass, and
// the checks of the resume state it leaves and of the run that resumes it. One fixture per test,
// used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <picojson.h>

#include <algorithm>
#include <chrono>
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
namespace interrupted {

using testbed::JournalEntry;

constexpr std::int64_t kBlock = 65536;
// 1 MB/s of the agent's clock: C:'s used bytes take several 15-second passes.
constexpr char kThrottle[] = "MAX_READ_MB_PER_VOLUME_FOR_FULL=1";

inline std::size_t Count(const std::vector<JournalEntry>& journal, const std::string& method) {
  return static_cast<std::size_t>(
      std::count_if(journal.begin(), journal.end(), [&](const JournalEntry& e) { return e.method == method; }));
}

inline std::size_t EventCount(unsigned id) {
  const std::vector<unsigned> ids = testbed::RecordedAgentEventIds();
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

// The volume's saved block index in its state file ("transmitedVolumeBlockIndex=N"); -2 without one.
inline std::int64_t SavedIndex(const std::filesystem::path& stateFile) {
  static constexpr char kKey[] = "transmitedVolumeBlockIndex=";
  const std::string text = testbed::ReadAll(stateFile);
  const std::size_t at = text.find(kKey);
  return at == std::string::npos ? -2 : std::atoll(text.c_str() + at + sizeof kKey - 1);
}

}  // namespace interrupted

class InterruptedBackupTest : public BackupScenario {
 protected:
  using JournalEntry = testbed::JournalEntry;

  // A monitor pass (15 s of the agent's clock) lasts a second here, so the throttled run lasts
  // several seconds after its first pass: room for the interruption to come while it runs.
  InterruptedBackupTest() { timeScale_ = 15; }
  void SetUp() override {
    if (!StandInTakesDirectives()) GTEST_SKIP() << "the appliance stand-in takes no directives while it serves (--send)";
    BackupScenario::SetUp();
  }

  // Starts the throttled full and waits for the monitor's first pass (its percentageComplete), so
  // that the interruption comes at a later one.
  void StartThrottledFull() {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(Start({"job FULL_BACKUP"}, {interrupted::kThrottle}));
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (interrupted::Count(Journal(), "percentageComplete") > 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "no monitor pass within the wait\n" << Log();
  }

  // What a run paused or stopped leaves for the next cycle: no completion call, every shadow copy
  // kept, each volume's state file and transfer bitmap (their saved block indexes noted).
  void ExpectResumeState(const Backup& interruptedRun) {
    const std::vector<JournalEntry> journal = JournalOf(interruptedRun);
    for (const char* completion : {"backupCompleteCheck", "setLastSnapshotNames", "backupComplete", "backupComplete2"})
      EXPECT_EQ(interrupted::Count(journal, completion), 0u) << completion;
    EXPECT_EQ(KeptSets().size(), volumes_.size());
    EXPECT_EQ(interruptedRun.snapshots.size(), volumes_.size());
    for (const MachineVolume& v : volumes_) {
      EXPECT_TRUE(std::filesystem::exists(ControlFile(v, "state.bin"))) << v.mount;
      EXPECT_TRUE(std::filesystem::exists(ControlFile(v, "transferbitmap.bin"))) << v.mount;
      savedIndex_[v.guid] = interrupted::SavedIndex(ControlFile(v, "state.bin"));
      EXPECT_GE(savedIndex_[v.guid], -1) << v.mount << ": " << testbed::ReadAll(ControlFile(v, "state.bin"));
    }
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

  std::string StatusValue(const std::string& key) const {
    picojson::value status;
    winsim::json::Parse(testbed::ReadAll(Agent() / "service_status.json"), status);
    return status.is<picojson::object>() && status.contains(key) ? status.get(key).to_str() : "";
  }

  // The run that resumes `interruptedRun`: no start event and no new shadow copy, nothing below the
  // saved index sent again (but the volume's last block, which every pass sends; blocks in flight at
  // the interruption lie at or above it), the success completion, the sets released, and each copy
  // equal to the interrupted run's snapshot and the files as they were before `interruptedRun`.
  void ExpectResumedFrom(const Backup& interruptedRun, const Backup& resumed) {
    namespace fs = std::filesystem;
    ASSERT_EQ(resumed.code, 0) << Log();
    EXPECT_EQ(interrupted::EventCount(103), 1u);
    EXPECT_EQ(interrupted::EventCount(100), 1u) << "a resumed run is not started again";
    EXPECT_EQ(resumed.snapshots, interruptedRun.snapshots) << "the resumed run took a new snapshot";
    const std::vector<JournalEntry> journal = JournalOf(resumed);
    const auto done = std::find_if(journal.begin(), journal.end(),
                                   [](const JournalEntry& e) { return e.method == "backupComplete2"; });
    ASSERT_NE(done, journal.end()) << testbed::MissingInOrder(journal, {"backupComplete2"});
    EXPECT_EQ(done->Arg("status"), "1");
    EXPECT_EQ(done->Arg("reason"), "");
    EXPECT_EQ(KeptSets(), std::vector<double>{});

    std::map<std::string, std::int64_t> lastBlock;
    for (const MachineVolume& v : volumes_)
      lastBlock[VolumeId(v)] =
          static_cast<std::int64_t>((fs::file_size(interruptedRun.snapshots.at(v.guid)) - 1) / interrupted::kBlock);
    std::map<std::string, std::size_t> sent;
    for (const testbed::BackupRun& run : testbed::PutsPerBackup(journal))
      for (const testbed::JournalPut& put : run.puts)
        for (const MachineVolume& v : volumes_) {
          if (put.volumeId != VolumeId(v)) continue;
          ++sent[v.guid];
          const std::int64_t block = (put.offset - static_cast<std::int64_t>(v.offset)) / interrupted::kBlock;
          if (block == lastBlock[put.volumeId]) continue;
          EXPECT_GE(block, savedIndex_[v.guid]) << v.mount << " block " << block << " sent again";
        }
    for (const MachineVolume& v : volumes_)
      std::cout << v.mount << " resumed at block " << savedIndex_[v.guid] << ", " << sent[v.guid] << " blocks sent"
                << std::endl;

    Backup first = resumed;
    first.snapshots = interruptedRun.snapshots;
    first.changes = interruptedRun.changes;
    for (const MachineVolume& v : volumes_)
      EXPECT_EQ(Verify(v, first, KeepApplianceCopy(v, "resumed"),
                       v.mount == "C:" ? ignoredFiles_ : std::vector<std::string>{}),
                "")
          << v.mount;
  }

  std::map<std::string, std::int64_t> savedIndex_;  // by volume GUID, from the interrupted run's state files
};

// One file of C: rewritten after the interruption: the resumed copy must not carry it.
inline constexpr char kChangeAfterInterruption[] =
    R"([{"volume": "C:", "steps": [{"write": "Windows\\System32\\drivers\\data008.bin", "text": "changed after the pause"}]}])";

}  // namespace e2e
