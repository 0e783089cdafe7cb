/*
 * Prepares, repairs and commits the files that one volume's transfer pass works with, and keeps
 * the state from which a broken pass can resume. Opening checks what an earlier job left, obtains
 * a main hash file, sizes the main files, copies them to scratch and maps them; digests of blocks
 * still marked in the transfer bitmap are then reset. The pass writes to scratch, and the commit
 * copies scratch over the main files. Resetting the state turns resuming off, so the steps that
 * follow take the path of a new pass. Saving and loading the state are serialized by one lock.
 */
#include "agent/transfer/control_state/transmitter_control_files.h"

#include <cerrno>
#include <exception>

#include "agent/transfer/control_state/control_file_operations.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "common/config/config_file.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/service/agent_exception.h"
#include "common/text/text_convert.h"
#include "common/util/file_name_component.h"
#include "protocol/buffers/backup_agent_dl.h"
#include "protocol/buffers/buffer_manager.h"
#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/paths/state_file.h"
#include "winsim/storage/file_operations.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Signed copies of the widths, because record counts are signed 64-bit values and are multiplied
// with them.
constexpr std::int64_t kHashWidth = static_cast<std::int64_t>(CHash::kWidth);
constexpr std::int64_t kLsnWidth = static_cast<std::int64_t>(CLSN::kWidth);
// One 32-byte digest per 64 KiB block: the digest of the block at disk offset o is at o / 2048.
constexpr std::uint64_t kBytesPerDigestByte = 65536 / CHash::kWidth;

const wchar_t* TrueFalse(bool value) { return value ? L"true" : L"false"; }

}  // namespace

// The flags are read from settings_ and not from the parameter, which has been moved from. This
// needs settings_ to be declared ahead of them in the class.
TransmitterControlFiles::TransmitterControlFiles(Settings settings, std::vector<SnapshotInfo>* snapshots,
                                                 std::shared_ptr<BufferManager> pool)
    : settings_(std::move(settings)),
      snapshots_(snapshots),
      pool_(std::move(pool)),
      fullBackup_(settings_.fullBackup),
      resume_(settings_.resume),
      transmitVolume_(settings_.transmitVolume),
      transmitSystemVolume_(settings_.transmitSystemVolume),
      hashRead_(std::make_unique<CHashFile>()),
      hashWrite_(std::make_unique<CHashFile>()),
      lsnRead_(std::make_unique<CLsnFile>()),
      lsnWrite_(std::make_unique<CLsnFile>()) {
  // A caller without its own buffer pool shares the process-wide one; DownloadHashFile
  // dereferences the pool without a check.
  if (!pool_) pool_ = BufferManager::GetInstance();
  InitControlFileNames();
}

TransmitterControlFiles::~TransmitterControlFiles() = default;

void TransmitterControlFiles::InitControlFileNames() {
  base_ = MakeControlFileBase(settings_.volumeUuid, settings_.systemGuid);
  baseNarrow_ = WideToUtf8(base_);
  // Cleared before the name is judged, so a refused name leaves each path empty.
  paths_ = ControlFilePaths{};
  // The system GUID comes from the appliance: a name that could leave the agent folder gets no paths,
  // so every file operation fails instead of reaching another file.
  namesSafe_ = IsSafeFileNameComponent(base_);
  if (!namesSafe_) {
    Log().LogError(kLogToFile, L"Control files refused: the volume's base name is not a safe file name part.\r\n");
    return;
  }
  paths_.hash = MakeControlFilePath(base_, kKindHash);
  paths_.scratchHash = MakeControlFilePath(base_, kKindScratchHash);
  paths_.downloadHash = MakeControlFilePath(base_, kKindDownloadHash);
  paths_.lsn = MakeControlFilePath(base_, kKindLsn);
  paths_.scratchLsn = MakeControlFilePath(base_, kKindScratchLsn);
  paths_.snapshotName = MakeControlFilePath(base_, kKindSnapshotName);
  paths_.ignoreBitmap = MakeControlFilePath(base_, kKindIgnoreBitmap);
  paths_.ignoreBitmapLast = MakeControlFilePath(base_, kKindIgnoreBitmapLast);
  paths_.localCacheMissingBlocks = MakeControlFilePath(base_, kVerificationBitmapKinds[2]);
  paths_.transferBitmap = MakeControlFilePath(base_, kKindTransferBitmap);
  // stateFileName is the name handed to CConfigFile, while stateFile is the path used for deleting
  // the file and checking its size.
  paths_.stateFileName = baseNarrow_ + "_state.bin";
  paths_.stateFile = MakeControlFilePath(base_, kKindState);
}

