/*
 * Runs one backup pass for a volume on a thread of its own, started at the end of construction and
 * joined in the destructor. The thread sends the volume's blocks, then the system volume when
 * wanted and due, then the boot records, and reports its outcome through the transmitter state.
 * For the volume it turns changed or used clusters into a block bitmap, which drives the reads,
 * and keeps a second, pending bitmap of blocks not yet done. Buffer callbacks hash blocks, queue
 * the digests and clear pending bits, while Flush makes queued digests and progress durable.
 * Separate locks guard the pending and the transmitted bitmap.
 */
#include "agent/transfer/volume_transmitter.h"

#include <blake3.h>

#include <exception>

#include "agent/change_detection/change_detection_request.h"
#include "agent/local_cache/local_cache_errors.h"
#include "agent/transfer/control_state/control_file_operations.h"
#include "agent/transfer/control_state/remote_garbage.h"
#include "agent/volume_model/block_file_list.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/service/agent_exception.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

CConfigFile& Config() { return CConfigFile::GetInstance("default", "rezeze.cfg"); }

// The size is handed over in whole bytes, rounded up: a bitmap of 10 bits asks for (10 + 7) / 8 =
// 2 bytes. OR-ing into the cleared copy leaves the source as it was.
std::unique_ptr<CChunkBitmap> CopyOf(const CChunkBitmap& bitmap) {
  std::unique_ptr<CChunkBitmap> copy = MakeChunkBitmap((bitmap.GetSize() + 7) / 8, false);
  copy->Or(bitmap);
  return copy;
}

// The device a pass reads: the newest snapshot, or the live volume without one.
std::wstring DeviceToRead(const std::vector<SnapshotInfo>& snapshots, const VolumeEx& volume) {
  if (snapshots.empty()) return volume.objectName;
  return AssignWideFromUtf8(snapshots.back().shadowCopyDeviceName);
}

// The file lists of one pass, closed when TransmitVolume returns. Later steps ask isOpen() on the
// intended and transmitted lists rather than looking at the settings again.
struct BlockLists {
  CFileList userFiles, ignored, staged, skipped, intended, transmitted;
};

}  // namespace

// Takes a snapshot of the configuration, so that a pass keeps the same switches from start to end
// even if the file is edited meanwhile.
TransmitterSettings TransmitterSettings::Load(const CConfigFile& config) {
  TransmitterSettings settings;
  settings.sendDumpsNext = config.GetBoolText(setting::kSendDumpsNext, false);
  // Compared with the exact text "true"; a missing value or another spelling leaves the switch
  // off. The next switch is read the same way.
  settings.useZirovad = config.GetValue(setting::kUseZirovad) == "true";
  settings.testZirovad = config.GetValue("TEST_ZIROVAD") == "true";
  settings.incrementalSendsPunches = config.GetBoolText("INC_SEND_PUNCHS", true);
  // A missing or empty value gives 5, and 5 is also the fallback passed to GetIntOr.
  settings.testFilesToKeep =
      config.HasNonEmptyValue("TEST_FILES_TO_KEEP") ? config.GetIntOr("TEST_FILES_TO_KEEP", 5) : 5;
  settings.localCacheConfigured = !config.GetValue(setting::kLocalCachePath).empty();
  settings.allowSelfHealing = config.GetBoolText(setting::kLocalCacheVerifyAllowSelfHealing, true);
  settings.listIgnored = FileListWanted(config, kListIgnoredKey);
  settings.listSkipped = FileListWanted(config, kListSkippedKey);
  settings.listStaged = FileListWanted(config, kListStagedKey);
  settings.listIntended = FileListWanted(config, kListIntendedKey);
  settings.listTransmitted = FileListWanted(config, kListTransmittedKey);
  return settings;
}

