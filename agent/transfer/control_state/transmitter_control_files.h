// TransmitterControlFiles: the control-file part of one volume transmitter: names the volume's control
// files, checks, creates, downloads, repairs, commits and deletes them, and saves and loads the resume
// state (the state file through the configuration store). The transmitter owns one per volume and
// calls these operations under their own names; it also holds here the hash and LSN file objects, the
// pending transfer bitmap with its lock and the flush lock that the workers share.
//
// Threads: everything runs on the transmitter's thread, except the after-job calls (CommitScratchFiles,
// SaveState, SaveSnapshotName, DeleteStateFile, DeleteTransferBitmap) that the backup cycle makes once
// the transmitter thread has ended, and SaveState from a worker's flush. SaveState and LoadState are
// serialised by a lock of their own; SaveState takes the transfer-bitmap lock inside it;
// ResetPendingHashes and the garbage cleaning take the flush lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/volume_model/control_files/binary_file.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/snapshots/snapshot_listing.h"

class BufferManager;

// The volume's control-file paths (absolute, in the agent folder).
struct ControlFilePaths {
  std::wstring hash, scratchHash, downloadHash, lsn, scratchLsn, snapshotName, ignoreBitmap, ignoreBitmapLast,
      localCacheMissingBlocks, transferBitmap;
  std::string stateFileName;  // relative, as the configuration store takes it
  std::wstring stateFile;     // absolute
};

// The state file's keys.
inline constexpr char kStateFullBackup[] = "fullBackup";
inline constexpr char kStateTransmitSystemVolume[] = "transmitSystemVolume";
inline constexpr char kStateTransmitVolume[] = "transmitVolume";
inline constexpr char kStateBlockIndex[] = "transmitedVolumeBlockIndex";

class TransmitterControlFiles {
 public:
  struct Settings {
    std::wstring systemGuid;
    std::wstring volumeUuid;  // the volume record's uuid text ("\\?\Volume{...}\")
    std::uint64_t startOffset = 0;
    bool fullBackup = false;
    bool resume = false;
    bool transmitVolume = true;
    bool transmitSystemVolume = false;
    bool singleHashFile = false;
    // The pass ran with USE_ZIROVAD: the commit keeps its ignore bitmap as the next pass's previous one.
    bool useZirovad = false;
    // The transmitter's error text (AppendError); none: kept in errorText().
    std::function<void(const std::string&)> appendError;
  };

  // `snapshots` (the transmitter's list, oldest first; may be null) is shortened by
  // DiscardControlFiles; `pool` serves the digest download and the garbage cleaning (none: the
  // process's pool).
  TransmitterControlFiles(Settings settings, std::vector<SnapshotInfo>* snapshots, std::shared_ptr<BufferManager> pool);
  ~TransmitterControlFiles();
  TransmitterControlFiles(const TransmitterControlFiles&) = delete;
  TransmitterControlFiles& operator=(const TransmitterControlFiles&) = delete;

  // Builds the base name and every path; the constructor calls it. A base name that is not a safe
  // file name part (the system GUID is the appliance's) leaves every path empty, after an ERROR line:
  // OpenControlFiles then fails with 1 and SaveState and LoadState with false.
  void InitControlFileNames();
  // False, after a line, when a stored snapshot name differs from the appliance's or cannot be read
  // whole.
  bool CheckSnapshotName(const std::string& applianceName);
  void DeleteControlFiles();
  void ResetState();
  void DiscardControlFiles();
  // 0 ok, 1 failure, 2 appliance unreachable for the digest download.
  int OpenControlFiles(std::int64_t lsnRecords, std::int64_t blocks);
  // 0, or 2 when the appliance was unreachable; `dirty` tells a dirty range was accepted.
  int DownloadHashFile(std::uint64_t expectedBytes, bool allowDirty, bool& dirty);
  bool PrepareDownloadedHashFile(std::int64_t blocks);
  bool PromoteDownloadedHashFile();
  // Zero digests in `file` for every block of the transfer bitmap file below `blocks`, written
  // straight and made durable. A failing block does not stop the walk; the result is then false.
  bool ResetPendingHashes(CHashFile& file, std::int64_t blocks);
  // Throws AgentException when the digest cannot be written.
  void ResetBlockHash(CHashFile& file, std::int64_t block);
  bool IsTransferBitmapLoadable(std::int64_t blocks);
  bool SaveState(bool withBitmap);
  bool LoadState();
  void CommitScratchFiles();
  // Replaces the snapshot name file whole (temporary, flush, rename); false, after an ERROR line,
  // with the old file left as it was.
  bool SaveSnapshotName(const std::string& name);
  void DeleteStateFile();
  void DeleteTransferBitmap();
  // Logs the text and appends it to the error text.
  void ReportOpenFailure(const std::wstring& text);