// True means that nothing speaks against a delta: the names are equal or there is no name file to
// open. False asks for a full scan.
bool TransmitterControlFiles::CheckSnapshotName(const std::string& applianceName) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::OpenOptions options;
  winsim::UniqueFd fd;
  if (files.Open(WideToUtf8(paths_.snapshotName), options, &fd) != 0) return true;
  std::string stored;
  char buffer[4096];
  // Reads up to 4096 bytes at a time until a newline or the end of the file. The offset moves by
  // what was really read, so a short read is simply continued.
  for (std::uint64_t offset = 0;;) {
    std::size_t done = 0;
    if (int error = files.ReadAt(fd.get(), buffer, sizeof buffer, offset, &done); error != 0) {
      // Part of a name is no name: comparing it could pass a wrong one, so the volume is scanned whole.
      Log().LogError(kLogToFile, L"%s: cannot read the last snapshot name. (0x%08lx) Performing full scan backup.\r\n",
                     base_, winsim::Win32ErrorFromErrno(error));
      return false;
    }
    if (done == 0) break;
    const std::string_view piece(buffer, done);
    const std::size_t end = piece.find('\n');
    // Without a newline, end is npos and the whole piece is appended; "snap-1\nmore" adds just
    // "snap-1" and ends the loop.
    stored.append(piece.substr(0, end));
    if (end != std::string_view::npos) break;
    offset += done;
  }
  if (stored == applianceName) return true;
  Log().LogInfo(kLogToFile,
                L"Agent and Appliance last snapshot mismatch: Agent: %S, Appliance: %S. Performing full scan backup "
                L"of: %s. \r\n",
                stored, applianceName, base_);
  return false;
}

// The transfer bitmap is left out on purpose: OpenControlFiles still needs it to find the digests
// to reset. The state file is left to ResetState, and failed deletions are ignored.
void TransmitterControlFiles::DeleteControlFiles() {
  for (const std::wstring* path : {&paths_.hash, &paths_.scratchHash, &paths_.downloadHash, &paths_.lsn,
                                   &paths_.scratchLsn, &paths_.snapshotName, &paths_.ignoreBitmap,
                                   &paths_.ignoreBitmapLast})
    (void)DeleteControlFile(*path);
}

// Starts the state over while the main hash and LSN files stay. SaveState takes stateLock_, a
// plain mutex, so a caller must not hold it here.
void TransmitterControlFiles::ResetState() {
  // The held configuration object goes first; otherwise its old values could be written back by
  // the save below.
  if (namesSafe_) CConfigFile::ReleaseInstance(baseNarrow_);
  (void)DeleteControlFile(paths_.stateFile);
  transmitVolume_ = true;
  savedIndex_ = -1;
  // Later steps of OpenControlFiles read this flag again, so clearing it switches the running call
  // from resuming to a new pass.
  resume_ = false;
  SaveState(true);
}

void TransmitterControlFiles::DiscardControlFiles() {
  DeleteControlFiles();
  ResetState();
  // Keeps only the last entry, so a list of three becomes a list of one. The list belongs to the
  // caller and may be null.
  if (snapshots_ != nullptr && snapshots_->size() > 1) snapshots_->erase(snapshots_->begin(), snapshots_->end() - 1);
}

