// AsyncVolumeTransmitter: one protected volume through one backup, on a thread of its own. It picks
// the 64 KiB blocks to send (change detection), keeps the control files that make the next backup
// incremental and an interrupted one resumable, reads the chosen blocks from the snapshot (the read
// path) and hands each read to the completion port, whose workers hash, compare, send and cache every
// block through this object's owner operations. Around the volume pass it cleans the appliance's
// garbage, sends the system partition and the boot records of the boot volume, and writes the block
// file lists.
//
// Threads: the constructor and the after-job calls on the backup cycle's thread (the latter once the
// transmitter thread has ended); run and everything it calls on the transmitter thread; the owner
// operations (IsBlockChanged, QueueHash, MarkBlockSent, Flush, the state and error text) on the
// completion port workers; GetProgress, GetError, SetReadSpeedLimit and RequestStop from any thread.
// Locks: the flush lock, then the transfer-bitmap lock, then the transmitted-bitmap lock, only in
// that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/change_detection/file_rules.h"
#include "agent/local_cache/local_cache.h"
#include "agent/sysinfo/system_info.h"
#include "agent/transfer/boot_record_transfer.h"
#include "agent/transfer/control_state/transmitter_control_files.h"
#include "agent/transfer/transmitter.h"
#include "agent/transfer/vol_transmitter_common.h"
#include "common/snapshots/snapshot_listing.h"

class CChunkBitmap;
class CConfigFile;
class newNTFS;
namespace writer_parser {
class CWriterHelper;
}

enum TransmitterState : std::int32_t {
  kTransmitterCreated = 1,
  kTransmitterRunning = 2,
  kTransmitterCompleted = 3,
  kTransmitterFailed = 4,
  kTransmitterInterrupted = 5,
};

// The bits of the backup flags the transmitter reads.
namespace BackupFlags {
inline constexpr std::uint32_t kFullBackup = 0x02;
inline constexpr std::uint32_t kResume = 0x04;
inline constexpr std::uint32_t kDiscardControlFiles = 0x08;
inline constexpr std::uint32_t kResetLsn = 0x10;
inline constexpr std::uint32_t kTransmitVolume = 0x20;
inline constexpr std::uint32_t kSingleHashFile = 0x40;
}  // namespace BackupFlags

// The rezeze.cfg settings that steer one transmitter's passes, read once as the transmitter starts.
struct TransmitterSettings {
  // SEND_DUMPS_NEXT, "true" or "false" (anything else: false): an incremental backup also runs the
  // system-partition pass.
  bool sendDumpsNext = false;
  // USE_ZIROVAD and TEST_ZIROVAD, each on only when exactly "true".
  bool useZirovad = false;
  bool testZirovad = false;
  // INC_SEND_PUNCHS, "true" or "false" (anything else: true): incremental passes clean the
  // appliance's garbage.
  bool incrementalSendsPunches = true;
  // TEST_FILES_TO_KEEP as a decimal number when it is not empty: the verification reports kept.
  int testFilesToKeep = 5;
  // LOCAL_CACHE_PATH is not empty: a local cache is configured (incremental passes self-heal only then).
  bool localCacheConfigured = false;
  // LOCAL_CACHE_VERIFY_ALLOW_SELF_HEALING, "true" or "false" (anything else: true).
  bool allowSelfHealing = true;
  // The optional block file lists (LIST_IGNORED, ...), each written only when its key is exactly
  // "true"; the user-files list is always written.
  bool listIgnored = false;
  bool listSkipped = false;
  bool listStaged = false;
  bool listIntended = false;
  bool listTransmitted = false;

  static TransmitterSettings Load(const CConfigFile& config);
  bool operator==(const TransmitterSettings&) const = default;
};

class AsyncVolumeTransmitter : public CVolTransmitterCommon, public ITransmitter {
 public:
  static constexpr int kWaitPasses = 6;
  static constexpr std::uint32_t kWaitPassMs = 10'000;
  static constexpr std::uint32_t kCompletionPauseMs = 5'000;
  // Flushes between two saves of the transfer bitmap file: it is rewritten on every 258th.
  static constexpr std::uint32_t kFlushesPerBitmapSave = 256;

  // The thread starts inside. `volume`'s object name is the live volume, read when `snapshots` is
  // empty; `systemInfo` must outlive the transmitter; `localCache` may be null. Without
  // `passSettings` the settings are read here from the process's rezeze.cfg, before the thread starts.
  AsyncVolumeTransmitter(winsim::PortHandle port, std::string systemGuid, const VolumeEx& volume,
                         std::vector<SnapshotInfo> snapshots,
                         std::shared_ptr<const writer_parser::CWriterHelper> writerHelper,
                         const std::string& applianceSnapshotName, std::uint32_t flags, IgnorePatterns ignorePatterns,
                         std::uint32_t fullMBps, std::uint32_t incrementalMBps, const SystemInfo& systemInfo,
                         std::shared_ptr<LocalCache::ILocalCache> localCache,
                         std::optional<TransmitterSettings> passSettings = std::nullopt);
  // Asks the thread to stop and waits for it; then the lines and the files closed.
  ~AsyncVolumeTransmitter() override;

