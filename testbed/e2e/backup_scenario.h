// The end-to-end backup scenarios' fixture: one ready machine on its own machine root, made ready by
// agent-machine-setup; the appliance stand-in as a child process (its manager port free in
// 9090-10000, its journal a file); the agent service Vuvovo under the service manager stand-in; a
// child process holding a file of C: open for writing. It waits for the service's cycles, notes each
// volume's shadow copy while a backup runs, and ends every process it started by its id when the
// scenario ends or fails. One fixture per test process, used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/appliance/appliance.h"
#include "testbed/appliance/standin_process.h"
#include "testbed/e2e/volume_check.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "testbed/process/file_holder.h"

namespace e2e {

// One volume of the machine as the scenarios know it from its description.
struct MachineVolume {
  std::string mount;          // "C:"
  std::string guid;           // "5a3b1e00-0000-4e2e-8001-000000000003", lower case, no braces
  std::uint64_t offset = 0;   // where the volume starts in the appliance's copy (an MBR boot volume: its partition)
};

// What one backup left: its cycle's result and, per volume, the shadow copy it read.
struct Backup {
  int code = 0;
  std::map<std::string, std::filesystem::path> snapshots;  // by volume GUID: the released copy's image
  bool sendDumpsNextSeen = false;                          // SEND_DUMPS_NEXT in rezeze.cfg during the run
  std::size_t journalFrom = 0, journalTo = 0;              // the journal entries of the backup's cycles
  std::vector<std::filesystem::path> changes;              // the change lists applied before it
  std::size_t number = 0;                                  // 1 for the scenario's first backup
};

class BackupScenario : public ::testing::Test {
 protected:
  // The system GUID and perm the stand-in hands out.
  static constexpr char kSystemGuid[] = "e2e0ba5e-5a3b-4000-8000-00000000e2e0";
  static constexpr char kPerm[] = "perm-e2e-0001";

  explicit BackupScenario(std::string machine = "sample-uefi");
  void SetUp() override;
  // Ends every process, then holds the service's own output (the service manager keeps it) to no
  // sanitizer report.
  void TearDown() override;

  // Starts the stand-in with `script` (directives, one a line, after the fixture's own: its journal,
  // the system GUID and perm), prepares the machine for it with `settings` (rezeze.cfg lines), holds
  // the open file and starts the service.
  void Start(const std::vector<std::string>& script, const std::vector<std::string>& settings = {});
  // True when the stand-in takes directives while it serves (`appliance-standin --send`); a scenario
  // that needs it is skipped, saying so, until then.
  static bool StandInTakesDirectives();
  // Gives the running stand-in one directive of its script language ("job PARTIAL_BACKUP", "on
  // getLastSnapshotNames always value ..."): the seam for its control channel.
  void Send(const std::string& directive);
  // Adds `line` ("KEY=value") to rezeze.cfg; while the service is stopped, so no cycle writes it too.
  void AddSetting(const std::string& line);
  // Stops the service (a cycle it cuts short counts as no result) and starts it again.
  void StopService();
  void StartService();
  // Runs a change list (mkmachine's edit form) on the machine, kept for the verifier's file check.
  void ApplyChanges(const std::string& changesJson);
  // Waits for the next cycle that did work (a result other than -1 and -2), printing its result line.
  Backup WaitForBackup();
  // Waits for the next cycle without work (-1 or -2); false after the wait's limit.
  bool WaitForCycleWithoutWork();
  // Stops the service, then the stand-in and the file holder; each by its own id.
  void EndAll();