// Returns 0 when the files are ready or not needed, 1 for a local failure and 2 when the server
// cannot be reached. The order matters: each step relies on the files, and on the resume flag, as
// the step before left them.
int TransmitterControlFiles::OpenControlFiles(std::int64_t lsnRecords, std::int64_t blocks) {
  // Tested before the name, so a volume that is not transmitted succeeds even when its base name
  // was refused.
  if (!transmitVolume_) return 0;
  if (!namesSafe_) return 1;
  CheckResumeFiles(lsnRecords, blocks);
  if (int result = EnsureHashFile(blocks); result != 0) return result;
  if (int result = SizeMainAndScratchFiles(lsnRecords, blocks); result != 0) return result;
  if (!OpenFileObjects()) return 1;
  // A resumed pass goes on with its files as they are. Only a new pass that finds a bitmap left by
  // an unfinished job has digests to reset.
  if (resume_ || !ControlFileExists(paths_.transferBitmap)) return 0;
  // With a single hash file compared_ is the write object itself, and this one reset covers it.
  if (!ResetPendingHashes(*compared_, blocks)) return 1;
  // The scratch copy too: committed over the main hash file, it would bring back the digests of
  // blocks that the unfinished job may have sent with newer content.
  if (compared_ != hashWrite_.get() && !ResetPendingHashes(*hashWrite_, blocks)) return 1;
  return 0;
}

void TransmitterControlFiles::CheckResumeFiles(std::int64_t lsnRecords, std::int64_t blocks) {
  // Resuming needs main files of exactly the right size: 16 blocks, for example, require a
  // 512-byte hash file. A mismatch drops the files and clears resume_, and the call goes on as a
  // new pass.
  if (resume_ && (!CheckControlFileSize(paths_.hash, kHashWidth, blocks) ||
                  !CheckControlFileSize(paths_.lsn, kLsnWidth, lsnRecords))) {
    Log().LogError(kLogToFile,
                   L"A required control file to resume backup was not found, is inaccessible or has wrong size. A "
                   L"full scan backup will be attempted instead. (volume: %s)\r\n",
                   base_);
    DiscardControlFiles();
  }
  // Looked up after the possible discard above, since that can change the answers about both the
  // hash file and the bitmap.
  const bool bitmapExists = ControlFileExists(paths_.transferBitmap);
  // The bitmap has to load when its bits will be used: for a new pass, or when the hash file is
  // gone. A resumed pass that has its hash file skips this test.
  if ((!ControlFileExists(paths_.hash) || (!resume_ && bitmapExists)) && bitmapExists &&
      !IsTransferBitmapLoadable(blocks)) {
    Log().LogInfo(kLogToFile, L"%s: unable to open bitmap file: %s. Removing control files and resetting state.\r\n",
                  base_, paths_.transferBitmap);
    DiscardControlFiles();
    // DiscardControlFiles does not delete the bitmap and may even save a pending one through
    // ResetState, so the deletion comes last. A bitmap left here would make the later digest reset
    // fail.
    DeleteTransferBitmap();
  }
}

// Only an unreachable server stops the pass. An unusable download still returns 0, and
// SizeMainAndScratchFiles then creates the main hash file itself.
int TransmitterControlFiles::EnsureHashFile(std::int64_t blocks) {
  if (ControlFileExists(paths_.hash)) return 0;
  const bool bitmapExists = ControlFileExists(paths_.transferBitmap);
  bool dirty = false;
  // A dirty read is accepted only when a transfer bitmap exists, because the bitmap names the
  // blocks whose digests cannot be relied on.
  if (DownloadHashFile(static_cast<std::uint64_t>(blocks * kHashWidth), bitmapExists, dirty) == 2) return 2;
  bool kept = true;
  // Those digests are reset while the data still has its download name, so the main hash file
  // never appears with them in it.
  if (dirty && bitmapExists) kept = PrepareDownloadedHashFile(blocks);
  if (kept) kept = PromoteDownloadedHashFile();
  if (!kept) {
    Log().LogInfo(kLogToFile, L"Ignoring hash file download result.\r\n");
    (void)DeleteControlFile(paths_.downloadHash);
  }
  return 0;
}