// Everything the thread touches (control files, boot records, settings) is set up before the
// thread starts in the last step, so run needs no lock to read it. New members that run uses must
// be initialised ahead of that step too.
AsyncVolumeTransmitter::AsyncVolumeTransmitter(winsim::PortHandle port, std::string systemGuid, const VolumeEx& volume,
                                               std::vector<SnapshotInfo> snapshots,
                                               std::shared_ptr<const writer_parser::CWriterHelper> writerHelper,
                                               const std::string& applianceSnapshotName, std::uint32_t flags,
                                               IgnorePatterns ignorePatterns, std::uint32_t fullMBps,
                                               std::uint32_t incrementalMBps, const SystemInfo& systemInfo,
                                               std::shared_ptr<LocalCache::ILocalCache> localCache,
                                               std::optional<TransmitterSettings> passSettings)
    // The common part sends under the base name: the volume's image on the appliance.
    : CVolTransmitterCommon(volume, MakeControlFileBase(AssignWideFromUtf8(volume.volume.uuid),
                                                        AssignWideFromUtf8(systemGuid)),
                            port),
      systemGuid_(std::move(systemGuid)),
      snapshots_(std::move(snapshots)),
      writerHelper_(std::move(writerHelper)),
      ignorePatterns_(std::move(ignorePatterns)),
      fullMBps_(fullMBps),
      incrementalMBps_(incrementalMBps),
      systemInfo_(systemInfo),
      localCache_(std::move(localCache)),
      settings_(passSettings ? *passSettings : TransmitterSettings::Load(Config())) {
  // These four are copied out of the flags because later methods need them; the remaining flags
  // are consumed right here.
  fullBackup_ = (flags & BackupFlags::kFullBackup) != 0;
  resume_ = (flags & BackupFlags::kResume) != 0;
  resetLsn_ = (flags & BackupFlags::kResetLsn) != 0;
  singleHashFile_ = (flags & BackupFlags::kSingleHashFile) != 0;
  TransmitterControlFiles::Settings settings;
  settings.systemGuid = AssignWideFromUtf8(systemGuid_);
  settings.volumeUuid = AssignWideFromUtf8(volume.volume.uuid);
  settings.startOffset = startOffset();
  settings.fullBackup = fullBackup_;
  settings.resume = resume_;
  settings.transmitVolume = (flags & BackupFlags::kTransmitVolume) != 0;
  // A full backup includes the system volume; an incremental one does so only when the
  // sendDumpsNext setting asks for it.
  settings.transmitSystemVolume = fullBackup_ || settings_.sendDumpsNext;
  settings.singleHashFile = singleHashFile_;
  settings.useZirovad = settings_.useZirovad;
  settings.appendError = [this](const std::string& text) { AppendError(text); };
  SetState(kTransmitterCreated);
  files_ = std::make_unique<TransmitterControlFiles>(std::move(settings), &snapshots_, nullptr);
  // Control files are dropped either on request or when the appliance's snapshot name fails the
  // check. The flag is tested first, so the name is not checked when the files are to go anyway.
  if ((flags & BackupFlags::kDiscardControlFiles) != 0 || !files_->CheckSnapshotName(applianceSnapshotName))
    files_->DiscardControlFiles();
  // Both LSN files go before the thread exists, and so before OpenControlFiles can open them.
  if (resetLsn_) {
    (void)DeleteControlFile(files_->paths().lsn);
    (void)DeleteControlFile(files_->paths().scratchLsn);
  }
  bootRecords_ = std::make_unique<BootRecordTransfer>(*this, systemInfo_, systemGuid_, files_->baseNameNarrow(),
                                                      volume.volume.isBootable);
  // Running from here on: a cycle polling right after construction must not take the volume as done.
  running_.store(true);
  // A failure to start the thread does not leave the constructor as an exception: the object stays
  // usable, reports itself as failed and not running, and the destructor finds nothing to join.
  try {
    thread_ = std::thread([this] { ThreadBody(); });
  } catch (const std::system_error& e) {
    running_.store(false);
    SetState(kTransmitterFailed);
    AppendError(std::string("Cannot start the transmitter thread: ") + e.what());
  }
}

// The thread must be stopped and joined first, since it uses the device handles and the mapped
// control files that are closed below.
AsyncVolumeTransmitter::~AsyncVolumeTransmitter() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
  std::int64_t sent = 0;
  {
    std::lock_guard<std::mutex> hold(transmittedLock_);
    if (transmitted_) sent = transmitted_->Count();
  }
  Log().LogRaw(kLogToFile, L"Cleaning up the volume transmitter: %S transmitted blocks: %lld \r\n", volume().volume.uuid,
               static_cast<long long>(sent));
  if (overlappedHandle()) overlappedHandle()->Close();
  if (syncHandle()) syncHandle()->Close();
  Log().LogRaw(kLogToFile, L"Cleanup finished \r\n");
  files_->hashWriteFile().CloseViews();
  files_->hashReadFile().CloseViews();
  Log().LogRaw(kLogToFile, L"Hash m_mmfRead/Write closed \r\n");
  files_->lsnWriteFile().CloseViews();
  files_->lsnReadFile().CloseViews();
  Log().LogRaw(kLogToFile, L"LSN m_mmfRead/Write closed \r\n");
}