  // The cycle's view (ITransmitter); the state, error and stop parts are the buffer owner's.
  std::int32_t GetState() const override { return BufferOwnerBase::GetState(); }
  std::string GetError() const override { return BufferOwnerBase::GetError(); }
  void RequestStop() override { BufferOwnerBase::RequestStop(); }
  bool StopRequested() const override { return BufferOwnerBase::StopRequested(); }
  const winsim::Event& WakeEvent() const override { return BufferOwnerBase::WakeEvent(); }
  std::uint32_t SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps, bool isFull) override {
    return CVolTransmitterCommon::SetReadSpeedLimit(fullMBps, incrementalMBps, isFull);
  }
  // Set from construction until run has returned.
  bool IsRunning() const override { return running_.load(); }
  // {total blocks, remaining blocks}.
  std::pair<std::int64_t, std::int64_t> GetProgress() override;

  // The owner operations of the data channel and the workers.
  void AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) override;
  bool IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                      BlockDigest& digest) override;
  bool HasLocalCache() const override { return localCache_ != nullptr; }
  bool WriteLocalCache(const BlockDigest& digest, const unsigned char* data, std::uint32_t length) override;
  std::int32_t QueueHash(AsyncOverLapped* buffer, std::int64_t block, const BlockDigest& digest) override;
  void MarkBlockSent(std::int64_t block) override;
  void OnBufferCompleted(AsyncOverLapped* buffer) override;
  // 0, or 1 (the queue, a local cache flush) or the appliance flush's result.
  std::int32_t Flush(AsyncOverLapped* buffer) override;

  // The after-job calls of the backup cycle.
  void CommitScratchFiles() override { files_->CommitScratchFiles(); }
  bool SaveState(bool withBitmap) override { return files_->SaveState(withBitmap); }
  void SaveSnapshotName(const std::string& name) override { files_->SaveSnapshotName(name); }
  void DeleteStateFile() override { files_->DeleteStateFile(); }
  // Kept when the hash write file failed or the transmitter was marked.
  void DeleteTransferBitmap() override;
  void SetTransmitVolume(bool value) override { files_->setTransmitVolume(value); }
  // The hash write file is open and has not failed: the end of a job flushes it.
  bool IsHashWriteFileUsable() override;
  void MarkHashWriteFileFailed() override;
  // Sets the mark that keeps the transfer bitmap and signals the wake event; the earlier mark.
  bool MarkPreserved() override;

  // The parts of the pass, for the cycle and tests.
  // Leaves out of `bitmap` what a resumed pass had done and the last block, then installs a copy.
  void SetTransferBitmap(CChunkBitmap& bitmap, std::int64_t byteSize, std::int64_t blockCount);
  int WaitForTransmission();
  TransmitterControlFiles& controlFiles() { return *files_; }
  const std::string& baseName() const { return files_->baseNameNarrow(); }
  std::uint32_t flushCount() const { return flushCounter_; }
  // Blocks whose digests this run wrote to the hash file: the blocks sent.
  std::int64_t TransmittedBlocks();

 private:
  void ThreadBody();
  std::uint32_t run();
  int TransmitVolume();
  void SelfHeal(CChunkBitmap& transfer);
  bool IsBootVolume() const;
  void LogFailed(const wchar_t* line);

  std::string systemGuid_;
  std::vector<SnapshotInfo> snapshots_;
  std::shared_ptr<const writer_parser::CWriterHelper> writerHelper_;
  IgnorePatterns ignorePatterns_;
  std::uint32_t fullMBps_;
  std::uint32_t incrementalMBps_;
  const SystemInfo& systemInfo_;
  std::shared_ptr<LocalCache::ILocalCache> localCache_;
  const TransmitterSettings settings_;
  bool resetLsn_ = false;
  bool singleHashFile_ = false;
  bool fullBackup_ = false;
  bool resume_ = false;

  std::unique_ptr<TransmitterControlFiles> files_;
  std::unique_ptr<BootRecordTransfer> bootRecords_;
  std::unique_ptr<newNTFS> reader_;
  std::int64_t progressTotal_ = 0;  // under the transfer-bitmap lock
  std::uint32_t flushCounter_ = 0;  // under the flush lock
  std::mutex transmittedLock_;
  std::unique_ptr<CChunkBitmap> transmitted_;
  std::atomic<bool> preserved_{false};

  std::atomic<bool> running_{false};
  std::thread thread_;
};