// Main files come first because the scratch files are made as copies of them.
int TransmitterControlFiles::SizeMainAndScratchFiles(std::int64_t lsnRecords, std::int64_t blocks) {
  Log().LogInfo(kLogToFile, L"Allocating hash file for %s. \r\n", base_);
  if (!SizeControlFile(paths_.hash, kKindHash, blocks, kHashWidth)) {
    Log().LogError(kLogToFile, L"Failed to open, create or resize main hash file for %s.\r\n", base_);
    return 1;
  }
  Log().LogInfo(kLogToFile, L"Creating LSN file for %s. \r\n", base_);
  if (!SizeControlFile(paths_.lsn, kKindLsn, lsnRecords, kLsnWidth)) {
    Log().LogError(kLogToFile, L"Failed to open or create main LSN file for %s.\r\n", base_);
    return 1;
  }
  // Good scratch files hold what the interrupted pass has already written. Returning early keeps
  // the copies further down from overwriting that with the main files' older content.
  if (resume_) {
    // Evaluated in this order, as each check logs its own failure.
    const bool scratchHashWrong =
        !settings_.singleHashFile && !CheckControlFileSize(paths_.scratchHash, kHashWidth, blocks);
    if (scratchHashWrong || !CheckControlFileSize(paths_.scratchLsn, kLsnWidth, lsnRecords) ||
        !IsFileNonEmpty(paths_.stateFile)) {
      Log().LogError(kLogToFile,
                     L"A required control file to resume backup was not found, is inaccessible or has wrong size. "
                     L"Starting over. (volume: %s)\r\n",
                     base_);
      (void)DeleteControlFile(paths_.scratchHash);
      (void)DeleteControlFile(paths_.scratchLsn);
      // Only the scratch files and the state are dropped here; the main files passed their checks
      // and serve as the source of the new copies.
      ResetState();
    } else {
      return 0;
    }
  }
  if (!settings_.singleHashFile) {
    Log().LogInfo(kLogToFile, L"Creating scratch hash file for %s. \r\n", base_);
    // Starting from a copy means that blocks the pass does not write keep their previous digest
    // when scratch is committed over main.
    if (!CopyControlFile(paths_.hash, paths_.scratchHash, kKindScratchHash, blocks, kHashWidth)) {
      Log().LogError(kLogToFile, L"Failed to open or create scratch hash file for %s.\r\n", base_);
      return 1;
    }
  }
  Log().LogInfo(kLogToFile, L"Creating scratch LSN file for %s. \r\n", base_);
  // LSNs have a scratch file even with a single hash file, so this copy is not conditional.
  if (!CopyControlFile(paths_.lsn, paths_.scratchLsn, kKindScratchLsn, lsnRecords, kLsnWidth)) {
    Log().LogError(kLogToFile, L"Failed to open or create scratch LSN file for %s.\r\n", base_);
    return 1;
  }
  return 0;
}

// Stops at the first file that cannot be opened, after reporting it. compared_ points into an
// object owned by this class and is not a second owner.
bool TransmitterControlFiles::OpenFileObjects() {
  auto report = [this](const std::wstring& text) { ReportOpenFailure(text); };
  if (settings_.singleHashFile) {
    if (!OpenControlFileViews(*hashWrite_, kViewSingleHashWrite, paths_.hash, report)) return false;
    // Reads and writes share one object here, so a digest written during the pass replaces the one
    // it was compared with.
    compared_ = hashWrite_.get();
  } else {
    if (!OpenControlFileViews(*hashWrite_, kViewScratchHashWrite, paths_.scratchHash, report)) return false;
    if (!OpenControlFileViews(*hashRead_, kViewHashRead, paths_.hash, report)) return false;
    compared_ = hashRead_.get();
  }
  return OpenControlFileViews(*lsnWrite_, kViewScratchLsnWrite, paths_.scratchLsn, report) &&
         OpenControlFileViews(*lsnRead_, kViewLsnRead, paths_.lsn, report);
}

void TransmitterControlFiles::ReportOpenFailure(const std::wstring& text) {
  Log().LogError(kLogToFile, L"%S \r\n", WideToUtf8(text));
  AppendError(WideToUtf8(text));
}

// Without a callback the messages pile up in one string: "a" and then "b" give "==>a==>b".
void TransmitterControlFiles::AppendError(const std::string& text) {
  if (settings_.appendError) {
    settings_.appendError(text);
  } else {
    errorText_ += "==>" + text;
  }
}