// running_ falls only after run has returned, so whoever sees it false also finds the final state
// already set.
void AsyncVolumeTransmitter::ThreadBody() {
  run();
  running_.store(false);
}

// The return value is 0 on every path; the outcome is in the state: interrupted, failed or
// completed. Exceptions are caught here because one that left the thread function would terminate
// the process.
std::uint32_t AsyncVolumeTransmitter::run() {
  const std::wstring base = files_->baseName();
  try {
    SetState(kTransmitterRunning);
    // A fresh pass removes the old state file so that progress from an earlier pass cannot be
    // picked up; a resumed one loads it, which may also change the kind of backup and the parts
    // still to send.
    if (resume_) {
      files_->LoadState();
    } else {
      files_->DeleteStateFile();
    }
    if (files_->transmitVolume() && !StopRequested()) {
      Log().LogRaw(kLogToFile, L"Transmit volume: %s \r\n", base);
      const int result = TransmitVolume();
      // The steps share one convention: 0 is done, 2 is interrupted, anything else is a failure.
      if (result == 2) {
        Log().LogRaw(kLogToFile, L"Volume transmission was interrupted: %s \r\n", base);
        SetState(kTransmitterInterrupted);
        return 0;
      }
      if (result != 0) {
        Log().LogRaw(kLogToFile, L"Volume transmission failed: %s \r\n", base);
        AppendError("Transmit volume failed: " + volume().volume.uuid);
        SetState(kTransmitterFailed);
        return 0;
      }
      // TransmitVolume also returns 0 when it was cancelled halfway. The flag is therefore cleared
      // only without a stop request; otherwise the state is saved with the volume still marked as
      // to be sent.
      if (!StopRequested()) files_->setTransmitVolume(false);
    }
    files_->SaveState(true);
    if (files_->transmitSystemVolume()) {
      // A pass that is not due counts as dealt with: the flag below is cleared just as after a
      // successful one.
      if (bootRecords_->IsSystemVolumePassDue(true)) {
        const int result = bootRecords_->TransmitSystemVolume(fullMBps_, incrementalMBps_);
        if (result == 2) {
          SetState(kTransmitterInterrupted);
          return 0;
        }
        if (result != 0) {
          SetState(kTransmitterFailed);
          return 0;
        }
      }
      if (!StopRequested()) files_->setTransmitSystemVolume(false);
      files_->SaveState(true);
    }
    const int boot = bootRecords_->TransmitBootRecords();
    if (boot == 0) {
      winsim::Sleep(kCompletionPauseMs);
      // The pass is over only when every block read has an outcome: a read that failed is read
      // again and may still fail the pass.
      if (!WaitForReadsHandled()) {
        Log().LogError(kLogToFile, L"%s: %lld reads were still in flight after %lu s.\r\n", base,
                       static_cast<long long>(ReadsInFlight()), static_cast<unsigned long>(kReadDrainLimitMs / 1000));
        AppendError("Reads still in flight: " + volume().volume.uuid);
        SetState(kTransmitterFailed);
      } else if (GetState() == kTransmitterRunning) {
        // Reached only while the state is still running. A failure recorded during the drain, for
        // instance by a reread that failed, must not be overwritten with completed.
        Log().LogRaw(kLogToFile, L"Completed transmitting volume: %s \r\n", base);
        SetState(kTransmitterCompleted);
      }
    } else if (boot == 2) {
      Log().LogRaw(kLogToFile, L"Boot code transmission was interrupted: %s \r\n", base);
      SetState(kTransmitterInterrupted);
    } else {
      // Caught by the handler below, which logs the text and sets the failed state.
      RaiseAgentException("Failed to transmit boot code");
    }
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"An exception ocurred in AsyncVolumeTransmitter::run() on volume %s, error: %S\r\n",
                   base, std::string(e.what()));
    SetState(kTransmitterFailed);
  } catch (...) {
    // A plain-text throw (the bitmaps raise some) must not end the process.
    Log().LogError(kLogToFile, L"An exception ocurred in AsyncVolumeTransmitter::run() on volume %s, error: %S\r\n",
                   base, std::string("unknown exception"));
    SetState(kTransmitterFailed);
  }
  return 0;
}

bool AsyncVolumeTransmitter::IsBootVolume() const { return volume().volume.isBootable; }