  const std::filesystem::path& Root() const { return root_.path(); }
  const std::string& Machine() const { return machine_; }
  std::filesystem::path Agent() const;
  std::string Log() const;
  std::string Cfg() const;
  std::vector<testbed::JournalEntry> Journal() const;
  // The journal entries of `backup`'s cycles.
  std::vector<testbed::JournalEntry> JournalOf(const Backup& backup) const;
  // The volumes of the last setLastSnapshotNames call in the journal (the appliance's volume uuids).
  std::vector<std::string> StoredSnapshotVolumes() const;
  // The name the stand-in answers to the first setLastSnapshotNames of `volumes` volumes, and then
  // per volume: its own naming, "snapshot-<registrations>-<names stored>", the machine registered
  // once (testbed/appliance/handlers.cpp).
  static std::string FirstStoredSnapshotName(std::size_t volumes) { return "snapshot-1-" + std::to_string(volumes); }
  // The control file "<system GUID>_<volume key>_<kind>" of a volume.
  std::filesystem::path ControlFile(const MachineVolume& volume, const std::string& kind) const;
  // "<system GUID>_<volume key>": the volume's id at the appliance.
  std::string VolumeId(const MachineVolume& volume) const;
  std::filesystem::path ApplianceVolumeFile(const MachineVolume& volume) const;
  // The appliance's copy of `volume` as it is now, kept under `name` (a sparse copy), so a later
  // backup cannot change it.
  std::filesystem::path KeepApplianceCopy(const MachineVolume& volume, const std::string& name) const;
  // Runs the volume check on `backup`'s snapshot of `volume` and the appliance copy `copy` (with the
  // agent's hash file when `backup` is the scenario's latest).
  std::string Verify(const MachineVolume& volume, const Backup& backup, const std::filesystem::path& copy,
                     const std::vector<std::string>& ignored) const;

  // Verify without the agent's hash file: for a backup whose hash write file failed (a hash-queue
  // flush refused at the appliance), whose records need not follow the blocks put.
  std::string VerifyWithoutHashFile(const MachineVolume& volume, const Backup& backup,
                                    const std::filesystem::path& copy, const std::vector<std::string>& ignored) const;
  // Stops the service while a backup runs (the service manager's stop, within its 30 s wait) and
  // returns that run as a backup: the cycle's code from the log (none: 1000), its shadow copies as
  // noted before the stop.
  Backup StopServiceDuringBackup();

  // The sample machines' volumes and the scenario's patterns for custom_ignore.cfg.
  std::vector<MachineVolume> volumes_;
  std::vector<std::string> ignorePatterns_{".*\\.tmp"};
  std::vector<std::string> ignoredFiles_{"/Temp/render-cache.tmp"};
  // The machine's time scale (agent-machine-setup's --time-scale) when not 0; 0: the set-up's own.
  int timeScale_ = 0;

 private:
  void StartAppliance(const std::vector<std::string>& script);
  void NoteSnapshots(Backup& backup) const;
  // The next cycle's result after those seen: one that did work (not -1 or -2) when `work`, else
  // one that did none; while it waits, `backup` (when given) notes the shadow copies and
  // SEND_DUMPS_NEXT. None after the wait's limit.
  std::optional<int> WaitForResult(bool work, Backup* backup);

  std::string machine_;
  testbed::TempMachineRoot root_;
  std::unique_ptr<testbed::StandInProcess> appliance_;
  std::unique_ptr<testbed::FileHolder> holder_;
  std::vector<std::filesystem::path> changes_;
  std::size_t backups_ = 0;
  std::size_t resultsSeen_ = 0;
  std::size_t journalSeen_ = 0;
  int managerPort_ = 0;

  // The volume check with the agent's hash file `hashFile` (none: its records are not checked).
  // The length of the last uncompressed put of `volume`'s last block among `backup`'s journal entries.
  std::optional<std::uint32_t> LastBlockPutLength(const MachineVolume& volume, const Backup& backup,
                                                  const std::filesystem::path& snapshot) const;
  std::string VerifyWith(const MachineVolume& volume, const Backup& backup, const std::filesystem::path& copy,
                         const std::vector<std::string>& ignored, const std::filesystem::path& hashFile) const;
};

}  // namespace e2e