// Returns 2 when the server could not be reached and 0 otherwise, even for a download of the wrong
// length.
int TransmitterControlFiles::DownloadHashFile(std::uint64_t expectedBytes, bool allowDirty, bool& dirty) {
  Log().LogInfo(kLogToFile, L"Downloading hash file for %s. \r\n", base_);
  // A file left by an earlier download would keep its bytes past a short one as digests.
  (void)DeleteControlFile(paths_.downloadHash);
  // The volume's start offset is turned into a byte position among the digests: 1048576 / 2048 =
  // 512, which is 16 digests of 32 bytes, one for each 64 KiB before the volume.
  const DownloadResult result =
      BackupAgentDl::DownloadToFile(baseNarrow_, *pool_, paths_.downloadHash,
                                    settings_.startOffset / kBytesPerDigestByte, expectedBytes, allowDirty);
  // Set before the status is examined, so the caller's flag is valid on both ways out.
  dirty = result.dirtyRead;
  if (result.statusCode == 2) {
    (void)DeleteControlFile(paths_.downloadHash);
    Log().LogInfo(kLogToFile, L"Cannot connect to server to download hash file for %s. \r\n", base_);
    return 2;
  }
  // A wrong length is only logged, since the file is brought to its full size later, either before
  // a reset or as the main file.
  if (result.bytesDownloaded != expectedBytes)
    Log().LogInfo(kLogToFile, L"Unexpected hash bin file size download for %s: got=%lld expected=%lld. \r\n", base_,
                  static_cast<std::int64_t>(result.bytesDownloaded), static_cast<std::int64_t>(expectedBytes));
  return 0;
}

bool TransmitterControlFiles::PrepareDownloadedHashFile(std::int64_t blocks) {
  // Sizing comes first because a short download has no record to overwrite for the later blocks,
  // and their reset would fail.
  if (!SizeControlFile(paths_.downloadHash, kKindDownloadHash, blocks, kHashWidth)) return false;
  CHashFile download;
  if (!OpenControlFileViews(download, kViewDownloadHash, paths_.downloadHash)) return false;
  return ResetPendingHashes(download, blocks);
}

// Makes the download the main hash file, or returns false and leaves it to the caller to delete
// it.
bool TransmitterControlFiles::PromoteDownloadedHashFile() {
  // A rename of a file still partly in memory could leave a zero-filled hash file after a power loss.
  if (const winsim::WinError flushed = FlushControlFile(paths_.downloadHash); flushed != winsim::kErrorSuccess) {
    Log().LogError(kLogToFile, L"%s: cannot flush download '%s' to the disk. (0x%08lx)\r\n", base_,
                   paths_.downloadHash, static_cast<unsigned long>(flushed));
    return false;
  }
  // No replace flag is passed: EnsureHashFile gets here only when there is no main hash file, and
  // an existing one would make the move fail.
  const winsim::WinError error =
      winsim::MoveFileExW(paths_.downloadHash, paths_.hash, winsim::kMoveFileWriteThrough);
  if (error == winsim::kErrorSuccess) return true;
  Log().LogError(kLogToFile, L"%s: cannot move download '%s' to main hash file '%s'.\r\n", base_, paths_.downloadHash,
                 paths_.hash);
  return false;
}

// Overwrites the digest of each block still marked in the transfer bitmap. It works on its own
// copy of the bits, so the bitmap file keeps its marks. False means that a block, the flush or the
// bitmap itself failed.
bool TransmitterControlFiles::ResetPendingHashes(CHashFile& file, std::int64_t blocks) {
  Log().LogInfo(kLogToFile, L"%s: fixing hash file.\r\n", base_);
  // Rounded up to whole bytes: 20 blocks need 3 bytes, which hold 24 bits.
  CChunkBitmap pending((blocks + 7) / 8, false);
  if (!pending.Load(paths_.transferBitmap)) {
    Log().LogInfo(kLogToFile, L"%s: unable to open bitmap file for fixing: %s.\r\n", base_, paths_.transferBitmap);
    DeleteTransferBitmap();
    return false;
  }
  bool ok = true;
  // The upper bound ends the loop at spare bits of the last byte; with 20 blocks, bits 20 to 23
  // belong to no block.
  for (std::int64_t block = pending.FindFirstSet(); block >= 0 && block < blocks; block = pending.FindFirstSet()) {
    try {
      ResetBlockHash(file, block);
    } catch (const std::exception& e) {
      // Only the first failure is logged, but the loop carries on so that the remaining blocks are
      // still reset.
      if (ok) Log().LogError(kLogToFile, L"%S \r\n", std::string(e.what()));
      ok = false;
    }
    // Cleared after a failure too. Otherwise FindFirstSet would return the same block again and
    // the loop would not end.
    pending.BitmapClear(block);
  }
  std::lock_guard<std::mutex> hold(flushLock_);
  // Runs even after a failed block, so the resets that did work reach the file.
  const bool flushed = file.BeginFlush() && file.CompleteFlush(nullptr, nullptr);
  return ok && flushed;
}

