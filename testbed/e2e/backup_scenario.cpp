/*
 * Drives one machine through real backup cycles and collects what a check needs afterwards. Start
 * brings up the appliance, then the machine set-up that needs its port, then the service. From
 * there progress is read by polling the agent's log, the appliance's journal and the list of
 * shadow copies. Two counters, resultsSeen_ and journalSeen_, mark how much of the log and the
 * journal earlier steps have used up, so each wait takes only what is new. The resulting Backup
 * carries its journal range, change lists and snapshot images to Verify, which compares a snapshot
 * with an appliance copy.
 */
#include "testbed/e2e/backup_scenario.h"

#include <picojson.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/service/tests/scmctl_command.h"
#include "testbed/appliance/journal_checks.h"
#include "testbed/e2e/cycle_log.h"
#include "testbed/e2e/machine_setup.h"
#include "testbed/files/whole_file.h"
#include "testbed/mkmachine/machine_builder.h"
#include "testbed/process/run_command.h"
#include "winsim/json/json_parse.h"
#include "winsim/storage/shadow_copies.h"

namespace e2e {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kBackupWait = 600s;  // generous: a full backup under the sanitizers on a loaded machine
constexpr auto kPoll = 50ms;  // well inside a shadow copy's life during the shortest backup
constexpr char kService[] = "VoduzoVuvovo";

// GUIDs serve as map keys and parts of file names, so every source is brought to one case first.
// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The outcome of the parse is not passed on, so a caller that may meet an absent or partial file
// has to test the value's type, as NoteSnapshots does.
picojson::value ParseFile(const fs::path& file) {
  picojson::value v;
  winsim::json::Parse(testbed::ReadAll(file), v);
  return v;
}

}  // namespace

BackupScenario::BackupScenario(std::string machine) : machine_(std::move(machine)) {}

void BackupScenario::SetUp() {
  testbed::InstallReadyMachine(machine_, root_.path());
  // The backed-up volumes: those with a drive letter (the EFI system partition has none).
  const picojson::value profile = ParseFile(root_.path() / "machine_profile.json");
  for (const picojson::value& v : profile.get("storage").get("volumes").get<picojson::array>()) {
    const picojson::array& mounts = v.get("mounts").get<picojson::array>();
    if (mounts.empty()) continue;
    // The braces are cut off by position: "{5a3b1e00-...}" has 38 characters, and substr(1, 36)
    // leaves the bare GUID that VolumeId and the snapshot map expect.
    std::string guid = Lower(v.get("guid").to_str());
    MachineVolume volume{mounts[0].to_str().substr(0, 2), guid.substr(1, guid.size() - 2), 0};
    // An MBR boot volume's copy holds the disk from its first sector: the volume lies at its partition.
    if (machine_ == "sample-bios" && volume.mount == "C:") volume.offset = 1 << 20;
    volumes_.push_back(volume);
  }
}

fs::path BackupScenario::Agent() const { return testbed::AgentFolder(root_.path()); }
std::string BackupScenario::Log() const { return testbed::ReadAll(Agent() / "rezeze.log"); }
std::string BackupScenario::Cfg() const { return testbed::ReadAll(Agent() / "rezeze.cfg"); }

std::vector<testbed::JournalEntry> BackupScenario::Journal() const {
  return testbed::ReadJournalFile(root_.path() / "appliance" / "journal.jsonl");
}

// The range is half open: journalFrom 12 and journalTo 30 give entries 12 to 29. Both ends are
// clamped to the journal's present size, so an iterator never passes its end.
std::vector<testbed::JournalEntry> BackupScenario::JournalOf(const Backup& backup) const {
  const std::vector<testbed::JournalEntry> journal = Journal();
  return {journal.begin() + static_cast<long>(std::min(backup.journalFrom, journal.size())),
          journal.begin() + static_cast<long>(std::min(backup.journalTo, journal.size()))};
}

// Only the volume's part changes its hyphens to underscores; the system GUID keeps its own. The
// result looks like "e2e0ba5e-5a3b-4000-8000-00000000e2e0_5a3b1e00_0000_4e2e_8001_000000000003",
// and the control files and the journal's puts are matched by exactly this text.
std::string BackupScenario::VolumeId(const MachineVolume& volume) const {
  std::string key = volume.guid;
  for (char& c : key) c = c == '-' ? '_' : c;
  return std::string(kSystemGuid) + "_" + key;
}