// Prepares the inputs in order (device, geometry, control files, changed clusters, block bitmap),
// then sends. It returns 0 on success but also at most points where a cancellation is noticed, so
// callers must check for a stop themselves.
int AsyncVolumeTransmitter::TransmitVolume() {
  const std::string& base = files_->baseNameNarrow();
  const std::string& uuid = volume().volume.uuid;
  // Handles left from an earlier opening are closed before the device for this pass is opened.
  if (overlappedHandle()) overlappedHandle()->Close();
  if (syncHandle()) syncHandle()->Close();
  const std::wstring device = DeviceToRead(snapshots_, volume());

  // Reader, device and geometry.
  reader_ = std::make_unique<newNTFS>(device);
  if (OpenVolume(device)) {
    AppendError(base + ": could not open snapshot : " + WideToUtf8(device));
    return 1;
  }
  // A cluster size of zero means the reader did not parse the volume as NTFS. Geometry then comes
  // from Windows through the synchronous handle, which is why OpenVolume has to come first.
  const bool ntfs = reader_->volumeData().BytesPerCluster != 0;
  std::optional<VolumeGeometry> geometry = ntfs ? GetVolumeGeometryFromNtfs(*reader_, blockSize())
                                                : GetVolumeGeometryFromWindows(device, *syncHandle(), blockSize());
  if (!geometry) return 1;
  const std::int64_t blocks = static_cast<std::int64_t>(geometry->blockCount);

  // Control files, settings and lists.
  const std::int64_t lsnRecords = ntfs ? static_cast<std::int64_t>(reader_->recordCount()) : 1;
  if (int result = files_->OpenControlFiles(lsnRecords, blocks); result != 0) {
    AppendError(base + ": could create control files for : " + WideToUtf8(device));
    return result;
  }
  const std::wstring folder = GetModuleDirectory();
  BlockLists lists;
  // This list is opened whatever the settings say; the five below each depend on their own switch.
  lists.userFiles.Open(BlockFileListPath(folder, uuid, kListUserFilesSuffix));
  OpenFileList(settings_.listIgnored, folder, uuid, kListIgnoredSuffix, &lists.ignored);
  OpenFileList(settings_.listSkipped, folder, uuid, kListSkippedSuffix, &lists.skipped);
  OpenFileList(settings_.listStaged, folder, uuid, kListStagedSuffix, &lists.staged);
  OpenFileList(settings_.listIntended, folder, uuid, kListIntendedSuffix, &lists.intended);
  OpenFileList(settings_.listTransmitted, folder, uuid, kListTransmittedSuffix, &lists.transmitted);

  // A resumed pass goes on as the kind of backup its state names.
  const bool full = files_->fullBackup();
  SetReadSpeedLimit(fullMBps_, incrementalMBps_, full);
  const std::wstring& name = files_->baseName();
  Log().LogInfo(kLogToFile, L"%s: block size is: %lu.\r\n", name, static_cast<unsigned long>(blockSize()));
  Log().LogInfo(kLogToFile, L"%s: block count is: %llu.\r\n", name, static_cast<unsigned long long>(blocks));
  Log().LogInfo(kLogToFile, L"%s: cluster/block ratio is: %lu/%lu.\r\n", name,
                static_cast<unsigned long>(geometry->bytesPerCluster), static_cast<unsigned long>(blockSize()));
  {
    std::lock_guard<std::mutex> hold(files_->transferBitmapLock());
    // A provisional total: until SetTransferBitmap replaces it with the number of blocks to send,
    // progress is measured against the whole volume.
    progressTotal_ = blocks;
  }
  {
    std::lock_guard<std::mutex> hold(transmittedLock_);
    // One bit per block, rounded up to bytes: 1001 blocks need (1001 + 7) / 8 = 126 bytes. Flush
    // hands this bitmap to the hash file.
    transmitted_ = MakeChunkBitmap((blocks + 7) / 8, false);
  }
  if (!settings_.useZirovad) {
    (void)DeleteControlFile(files_->paths().ignoreBitmap);
    (void)DeleteControlFile(files_->paths().ignoreBitmapLast);
  }

  // Changed and used clusters.
  std::unique_ptr<CChunkBitmap> changed;
  // The allocated clusters, kept apart from the changed ones because an incremental pass needs
  // them for the garbage cleaning.
  std::unique_ptr<CChunkBitmap> used;
  if (ntfs) {
    ChangeDetectionRequest request(device, uuid, files_->lsnReadFile(), files_->lsnWriteFile(), writerHelper_.get(),
                                   ignorePatterns_, files_->transmitVolume(), &WakeEvent());
    request.agentFolder = folder;
    ChangeDetectionResult detected = request.DetectChangedBlocks(
        {.reader = *reader_,
         .snapshots = snapshots_,
         .ignorePath = files_->paths().ignoreBitmap,
         .previousIgnorePath = files_->paths().ignoreBitmapLast,
         .lists = {.skipped = &lists.skipped, .staged = &lists.staged, .ignored = &lists.ignored,
                   .userFiles = &lists.userFiles},
         .reportsToKeep = settings_.testFilesToKeep,
         .useZirovad = settings_.useZirovad,
         .verifyZirovad = settings_.testZirovad,
         .wantUsed = true});
    // A result that claims success but carries no bitmap is treated as a failure, as there would
    // be nothing to convert below.
    if (!detected.ok || !detected.changed) return 1;
    changed = std::move(detected.changed);
    used = std::move(detected.used);
  } else {
    // Without NTFS there is no change detection: each used cluster counts as changed, on an
    // incremental pass too.
    used = GetWindowsBitmap(syncHandle()->handle(), static_cast<std::int64_t>((geometry->totalClusters + 7) / 8), 1);
    if (!used) {
      Log().LogError(kLogToFile, L"Cannot get bitmap for %s\r\n", device);
      return 1;
    }
    // The conversion empties its source: the used clusters stay for the garbage cleaning.
    changed = CopyOf(*used);
  }
  std::unique_ptr<CChunkBitmap> transfer = ClusterToBlockBitmap(*changed, *geometry);
  changed.reset();
  if (!transfer) return 1;
  Log().LogChunkBitmap(L"Transfer bitmap", device, *transfer);

  // Healing comes before the copy for the intended list and before SetTransferBitmap, so the added
  // blocks show up in the list, the progress and the pending bitmap.
  if (!full) SelfHeal(*transfer);
  std::unique_ptr<CChunkBitmap> planned;
  // Copied now because the read loop clears the bits of the transfer bitmap as it goes; afterwards
  // the plan could no longer be told from it.
  if (!IsCancelled() && lists.intended.isOpen()) planned = CopyOf(*transfer);

  // Garbage cleaning; its result never fails the pass.
  RemoteGarbageCleaner cleaner(*files_, [this] { return IsCancelled(); }, this);
  // A full pass hands the cleaner its transfer bitmap. On an incremental pass that bitmap holds
  // changed blocks only and says nothing of allocated blocks that stayed the same, so the
  // allocated ones are converted and passed instead.
  if (full) {
    if (!IsCancelled()) (void)cleaner.CleanRemoteGarbage(*transfer, blocks);
  } else if (used && !IsCancelled() && settings_.incrementalSendsPunches) {
    std::unique_ptr<CChunkBitmap> usedClusters = CopyOf(*used);
    std::unique_ptr<CChunkBitmap> usedBlocks = ClusterToBlockBitmap(*usedClusters, *geometry);
    if (usedBlocks) {
      Log().LogChunkBitmap(L"Allocated bitmap", device, *usedBlocks);
      (void)cleaner.CleanRemoteGarbage(*usedBlocks, blocks);
    }
  }

  // Has to precede TransmitBlocks: completions clear bits in the pending bitmap that is created
  // here.
  if (!IsCancelled()) SetTransferBitmap(*transfer, (transfer->GetSize() + 7) / 8, blocks);
  const InstallationLayout& layout = systemInfo_.installationLayout;
  // On a non-GPT disk whose layout has the boot volume behind the system volume, the boot volume's
  // image is not truncated at this point. Where truncation does run, its failure is only logged.
  const bool bootImageTruncatedLater = IsBootVolume() && !layout.isGpt && layout.bootBehindSystem;
  if (!bootImageTruncatedLater && Truncate(*geometry) != 0)
    Log().LogWarning(kLogToFile, L"%s: error while truncating volume.\r\n", name);
  if (!IsCancelled()) {
    // A null reader makes TransmitBlocks skip the bad cluster step, which needs a parsed NTFS
    // volume.
    if (int result = TransmitBlocks(*transfer, *geometry, ntfs ? reader_.get() : nullptr); result != 0) {
      AppendError("Error transmitting volume: " + base);
      return result;
    }
  }
  transfer.reset();

  // The wait below serves the two lists alone, so it is skipped when neither is open.
  if (IsCancelled() || (!lists.intended.isOpen() && !lists.transmitted.isOpen())) return 0;
  // The blocks have already been handed over, so a failed flush here costs the lists but does not
  // fail the volume: the error is recorded and 0 returned.
  if (WaitForTransmission() != 0) {
    AppendError("Error while flushing before generating CSV files for volume: " + base);
    return 0;
  }
  std::unique_ptr<CChunkBitmap> sent;
  {
    std::lock_guard<std::mutex> hold(transmittedLock_);
    if (transmitted_) sent = CopyOf(*transmitted_);
  }
  // Stands in for the plan when the intended list is not open and no copy was made.
  const CChunkBitmap empty(0, false);
  PopulateBlockFileLists(&lists.intended, &lists.transmitted, *reader_, planned ? *planned : empty, sent.get(),
                         [this] { return IsCancelled(); }, name);
  return 0;
}