// Either writes an empty digest or throws; ResetPendingHashes catches the exception for each
// block. A negative block is ignored.
void TransmitterControlFiles::ResetBlockHash(CHashFile& file, std::int64_t block) {
  if (block < 0) return;
  if (file.WriteRecord(block, CHash{})) return;
  // Read before SetFailed changes it, so the general message appears once for a file while the
  // exception still names each block.
  const bool wasFailed = file.failed();
  file.SetFailed();
  if (!wasFailed)
    Log().LogError(kLogToFile, L"Failed to clear read hash in file. (0x%08lx)\r\n",
                   static_cast<std::uint32_t>(winsim::kErrorHandleEof));
  RaiseAgentException("%s: reset read hash failed. (block: %lld)", baseNarrow_, block);
}

// An absent bitmap counts as loadable, because there is nothing in it to reject.
bool TransmitterControlFiles::IsTransferBitmapLoadable(std::int64_t blocks) {
  if (!ControlFileExists(paths_.transferBitmap)) return true;
  CChunkBitmap bitmap((blocks + 7) / 8, false);
  return bitmap.Load(paths_.transferBitmap);
}

// The result tells only whether the state file was written; a failed save of the bitmap does not
// change it.
bool TransmitterControlFiles::SaveState(bool withBitmap) {
  std::lock_guard<std::mutex> serial(stateLock_);
  if (!namesSafe_) return false;
  CConfigFile& state = CConfigFile::GetInstance(baseNarrow_, paths_.stateFileName);
  state.SetValue(kStateTransmitSystemVolume, FormatBool(transmitSystemVolume_));
  state.SetValue(kStateFullBackup, FormatBool(fullBackup_));
  std::int64_t index = savedIndex_;
  bool pendingBits = false;
  {
    // Taken inside stateLock_, so code that needs both locks must take them in this order. It
    // keeps the saved bits and the index computed from them consistent.
    std::lock_guard<std::mutex> hold(transferBitmapLock_);
    if (pending_) {
      if (withBitmap) (void)pending_->Save(paths_.transferBitmap);
      index = pending_->FindFirstSet();
      pendingBits = index >= 0;
      // An index equal to the size means that nothing is left to send: a bitmap of 16 blocks with
      // no bit set gives 16.
      if (!pendingBits) index = pending_->GetSize();
    }
  }
  // Blocks still pending force the flag on, so a resumed job cannot skip a volume that is only
  // partly sent.
  state.SetValue(kStateTransmitVolume, FormatBool(transmitVolume_ || pendingBits));
  state.SetValue(kStateBlockIndex, FormatInt64(index));
  return state.Sync();
}

// False means a refused name or a file that did not load. An incomplete state returns true and
// leaves the members as they were.
bool TransmitterControlFiles::LoadState() {
  std::lock_guard<std::mutex> serial(stateLock_);
  if (!namesSafe_) return false;
  CConfigFile& state = CConfigFile::GetInstance(baseNarrow_, paths_.stateFileName);
  if (!state.Load()) return false;
  const std::string transmitVolume = state.GetValue(kStateTransmitVolume);
  const std::string transmitSystemVolume = state.GetValue(kStateTransmitSystemVolume);
  const std::string index = state.GetValue(kStateBlockIndex);
  const std::string fullBackup = state.GetValue(kStateFullBackup);
  // Checked before any assignment, so the members change together or not at all. An empty
  // fullBackup alone does not reject the state.
  if (transmitVolume.empty() || transmitSystemVolume.empty() || index.empty()) {
    Log().LogInfo(kLogToFile,
                  L"%s: state not saved properly. (transmitVolume=%S, transmitSystemVolume=%S, "
                  L"transmitedVolumeBlockIndex=%S, fullBackup=%S)\r\n",
                  base_, transmitVolume, transmitSystemVolume, index, fullBackup);
    return true;
  }
  transmitVolume_ = ParseBool(transmitVolume);
  transmitSystemVolume_ = ParseBool(transmitSystemVolume);
  savedIndex_ = ParseInt64(index);
  fullBackup_ = ParseBool(fullBackup);
  Log().LogInfo(kLogToFile,
                L"%s: state loaded. (transmitVolume=%s, transmitSystemVolume=%s, transmitedVolumeBlockIndex=%lld, "
                L"fullBackup=%s)\r\n",
                base_, TrueFalse(transmitVolume_), TrueFalse(transmitSystemVolume_), savedIndex_.load(),
                TrueFalse(fullBackup_));
  return true;
}