  const ControlFilePaths& paths() const { return paths_; }
  const std::wstring& baseName() const { return base_; }
  const std::string& baseNameNarrow() const { return baseNarrow_; }
  std::uint64_t startOffset() const { return settings_.startOffset; }
  bool singleHashFile() const { return settings_.singleHashFile; }
  BufferManager& pool() { return *pool_; }

  // The file digests are compared against (the hash read file, or the write file with a single hash
  // file); null before OpenControlFiles opened them.
  CHashFile* comparedHashFile() { return compared_; }
  CHashFile& hashWriteFile() { return *hashWrite_; }
  CHashFile& hashReadFile() { return *hashRead_; }
  CLsnFile& lsnWriteFile() { return *lsnWrite_; }
  CLsnFile& lsnReadFile() { return *lsnRead_; }

  std::mutex& flushLock() { return flushLock_; }
  std::mutex& transferBitmapLock() { return transferBitmapLock_; }
  // The pending transfer bitmap, under transferBitmapLock(); absent until the pass installs one.
  std::unique_ptr<CChunkBitmap>& pendingBitmap() { return pending_; }

  bool fullBackup() const { return fullBackup_; }
  bool resume() const { return resume_; }
  bool transmitVolume() const { return transmitVolume_; }
  bool transmitSystemVolume() const { return transmitSystemVolume_; }
  std::int64_t savedIndex() const { return savedIndex_; }
  void setTransmitVolume(bool value) { transmitVolume_ = value; }
  void setTransmitSystemVolume(bool value) { transmitSystemVolume_ = value; }

  std::string errorText() const { return errorText_; }

 private:
  // The resume checks of OpenControlFiles (steps 2 and 3) and its digest download (step 4).
  void CheckResumeFiles(std::int64_t lsnRecords, std::int64_t blocks);
  int EnsureHashFile(std::int64_t blocks);
  // Steps 5 to 9: the main and scratch files at their sizes; 0 or 1.
  int SizeMainAndScratchFiles(std::int64_t lsnRecords, std::int64_t blocks);
  bool OpenFileObjects();
  void AppendError(const std::string& text);

  Settings settings_;
  std::vector<SnapshotInfo>* snapshots_;
  std::shared_ptr<BufferManager> pool_;
  std::wstring base_;
  std::string baseNarrow_;
  ControlFilePaths paths_;
  bool namesSafe_ = false;

  // Set on the transmitter's thread, read by the workers' flushes.
  std::atomic<bool> fullBackup_;
  std::atomic<bool> resume_;
  std::atomic<bool> transmitVolume_;
  std::atomic<bool> transmitSystemVolume_;
  std::atomic<std::int64_t> savedIndex_{-1};

  std::mutex stateLock_;  // one SaveState or LoadState at a time: the store's instance is not shared

  std::mutex flushLock_;
  std::mutex transferBitmapLock_;
  std::unique_ptr<CChunkBitmap> pending_;
  std::unique_ptr<CHashFile> hashRead_;
  std::unique_ptr<CHashFile> hashWrite_;
  CHashFile* compared_ = nullptr;
  std::unique_ptr<CLsnFile> lsnRead_;
  std::unique_ptr<CLsnFile> lsnWrite_;
  std::string errorText_;
};