// Adds the blocks recorded as missing from the local cache to this pass, so they are read again
// although unchanged. Each obstacle merely ends the healing; the pass goes on with the bitmap it
// had.
void AsyncVolumeTransmitter::SelfHeal(CChunkBitmap& transfer) {
  if (!settings_.localCacheConfigured) {
    Log().LogInfo(kLogToFile, L"LocalCache is disabled, skip self-healing.\r\n");
    return;
  }
  if (!settings_.allowSelfHealing) return;
  Log().LogInfo(kLogToFile, L"LocalCache self-healing is enabled, trying to load and use missing blocks bitmap.\r\n");
  CChunkBitmap missing(0, false);
  const std::wstring& path = files_->paths().localCacheMissingBlocks;
  if (!missing.Load(path)) {
    // LOCAL_CACHE_MODE is the local cache's own setting, read at every cache failure.
    LogByLocalCacheMode(Config(), L"Failed to load missing blocks bitmap " + path + L".\n\r");
    return;
  }
  // Bits are matched by position, so a bitmap of another size may describe another block layout
  // and is not merged.
  if (missing.GetSize() != transfer.GetSize()) {
    Log().LogWarning(kLogToFile, L"Missing blocks bitmap contains unexpected number of elements - %llu, expected %llu.\r\n",
                     static_cast<unsigned long long>(missing.GetSize()),
                     static_cast<unsigned long long>(transfer.GetSize()));
    return;
  }
  const std::int64_t count = missing.Count();
  if (count == 0) {
    Log().LogInfo(kLogToFile, L"LocalCache self-healing: no missing blocks detected, skipping healing.\r\n");
    return;
  }
  Log().LogInfo(kLogToFile, L"Applying LocalCache missing blocks bitmap with %llu non-zero blocks.\r\n",
                static_cast<unsigned long long>(count));
  transfer.Or(missing);
}