fs::path BackupScenario::ControlFile(const MachineVolume& volume, const std::string& kind) const {
  return Agent() / (VolumeId(volume) + "_" + kind);
}

fs::path BackupScenario::ApplianceVolumeFile(const MachineVolume& volume) const {
  return root_.path() / "appliance" / "state" / "volumes" / VolumeId(volume);
}

fs::path BackupScenario::KeepApplianceCopy(const MachineVolume& volume, const std::string& name) const {
  const fs::path copy = root_.path() / "kept" / (VolumeId(volume) + "." + name);
  fs::create_directories(copy.parent_path());
  // cp turns runs of zeros into holes, so keeping several copies of a mostly empty volume costs
  // little disk space. A failed copy marks the test as failed, but the path is still returned,
  // since a fatal assertion cannot be used in a function that returns a value.
  const testbed::CommandResult r =
      testbed::RunProgram({"cp", "--sparse=always", ApplianceVolumeFile(volume).string(), copy.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return copy;
}

void BackupScenario::StartAppliance(const std::vector<std::string>& script) {
  std::string text = "journal " + (root_.path() / "appliance" / "journal.jsonl").string() + "\nuuid " + kSystemGuid +
                     "\nperm-id " + kPerm + "\n";
  for (const std::string& line : script) text += line + "\n";
  const fs::path file = root_.path() / "appliance.script";
  testbed::WriteAll(file, text);
  appliance_ = std::make_unique<testbed::StandInProcess>(APPLIANCE_STANDIN_PATH, root_.path() / "appliance", file);
  // The manager port is known only once the process has started, and Start passes it on to the
  // machine set-up.
  const testbed::StandInProcess::Ports& ports = appliance_->Start();
  managerPort_ = ports.manager;
}

void BackupScenario::StartService() {
  const fs::path held = root_.path() / "drives" / "c" / "Users" / "Public" / "Documents" / "open-report.log";
  // The holder outlives a stop of the service, so a restart within the scenario finds the same
  // file still held by the same process.
  if (!holder_) holder_ = std::make_unique<testbed::FileHolder>(CHILD_HELPER_PATH, "hold \"" + held.string() + "\"");
  ASSERT_GT(holder_->pid(), 0);
  const testbed::CommandResult started = service_test::Scmctl({"start", kService});
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
}

void BackupScenario::Start(const std::vector<std::string>& script, const std::vector<std::string>& settings) {
  // The appliance has to run before the arguments are built, because they contain its port and the
  // path of its CA file.
  ASSERT_NO_THROW(StartAppliance(script));
  std::vector<std::string> args{AGENT_MACHINE_SETUP_PATH, root_.path().string(), "--server", "127.0.0.1", "--port",
                                std::to_string(managerPort_), "--ca", appliance_->ports().ca.string()};
  for (const std::string& s : settings) args.insert(args.end(), {"--set", s});
  for (const std::string& p : ignorePatterns_) args.insert(args.end(), {"--ignore", p});
  if (timeScale_ != 0) args.insert(args.end(), {"--time-scale", std::to_string(timeScale_)});
  const testbed::CommandResult setup = testbed::RunProgram(args);
  ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
  // A fatal assertion inside StartService leaves only that function; this wrapper makes Start
  // return as well.
  ASSERT_NO_FATAL_FAILURE(StartService());
}

std::vector<std::string> BackupScenario::StoredSnapshotVolumes() const {
  // Each later call overwrites the text, so the last one in the journal wins. For "[a, b]" the
  // brackets are dropped, the rest is split at the comma into "a" and " b", and the leading space
  // is removed. "[]" gives an empty list, as does a journal without such a call.
  std::string printed;  // "[a, b]"
  for (const testbed::JournalEntry& e : Journal())
    if (e.method == "setLastSnapshotNames") printed = e.Arg("volumes");
  std::vector<std::string> volumes;
  if (printed.size() < 2) return volumes;
  std::istringstream items(printed.substr(1, printed.size() - 2));
  for (std::string item; std::getline(items, item, ',');) volumes.push_back(item.substr(item.find_first_not_of(' ')));
  return volumes;
}

bool BackupScenario::StandInTakesDirectives() {
  // The static makes the help text be fetched once per process, however often scenarios ask.
  static const bool takes =
      testbed::RunProgram({APPLIANCE_STANDIN_PATH, "--help"}).out.find("--send") != std::string::npos;
  return takes;
}

void BackupScenario::Send(const std::string& directive) {
  const testbed::CommandResult r = testbed::RunProgram(
      {APPLIANCE_STANDIN_PATH, "--send", (root_.path() / "appliance" / "state").string(), directive});
  ASSERT_EQ(r.exitCode, 0) << directive << ": " << r.out << r.err;
}

void BackupScenario::StopService() {
  const testbed::CommandResult stopped = service_test::Scmctl({"stop", kService});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  // Both counters are taken after the stop, so whatever the ending cycle still logged or sent is
  // passed over, and the next WaitForBackup starts behind it.
  resultsSeen_ = testbed::CycleResults(Log()).size();
  journalSeen_ = Journal().size();
}

void BackupScenario::AddSetting(const std::string& line) {
  testbed::WriteAll(Agent() / "rezeze.cfg", Cfg() + line + "\r\n");
}

// Adds to the map and never removes from it, so a copy noted in one poll stays known after it has
// gone from the list. If a volume appears again, the later entry replaces the earlier one.
void BackupScenario::NoteSnapshots(Backup& backup) const {
  const picojson::value state = ParseFile(root_.path() / "drevik" / "sets.json");
  // A missing or unusable list is no error here: WaitForResult simply tries again at its next
  // poll.
  if (!state.is<picojson::object>() || !state.get("snapshots").is<picojson::array>()) return;
  for (const picojson::value& s : state.get("snapshots").get<picojson::array>()) {
    const std::string volume = Lower(s.get("volume").to_str());  // "\\?\Volume{guid}\"
    // In "\\?\volume{guid}\" the braces stand at 10 and 47, so the substring starts at 11 and is
    // 36 characters long. The key then equals MachineVolume::guid, by which VerifyWith looks it
    // up.
    const std::size_t open = volume.find('{'), close = volume.find('}');
    if (open == std::string::npos || close == std::string::npos) continue;
    const auto number = static_cast<std::uint32_t>(s.get("number").get<double>());
    backup.snapshots[volume.substr(open + 1, close - open - 1)] = winsim::storage::ReleasedShadowCopyImage(number);
  }
}

std::optional<int> BackupScenario::WaitForResult(bool work, Backup* backup) {
  const auto deadline = std::chrono::steady_clock::now() + kBackupWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Snapshots are noted before the log is read, so the round that finds the result has also
    // looked at the list once more.
    if (backup) {
      NoteSnapshots(*backup);
      if (Cfg().find("SEND_DUMPS_NEXT=true") != std::string::npos) backup->sendDumpsNextSeen = true;
    }
    const std::vector<std::pair<int, std::string>> results = testbed::CycleResults(Log());
    while (resultsSeen_ < results.size()) {
      // The counter moves on before the result is judged, so a skipped one is not seen again,
      // while results behind the returned one stay for the next call.
      const auto& [code, line] = results[resultsSeen_++];
      // Skips the kind not asked for. With work true, -2 gives true == true and is skipped, while
      // 0 gives false == true and is returned; with work false it is the reverse.
      if ((code == -1 || code == -2) == work) continue;
      std::cout << line << std::flush;
      return code;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return std::nullopt;
}

void BackupScenario::ApplyChanges(const std::string& changesJson) {
  const fs::path file = root_.path() / ("changes-" + std::to_string(changes_.size() + 1) + ".json");
  testbed::WriteAll(file, changesJson);
  testbed::EditMachine(root_.path(), file);
  // The list grows over the whole scenario, and each Backup takes a copy of it, so an older backup
  // is still checked against only the changes made before it.
  changes_.push_back(file);
}

Backup BackupScenario::WaitForBackup() {
  Backup backup;
  // The range starts where the previous one ended, so entries of idle cycles in between count
  // towards this backup.
  backup.journalFrom = journalSeen_;
  backup.changes = changes_;
  backup.number = ++backups_;
  const std::optional<int> code = WaitForResult(true, &backup);
  if (!code) ADD_FAILURE() << "no backup ended within " << kBackupWait.count() << " s\n" << Log();
  // 1000 stands for "no result in time"; the failure is already recorded, and the scenario goes on
  // with this Backup.
  backup.code = code.value_or(1000);
  journalSeen_ = backup.journalTo = Journal().size();
  return backup;
}

bool BackupScenario::WaitForCycleWithoutWork() { return WaitForResult(false, nullptr).has_value(); }

std::string BackupScenario::Verify(const MachineVolume& volume, const Backup& backup, const fs::path& copy,
                                   const std::vector<std::string>& ignored) const {
  // A volume's control file has one path with no backup number in it, so it can be set against the
  // latest backup only; an empty path leaves its records out of the check.
  const fs::path hashFile = backup.number == backups_ ? ControlFile(volume, "hash.bin") : fs::path();
  return VerifyWith(volume, backup, copy, ignored, hashFile);
}

std::string BackupScenario::VerifyWithoutHashFile(const MachineVolume& volume, const Backup& backup,
                                                  const fs::path& copy, const std::vector<std::string>& ignored) const {
  return VerifyWith(volume, backup, copy, ignored, {});
}

std::string BackupScenario::VerifyWith(const MachineVolume& volume, const Backup& backup, const fs::path& copy,
                                       const std::vector<std::string>& ignored, const fs::path& hashFile) const {
  const auto snapshot = backup.snapshots.find(volume.guid);
  if (snapshot == backup.snapshots.end()) return "no shadow copy of " + volume.mount + " was seen";
  VolumeBackup checked{volume.mount, snapshot->second, copy, volume.offset, ignored,
                       testbed::ReadyMachineDescription(machine_), volume.mount.substr(0, 1), backup.changes,
                       hashFile, std::nullopt};
  if (!hashFile.empty()) checked.lastPutLength = LastBlockPutLength(volume, backup, snapshot->second);
  return VerifyVolume(checked);
}

// Finds the put whose end meets the volume's end in the appliance's copy. With an offset of 1 MiB
// and a snapshot of 10 MiB that end is 11534336, which a put of 65536 bytes at 11468800 reaches.
// Later matches overwrite earlier ones; without a match, or when the snapshot's size cannot be
// read, there is no length.
std::optional<std::uint32_t> BackupScenario::LastBlockPutLength(const MachineVolume& volume, const Backup& backup,
                                                                const fs::path& snapshot) const {
  std::error_code error;
  const std::uint64_t size = fs::file_size(snapshot, error);
  if (error) return std::nullopt;
  const std::vector<testbed::JournalEntry> journal = Journal();
  const std::vector<testbed::JournalEntry> cycles(journal.begin() + std::min(backup.journalFrom, journal.size()),
                                                  journal.begin() + std::min(backup.journalTo, journal.size()));
  std::optional<std::uint32_t> length;
  for (const testbed::BackupRun& run : testbed::PutsPerBackup(cycles))
    for (const testbed::JournalPut& put : run.puts)
      if (put.volumeId == VolumeId(volume) && !put.compressed && put.dataLen > 0 &&
          static_cast<std::uint64_t>(put.offset + put.dataLen) == volume.offset + size)
        length = static_cast<std::uint32_t>(put.dataLen);
  return length;
}

Backup BackupScenario::StopServiceDuringBackup() {
  Backup backup;
  backup.journalFrom = journalSeen_;
  backup.changes = changes_;
  backup.number = ++backups_;
  // Must come before the stop: this is the only look at the shadow copies for this backup, as no
  // polling loop runs here.
  NoteSnapshots(backup);
  const testbed::CommandResult stopped = service_test::Scmctl({"stop", kService});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  const std::vector<std::pair<int, std::string>> results = testbed::CycleResults(Log());
  backup.code = 1000;
  if (results.size() > resultsSeen_) {
    // Takes the newest result, of either kind, and marks all others as seen; 1000 remains if the
    // stopped cycle logged none.
    backup.code = results.back().first;
    std::cout << results.back().second << std::flush;
  }
  resultsSeen_ = results.size();
  journalSeen_ = backup.journalTo = Journal().size();
  return backup;
}

void BackupScenario::TearDown() {
  EndAll();
  const std::string output = testbed::ReadAll(root_.path() / "scm" / "output" / "voduzovuvovo.log");
  // These are the marks that reports of the address and undefined behaviour sanitizers carry. The
  // output is read after EndAll, so it includes what the service wrote while stopping.
  for (const char* report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(output.find(report), std::string::npos) << output;
}

void BackupScenario::EndAll() {
  // The exit code is ignored because the service may already be stopped or may never have started;
  // appliance_ is likewise null when set-up failed early.
  service_test::Scmctl({"stop", kService});
  holder_.reset();
  if (appliance_) appliance_->Stop();
}

}  // namespace e2e
