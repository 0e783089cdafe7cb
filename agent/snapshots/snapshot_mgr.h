// SnapshotMgr: the VSS snapshots of one backup, taken and read back through the snapshot tool. The
// full constructor does the whole work (control files kept out of snapshots, one set for the
// ordinary volumes and one for Cluster Shared Volumes, the details files and the system's listing,
// pairing with the previous backup's sets); its outcome is read from the accessors. Afterwards it
// verifies and releases the sets. Held by shared ownership; used on the backup cycle's thread only,
// the stop event being the one outside influence.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/snapshots/snapshot_listing.h"
#include "agent/snapshots/writer_status.h"
#include "agent/volume_model/volume_records.h"
#include "common/processes/run_command.h"
#include "winsim/sync/sync.h"

// The backup flags the manager reads.
inline constexpr std::uint32_t kSnapshotFullBackup = 0x02;
inline constexpr std::uint32_t kSnapshotResume = 0x04;
inline constexpr std::uint32_t kSnapshotSingleHashFile = 0x40;

inline constexpr char kSoftwareProviderId[] = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
inline constexpr char kCsvProviderId[] = "{400a2ff4-5eb1-44b0-8a05-1fcac0bcf9ff}";

// Details files by index: current ordinary and CSV sets, then the previous ones.
inline constexpr const wchar_t* kDetailsFileNames[] = {L"snapshotDetails.txt", L"snapshotDetailsCsv.txt",
                                                       L"snapshotDetails_last.txt", L"snapshotDetailsCsv_last.txt"};

class CConfigFile;

class SnapshotMgr {
 public:
  // What the backup cycle hands over: the volumes (NTFS only), flags, system GUID, WRITERS_EXCLUDE
  // split, BACKUP_TYPE, the highest level to try (1 to 3), the parser after its check, the stop event.
  struct Request {
    std::vector<VolumeEx> volumes;
    std::uint32_t flags = 0;
    std::wstring systemGuid;
    std::vector<std::wstring> writerExclusions;
    std::wstring backupType;
    int highestLevel = 3;
    std::shared_ptr<writer_parser::CWriterStatusParser> parser;
    const winsim::Event* stop = nullptr;
  };

  // Takes the snapshots of `request` with the tool of this platform beside the agent. Never throws
  // for tool or file problems: see created() and lastError().
  explicit SnapshotMgr(const Request& request);
  // No snapshots taken: the listing, the details files and set creation of the caller's choosing.
  // `agentFolder` ends with its separator.
  SnapshotMgr(std::wstring agentFolder, std::wstring toolPath);
  virtual ~SnapshotMgr() = default;
  SnapshotMgr(const SnapshotMgr&) = delete;
  SnapshotMgr& operator=(const SnapshotMgr&) = delete;

  // The records of all current sets, in set order.
  std::vector<SnapshotInfo> GetSnapshots() const;
  // Lists the system's snapshots again: true when every backup snapshot's number is in it.
  bool VerifySnapshotsPresent();
  // Keeps the current sets for pairing (USE_ZIROVAD) or releases them, releases the previous ones and
  // deletes released sets unless KEEP_SNAPSHOTS; true only when every step succeeded.
  bool ReleaseSnapshots();
  // Gives up the current sets; always true.
  bool ReleaseCurrentSnapshots();
  std::wstring GetSnapshotToolPath() const { return toolPath_; }

  // One set through the tool, retrying and lowering the level as far as `highestLevel` allows; 0
  // when created. On failure the last error starts with the text for the result.
  int CreateSnapshotSet(const std::vector<VolumeEx>& volumes, int highestLevel, const std::wstring& detailsFile,
                        const std::string& defaultProvider, const winsim::Event* stop);
  // Runs "-q" into "<agent folder>snapshots.txt" and appends its records to `out`; false (with the
  // last error) when the tool fails. True also when the listing is empty.
  bool LoadSnapshotsListing(std::vector<SnapshotInfo>& out);
  // Reads one details file into `set` and matches it with the listing held (see listing()).
  bool ParseSnapshotDetailsFile(SnapshotSetInfo& set, const std::wstring& path);
  // Moves a details file (by index) to a free release name; false when it does not exist or cannot be
  // moved.
  bool ReleaseDetailsFile(int index);
  // Runs "-dx=" for the set of every release file in the agent folder and deletes the file.
  bool DeleteReleasedSets();