// Fixes what is left to read and publishes it as the pending bitmap. With 1000 blocks and a
// resumed pass whose saved index is 300, the range from 0 to 300 is cleared, and so is everything
// from block 999 on. With a block count of 0 the whole bitmap is cleared.
void AsyncVolumeTransmitter::SetTransferBitmap(CChunkBitmap& bitmap, std::int64_t byteSize, std::int64_t blockCount) {
  {
    std::lock_guard<std::mutex> hold(files_->transferBitmapLock());
    // Counted before any clearing, so a resumed pass still reports against the full amount and the
    // part done earlier shows as progress.
    progressTotal_ = bitmap.Count();
    // A resumed pass leaves out what the interrupted one had done.
    if (resume_ && files_->transmitVolume() && files_->savedIndex() >= 0)
      bitmap.ClearRange(0, std::min(files_->savedIndex(), bitmap.GetSize()));
    // The last block goes on its own (SendLastBlock).
    bitmap.ClearRange(std::max<std::int64_t>(blockCount - 1, 0), bitmap.GetSize());
    // A separate copy is needed: the read loop clears bits in its bitmap when a read is issued,
    // while a pending bit must stay until the block has been dealt with.
    std::unique_ptr<CChunkBitmap> pending = MakeChunkBitmap(byteSize, false);
    pending->Or(bitmap);
    files_->pendingBitmap() = std::move(pending);
  }
  files_->SaveState(true);
}

// Ties the buffer to its block and owner, so that a completion on another thread can find both. A
// negative block number stands for data outside the block numbering: it is neither compared nor
// marked.
void AsyncVolumeTransmitter::AttachBuffer(AsyncOverLapped* buffer, std::int64_t block) {
  buffer->m_blockNumber = block;
  buffer->transmitter = this;
}