// Copies each scratch file on its own: a failure is logged and handled there, and the remaining
// copies still run.
void TransmitterControlFiles::CommitScratchFiles() {
  // The views are closed before the files behind them are copied and replaced.
  lsnWrite_->CloseViews();
  lsnRead_->CloseViews();
  // A failed copy leaves the older LSN file in place, unlike the hash file below, which is
  // deleted.
  if (winsim::WinError error = ReplaceFileByCopy(paths_.scratchLsn, paths_.lsn); error != winsim::kErrorSuccess)
    Log().LogError(kLogToFile, L"CopyFile LSN scratch to main failed: %s to %s (0x%08lx) \r\n", paths_.scratchLsn,
                   paths_.lsn, error);
  hashWrite_->CloseViews();
  hashRead_->CloseViews();
  // With a single hash file the new digests are already in the main file and there is nothing to
  // copy.
  if (!settings_.singleHashFile) {
    if (winsim::WinError error = ReplaceFileByCopy(paths_.scratchHash, paths_.hash); error != winsim::kErrorSuccess) {
      Log().LogError(kLogToFile, L"CopyFile Hash scratch to main failed: %s to %s (0x%08lx) \r\n",
                     paths_.scratchHash, paths_.hash, error);
      // The old digests would match blocks whose newer content the appliance now holds: without a
      // main hash file the next pass takes the appliance's digests, or zeros.
      (void)DeleteControlFile(paths_.hash);
    }
  }
  if (settings_.useZirovad) {
    if (winsim::WinError error = ReplaceFileByCopy(paths_.ignoreBitmap, paths_.ignoreBitmapLast);
        error != winsim::kErrorSuccess) {
      Log().LogError(kLogToFile, L"Copying failed: %s to %s (0x%08lx) \r\n", paths_.ignoreBitmap,
                     paths_.ignoreBitmapLast, error);
      // A stale one would hide from the next delta the clusters this backup ignored.
      (void)DeleteControlFile(paths_.ignoreBitmapLast);
    }
  }
  (void)DeleteControlFile(paths_.downloadHash);
}

// The name is replaced atomically, so a failed save leaves the earlier name readable for
// CheckSnapshotName.
bool TransmitterControlFiles::SaveSnapshotName(const std::string& name) {
  if (paths_.snapshotName.empty()) return false;  // a refused base name has no file
  const winsim::WinError error = winsim::ReplaceFileAtomically(WideToUtf8(paths_.snapshotName), name);
  if (error == winsim::kErrorSuccess) return true;
  Log().LogError(kLogToFile, L"%s: cannot save the snapshot name %S. (0x%08lx)\r\n", base_, name, error);
  return false;
}

void TransmitterControlFiles::DeleteStateFile() {
  // Dropped before the file is deleted, so a later GetInstance does not hand out values of a state
  // that is gone. A refused name never had an instance here.
  if (namesSafe_) CConfigFile::ReleaseInstance(baseNarrow_);
  (void)DeleteControlFile(paths_.stateFile);
}

void TransmitterControlFiles::DeleteTransferBitmap() {
  Log().LogVerbose(kLogToFile, L"%s: deleting transfer bitmap: %s.\r\n", base_, paths_.transferBitmap);
  (void)DeleteControlFile(paths_.transferBitmap);
}