  bool created() const { return created_ != 0; }
  std::uint32_t total() const { return total_; }
  int snapshotLevel() const { return snapshotLevel_; }
  std::uint32_t setCount() const { return setCount_; }
  const std::string& lastError() const { return lastError_; }
  // By source volume name ("\\?\Volume{G}\"); a lookup of a missing name inserts an empty list.
  std::map<std::wstring, std::vector<SnapshotInfo>>& snapshotsByVolume() { return snapshotsByVolume_; }
  const std::vector<SnapshotInfo>& backupSnapshots() const { return backupSnapshots_; }
  const std::vector<SnapshotSetInfo>& currentSets() const { return currentSets_; }
  const std::vector<SnapshotSetInfo>& previousSets() const { return previousSets_; }
  std::vector<SnapshotInfo>& listing() { return listing_; }
  RunCommand& runner() { return runner_; }

 private:
  void Construct(const Request& request);
  void RegisterControlFiles(const Request& request) const;
  void ReadSettings();
  bool WaitForDetailsFile(int index, const winsim::Event* stop) const;
  void PairPreviousSets(const Request& request);
  void BuildVolumeMap();
  bool ReleasePair(int first, int second);
  std::wstring DetailsPath(int index) const { return agentFolder_ + kDetailsFileNames[index]; }

  // Set creation.
  int CreateSnapshotsWithRetries(const std::vector<VolumeEx>& volumes, int highestLevel,
                                 const std::string& defaultProvider, const winsim::Event* stop);
  void SetSnapshotLevel(int level);
  void SetProviderOption(int level, const std::string& defaultProvider);
  void AddFailedWriters();
  int RunCreation(const std::vector<VolumeEx>& volumes, const winsim::Event* stop);
  void TakeRunOutcome();

  std::map<std::wstring, std::vector<SnapshotInfo>> snapshotsByVolume_;
  std::vector<SnapshotInfo> listing_;
  std::vector<SnapshotInfo> backupSnapshots_;
  RunCommand runner_;
  std::string lastError_;
  std::vector<std::wstring> writerExclusions_;
  std::uint32_t created_ = 0;
  std::vector<std::wstring> failedWriters_;
  int snapshotLevel_ = -1;
  std::shared_ptr<writer_parser::CWriterStatusParser> parser_;
  std::wstring agentFolder_;
  std::wstring toolPath_;
  std::wstring creationToolPath_;
  std::wstring levelOptions_;
  std::wstring detailsFile_;
  std::wstring providerId_;
  std::wstring exclusionOptions_;
  std::wstring failedWriterOptions_;
  std::wstring backupType_;
  std::vector<SnapshotSetInfo> currentSets_;
  std::vector<SnapshotSetInfo> previousSets_;
  std::uint32_t total_ = 0;
  std::uint32_t setCount_ = 1;
  bool useZirovad_ = false;
  bool keepSnapshots_ = false;
  std::uint16_t vetoRetries_ = 20;
  std::string forcedProvider_;
};

// VSS_VETO_RETRIES_NUMBER: the level-1 attempts while the provider vetoes; 20 when the value is absent,
// empty, not a number or outside an unsigned 16-bit number.
std::uint16_t ReadVetoRetries(const CConfigFile& config);

// The error lines of the tool's output: per line the text after the last-matching of "ERROR: ",
// "Returned ", "Error text: ", "Reason: " (one trailing CR dropped, '"' made '\''), each after a blank.
std::string SnapshotErrorLines(const std::string& output);
// The text a non-zero creation result puts before the last error ("drevik code <n>" and the others).
std::string SnapshotCreationResultText(int result);
// One "-wx=" item as one command-line argument, followed by a blank.
std::wstring WriterExclusionOption(const std::wstring& writer);