// Hashes the data with BLAKE3 and compares the digest with the record of the same block. For a
// negative block it returns before hashing and leaves the digest untouched, so the caller must not
// use it then.
bool AsyncVolumeTransmitter::IsBlockChanged(std::int64_t block, const unsigned char* data, std::uint32_t length,
                                            BlockDigest& digest) {
  if (block < 0) return true;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, length);
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  CHashFile* compared = files_->comparedHashFile();
  // A digest that cannot be read, differs or is all zeros: changed.
  return compared == nullptr || !compared->MatchesRecord(block, digest.data());
}

// The block's digest is its key in the cache, so equal contents share one key. Requires a local
// cache to have been passed to the constructor.
bool AsyncVolumeTransmitter::WriteLocalCache(const BlockDigest& digest, const unsigned char* data,
                                             std::uint32_t length) {
  LocalCache::BlockKey key;
  std::copy(digest.begin(), digest.end(), key.begin());
  return localCache_->Write(key, data, length);
}

// Returns 0 once the digest is queued. When that record fills the queue, the calling thread
// flushes at once and returns the result of the flush, using the caller's buffer for the appliance
// call.
std::int32_t AsyncVolumeTransmitter::QueueHash(AsyncOverLapped* buffer, std::int64_t block, const BlockDigest& digest) {
  CHashFile& file = files_->hashWriteFile();
  if (file.isOpen() && !file.failed()) {
    bool full = false;
    if (file.QueueRecord(block, CHash::From(const_cast<unsigned char*>(digest.data())), full))
      return full ? Flush(buffer) : 0;
  }
  // The flag is read before it is set so that only the first failure is logged; later blocks
  // return 1 silently.
  const bool wasFailed = file.failed();
  file.SetFailed();
  if (wasFailed) return 1;
  Log().LogError(kLogToFile, L"Failed to add new hash in write queue. (0x%08lx)\r\n", 0ul);
  return 1;
}

// Clears the block's pending bit, which lowers the remaining count in GetProgress and lets
// WaitForTransmission finish. The pointer is tested because the bitmap exists only after
// SetTransferBitmap or a loaded state.
void AsyncVolumeTransmitter::MarkBlockSent(std::int64_t block) {
  if (block < 0) return;
  std::lock_guard<std::mutex> hold(files_->transferBitmapLock());
  if (files_->pendingBitmap()) files_->pendingBitmap()->BitmapClear(block);
}

void AsyncVolumeTransmitter::OnBufferCompleted(AsyncOverLapped*) {
  Log().LogError(kLogToFile, L"Should never get called, its programming error!!!!\r\n");
}

// The order matters: the appliance is flushed before the hash records are completed, and the state
// is saved only after that, so saved progress does not run ahead of the data. The flush lock lets
// one thread through at a time. Returns 0 or the failing step's code.
std::int32_t AsyncVolumeTransmitter::Flush(AsyncOverLapped* buffer) {
  std::lock_guard<std::mutex> flushing(files_->flushLock());
  CHashFile& file = files_->hashWriteFile();
  // Marks the file failed; true when it had not failed before (its first failure is logged).
  auto fail = [&file] {
    const bool wasFailed = file.failed();
    file.SetFailed();
    return !wasFailed;
  };
  if (!file.BeginFlush()) {
    if (fail()) Log().LogError(kLogToFile, L"Failed to begin flush write queue. (0x%08lx)\r\n", 0ul);
    return 1;
  }
  // The appliance call needs a buffer to travel in; with a null buffer this step is skipped and
  // the local steps still run.
  if (singleHashFile_ && buffer != nullptr) {
    buffer->transmitter = this;
    buffer->flushVolumeId = files_->baseNameNarrow();
    if (const std::int32_t result = buffer->sendFlush(); result != 0) {
      if (fail()) Log().LogError(kLogToFile, L"Appliance flush call failed.\r\n");
      return result;
    }
  }
  {
    // Both bitmaps are updated in one step under both locks. Code that needs the two together must
    // take them in this order, pending first, or it can deadlock with this.
    std::lock_guard<std::mutex> pending(files_->transferBitmapLock());
    std::lock_guard<std::mutex> sent(transmittedLock_);
    if (!file.CompleteFlush(files_->pendingBitmap().get(), transmitted_.get())) {
      if (fail()) Log().LogError(kLogToFile, L"Failed to flush write queue. (0x%08lx)\r\n", 0ul);
      return 1;
    }
  }
  if (files_->transmitVolume()) {
    bool withBitmap = false;
    // Most flushes save the state without the bitmap. The test is "greater than", so with a limit
    // of 10 the counter climbs to 11 over eleven flushes, and the twelfth saves the bitmap and
    // starts again from 0.
    if (flushCounter_ > kFlushesPerBitmapSave) {
      flushCounter_ = 0;
      withBitmap = true;
    } else {
      ++flushCounter_;
    }
    files_->SaveState(withBitmap);
  }
  // A cache failure is returned to the caller but does not mark the hash file as failed, unlike
  // the failures above.
  if (localCache_ && !localCache_->Flush()) {
    Log().LogError(kLogToFile, L"Failed to flush local cache\r\n");
    return 1;
  }
  return 0;
}

// Waits until no block is pending, flushing after each timeout because queued digests are settled
// only by a flush. Only a failed flush gives a nonzero result; an interruption, a failed wait and
// running out of passes all return 0, so 0 does not prove that everything was sent.
int AsyncVolumeTransmitter::WaitForTransmission() {
  bool signalled = false;
  for (int pass = 0; pass < kWaitPasses && !IsCancelled(); ++pass) {
    {
      std::lock_guard<std::mutex> hold(files_->transferBitmapLock());
      if (!files_->pendingBitmap() || files_->pendingBitmap()->Count() == 0) return 0;
    }
    // The wake event serves as an interruptible sleep: a timeout is the normal case and leads to a
    // flush, a signal ends the waiting.
    const std::uint32_t wait = WakeEvent().Wait(kWaitPassMs);
    if (wait == winsim::kWaitObject0) {
      signalled = true;
      break;
    }
    if (wait != winsim::kWaitTimeout) {
      Log().LogError(kLogToFile, L"AsyncVolumeTransmitter::WaitForTransmission: Failed. (0x%08lx)\r\n", 0ul);
      return 0;
    }
    // Taken anew on each pass and returned to the pool at its end, also when the flush fails, so
    // no buffer is held during the next wait.
    PooledBuffer buffer = GetPooledBuffer();
    if (const std::int32_t result = Flush(buffer.get()); result != 0) return result;
  }
  if (IsCancelled() || signalled) {
    Log().LogRaw(kLogToFile, L"AsyncVolumeTransmitter::WaitForTransmission: Interrupted.\r\n");
    return 0;
  }
  Log().LogRaw(kLogToFile, L"AsyncVolumeTransmitter::WaitForTransmission: Timed out.\r\n");
  return 0;
}

// Returns the total and the remaining blocks: with 1000 to send and 250 pending, {1000, 250}. A
// completed pass reports 0 remaining whatever the bitmap says, and before the bitmap exists
// everything counts as remaining.
std::pair<std::int64_t, std::int64_t> AsyncVolumeTransmitter::GetProgress() {
  std::lock_guard<std::mutex> hold(files_->transferBitmapLock());
  if (GetState() == kTransmitterCompleted) return {progressTotal_, 0};
  if (progressTotal_ == 0) return {0, 0};
  const std::unique_ptr<CChunkBitmap>& pending = files_->pendingBitmap();
  return {progressTotal_, pending ? pending->Count() : progressTotal_};
}

// Gives 0 until TransmitVolume has created the bitmap.
std::int64_t AsyncVolumeTransmitter::TransmittedBlocks() {
  std::lock_guard<std::mutex> hold(transmittedLock_);
  return transmitted_ ? transmitted_->Count() : 0;
}

// The bitmap is kept when the hash file failed or the transmitter was marked preserved, since it
// still records which blocks were not settled.
void AsyncVolumeTransmitter::DeleteTransferBitmap() {
  if (files_->hashWriteFile().failed() || preserved_.load()) return;
  files_->DeleteTransferBitmap();
}

bool AsyncVolumeTransmitter::IsHashWriteFileUsable() {
  return files_->hashWriteFile().isOpen() && !files_->hashWriteFile().failed();
}

// Sets the same flag as a failed QueueHash or Flush, so later digests are refused and the transfer
// bitmap is kept.
void AsyncVolumeTransmitter::MarkHashWriteFileFailed() { files_->hashWriteFile().SetFailed(); }

// Keeps the transfer bitmap from being deleted and wakes a waiting WaitForTransmission, which then
// ends as interrupted. The atomic exchange lets exactly one of several callers see false, the
// first.
bool AsyncVolumeTransmitter::MarkPreserved() {
  const bool earlier = preserved_.exchange(true);
  WakeEvent().Set();
  return earlier;
}
