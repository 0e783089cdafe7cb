/*
 * Sends what a machine needs for booting to remote files: the system partition block by block, and
 * the boot records as dumps read from devices or as images held in memory. Device reads complete
 * on worker threads of the owning transmitter, which also lends the buffers, the completion port
 * and the stop state. FileChunkSends counts the chunks of a dump, so the calling thread can wait
 * until they are sent before it closes the device, truncates the file or writes over the same
 * range. The integer results share one meaning: 0 is success, 2 an interruption, other values a
 * failure.
 */
#include "agent/transfer/boot_record_transfer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "agent/volume_model/control_files/control_file_names.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

unsigned long Code(winsim::WinError e) { return static_cast<unsigned long>(e); }

// Works on a copy, because the base class needs the volume with its start offset before the
// constructor body runs.
VolumeEx WithStartOffset(VolumeEx volume, std::uint64_t startOffset) {
  volume.volume.volumeStartOffset = static_cast<std::int64_t>(startOffset);
  return volume;
}

}  // namespace

// The own handler of a dump file's chunk buffers: a worker hands each buffer here once its read has
// completed, and it is sent and counted here, so the sender can wait for its chunks.
class FileChunkSends : public BufferOwnerBase {
 public:
  // Must be called before the read starts, as a worker may finish the chunk before Read has
  // returned to the sender.
  void Issued() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++outstanding_;
  }
  // Takes back the count of a read that did not start. The result 0 keeps it from being recorded
  // as a failed send.
  void NotIssued() { Done(0); }
  void OnBufferCompleted(AsyncOverLapped* buffer) override {
    // The result is taken first, because the buffer may be in use again as soon as it is back in
    // the pool. Done comes last: it can wake the sender, which then closes the device or goes on
    // to the next file.
    const std::int32_t result = buffer->sendData();
    buffer->owner()->PutBuffer(buffer);
    Done(result);
  }
  // Until every issued chunk is sent, or `owner` is cancelled (a failed read fails the owner, and
  // its chunk never arrives here). The first failing send's result, or 0.
  std::int32_t WaitForChunks(const IBufferOwner& owner) {
    // The wait is limited to 100 ms a time because a cancelled owner does not signal changed_.
    // After a cancel the function can return while chunks are still counted.
    std::unique_lock<std::mutex> hold(mutex_);
    while (outstanding_ > 0 && !owner.IsCancelled()) changed_.wait_for(hold, std::chrono::milliseconds(100));
    const std::int32_t failure = failure_;
    // The same object serves one file after another, so the failure is cleared for the next one.
    failure_ = 0;
    return failure;
  }

  // Dump chunks have no block number, no hash and no cache, so the remaining overrides give
  // neutral answers. A block always counts as changed, which means that none would be left out as
  // already known.
  void AttachBuffer(AsyncOverLapped*, std::int64_t) override {}
  std::int32_t RereadAndSendBlock(AsyncOverLapped*, bool) override { return 1; }
  bool IsBlockChanged(std::int64_t, const unsigned char*, std::uint32_t, BlockDigest&) override { return true; }
  bool HasLocalCache() const override { return false; }
  bool WriteLocalCache(const BlockDigest&, const unsigned char*, std::uint32_t) override { return true; }
  std::int32_t QueueHash(AsyncOverLapped*, std::int64_t, const BlockDigest&) override { return 0; }
  void MarkBlockSent(std::int64_t) override {}
  std::string VolumeName() const override { return {}; }

 private:
  void Done(std::int32_t result) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The count does not go below zero.
    if (outstanding_ > 0) --outstanding_;
    // The first failure wins: results 0, 2, 1 make WaitForChunks return 2.
    if (result != 0 && failure_ == 0) failure_ = result;
    changed_.notify_all();
  }

  // Guards the two counters below, which the workers and the sending thread both change.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t outstanding_ = 0;
  std::int32_t failure_ = 0;
};

CSysVolTransmitter::CSysVolTransmitter(CVolTransmitterCommon& owner, const VolumeEx& volume,
                                       const std::wstring& target, std::uint64_t startOffset, std::uint32_t fullMBps,
                                       std::uint32_t incrementalMBps)
    : CVolTransmitterCommon(WithStartOffset(volume, startOffset), target, owner.port()),
      owner_(owner),
      reader_(std::make_unique<newNTFS>(volume.objectName)) {
  // Both handles through the owner: the overlapped one carries the owner as its completion key, so
  // no packet refers to this shorter-lived object.
  OpenVolume(volume.objectName, owner_);
  SetReadSpeedLimit(fullMBps, incrementalMBps, true);
  // The geometry is read through the synchronous handle. If either is missing, the constructor can
  // only log it; Transmit checks geometry_ and returns the error.
  if (syncHandle()) geometry_ = GetVolumeGeometryFromWindows(volume.objectName, *syncHandle(), blockSize());
  if (!geometry_) {
    Log().LogError(kLogToFile, L"Cannot get clusters info for %S volume %s\r\n", volume.volume.fileSystemName,
                   volume.objectName);
  }
}

CSysVolTransmitter::~CSysVolTransmitter() {
  // The blocks' reads complete on the workers; closing the handle first would abort them.
  if (overlappedHandle()) overlappedHandle()->WaitForPendingReads();
}

// Overrides what a buffer would otherwise say about its origin: no block number, and the
// longer-lived owner as its transmitter.
void CSysVolTransmitter::AttachBuffer(AsyncOverLapped* buffer, std::int64_t) {
  buffer->m_blockNumber = -1;
  buffer->transmitter = &owner_;
}

// There is no stop state of its own; stopping the owner stops this transfer too.
bool CSysVolTransmitter::IsCancelled() const { return owner_.StopRequested(); }

std::unique_ptr<CChunkBitmap> CSysVolTransmitter::BuildClusterBitmap() {
  if (!geometry_ || !syncHandle()) return nullptr;
  // One bit for each cluster, rounded up to whole bytes: 1001 clusters need (1001 + 7) / 8 = 126
  // bytes.
  const std::int64_t bytes = static_cast<std::int64_t>((geometry_->totalClusters + 7) / 8);
  // The mode follows the free space. Of 1000 clusters, 500 free gives mode 1 and 499 free gives
  // mode 2.
  const int mode = geometry_->freeClusters >= geometry_->totalClusters / 2 ? 1 : 2;
  Log().LogInfo(kLogToFile, L"Getting the Windows Bitmap - VolID: %ls, bmSize: %lld, bmSetState: %u\r\n",
                displayName(), static_cast<long long>(bytes), static_cast<unsigned>(mode));
  std::unique_ptr<CChunkBitmap> clusters = GetWindowsBitmap(syncHandle()->handle(), bytes, mode);
  if (!clusters) {
    Log().LogError(kLogToFile, L"CSysVolTransmitter::BuildClusterBitmap: Failed to get cluster bitmap. (0x%08lx)\r\n",
                   0ul);
  }
  return clusters;
}

// Turns the cluster bitmap into a block bitmap, sends the marked blocks and then cuts the remote
// file if a length is given. Missing geometry or a missing bitmap returns 1; otherwise a non-zero
// result of TransmitBlocks is passed on, so the caller can still recognise an interruption.
int CSysVolTransmitter::Transmit(std::uint64_t truncateLength) {
  if (!geometry_) {
    // Zero geometry would wrap the last-block position and the bitmap bounds.
    AppendError("Cannot get clusters info for volume " + WideToUtf8(volume().objectName));
    return 1;
  }
  std::unique_ptr<CChunkBitmap> blocks;
  {
    // The inner scope frees the cluster bitmap before the long transfer starts; only the smaller
    // block bitmap is needed from here on.
    std::unique_ptr<CChunkBitmap> clusters = BuildClusterBitmap();
    if (!clusters) {
      AppendError("Error creating the cluster bitmap");
      return 1;
    }
    blocks = ClusterToBlockBitmap(*clusters, *geometry_);
  }
  if (!blocks) {
    AppendError("Error creating the cluster bitmap");
    return 1;
  }
  // The range starts at the last block, index 9 of 10, and reaches to the size of the bitmap, so
  // bits beyond the real blocks are covered as well.
  blocks->ClearRange(static_cast<std::int64_t>(geometry_->blockCount) - 1, blocks->GetSize());
  // A reader that knows no cluster size is of no use, so the blocks are then sent with a null
  // reader.
  newNTFS* reader = reader_ && reader_->volumeData().BytesPerCluster != 0 ? reader_.get() : nullptr;
  if (int result = TransmitBlocks(*blocks, *geometry_, reader); result != 0) {
    AppendError("Error transmitting volume: " + VolumeName());
    return result;
  }
  // A length of 0 means no truncation. A failed one is just a warning, because all blocks have
  // been sent by then.
  if (truncateLength != 0 && TruncateTo(truncateLength) != 0)
    Log().LogWarning(kLogToFile, L"%s: error while truncating volume.\r\n", displayName());
  return 0;
}

BootRecordTransfer::BootRecordTransfer(CVolTransmitterCommon& owner, const SystemInfo& info, std::string systemGuid,
                                       std::string baseName, bool bootable)
    : owner_(owner), info_(info), systemGuid_(std::move(systemGuid)), baseName_(std::move(baseName)),
      bootable_(bootable), sends_(std::make_unique<FileChunkSends>()) {}

// Defaulted here and not in the class, because destroying or moving sends_ needs the full
// definition of FileChunkSends, which this source file holds.
BootRecordTransfer::BootRecordTransfer(BootRecordTransfer&&) noexcept = default;
BootRecordTransfer::~BootRecordTransfer() = default;

// A separate transfer is due only for a bootable machine with exactly the two-partition layout. On
// GPT the dumps must be up for sending too, as the partition goes into a dump file there; on MBR
// that question is not asked.
bool BootRecordTransfer::IsSystemVolumePassDue(bool transmitSystemVolume) const {
  return transmitSystemVolume && !owner_.IsCancelled() && bootable_ &&
         info_.installationLayout.kind == InstallationLayout::kTwoPartitions &&
         (!IsGpt() || info_.bootRecordDumps.IsSendDumpsNext());
}

BootRecordTransfer::SystemTarget BootRecordTransfer::ChooseSystemTarget() const {
  const InstallationLayout& layout = info_.installationLayout;
  SystemTarget target;
  // The order of the partitions decides. A system partition at 1 MiB before a boot volume at 100
  // MiB goes into the head file at 1048576. One at 101 MiB behind a boot volume at 1 MiB goes to
  // the start of the tail file.
  if (IsGpt()) {
    // Into the boot volume's head or tail dump file, at the partition's place in that area.
    if (layout.systemStartOffset <= layout.bootStartOffset) {
      target.name = baseName_ + "_GPTEFIDump.rbi";
      target.startOffset = layout.systemStartOffset;
    } else {
      target.name = baseName_ + "_GPTBKPDump.rbi";
      target.startOffset = 0;
    }
  } else {
    // On MBR the partition goes into the base file itself, at its disk offset; TransmitBootRecords
    // puts the MBR at position 0 of that same file.
    target.name = baseName_;
    target.startOffset = layout.systemStartOffset;
    // Truncation is asked for only in this layout.
    if (layout.bootBehindSystem) target.truncateLength = layout.systemLength;
  }
  return target;
}

int BootRecordTransfer::TransmitSystemVolume(std::uint32_t fullMBps, std::uint32_t incrementalMBps) {
  const InstallationLayout& layout = info_.installationLayout;
  Log().LogRaw(kLogToFile, L"Transmit system volume \r\n");
  const SystemTarget target = ChooseSystemTarget();
  // Just the device name is filled in. The transmitter adds the start offset and reads the
  // geometry from the device.
  VolumeEx record;
  record.objectName = layout.systemDevice;
  CSysVolTransmitter transmitter(owner_, record, AssignWideFromUtf8(target.name), target.startOffset, fullMBps,
                                 incrementalMBps);
  Log().LogRaw(kLogToFile, L"Transmit System volume: %s\r\n", layout.systemDevice);
  const int result = transmitter.Transmit(target.truncateLength);
  // An interruption is logged but not added to the owner's errors, unlike a real failure. Both
  // results go back unchanged.
  if (result == 2) {
    Log().LogRaw(kLogToFile, L"Transmit system volume was interrupted: %s \r\n", layout.systemDevice);
  } else if (result != 0) {
    Log().LogRaw(kLogToFile, L"Transmit system volume failed: %s \r\n", layout.systemDevice);
    owner_.AppendError("Transmit system volume failed: " + layout.systemVolumeName);
  }
  return result;
}

std::int32_t BootRecordTransfer::SendImage(const std::vector<std::uint8_t>& image, std::size_t from,
                                           const std::string& remote, std::int64_t position) {
  // Sends the image from byte `from` to its end. With from = 512 an image of 17408 bytes gives
  // 16896 bytes, and one of 512 bytes or less gives 0 instead of wrapping below zero.
  const std::size_t length = image.size() > from ? image.size() - from : 0;
  if (length > owner_.pool().blockSize()) {
    // Too large for one transfer buffer: skipped with the warning, as ever.
    Log().LogWarning(kLogToFile, L"Not enough buffer size for transfer to %S. Need %d \r\n", remote,
                     static_cast<int>(length));
    return 0;
  }
  return SendBufferToRemoteFile(image.data() + from, static_cast<std::uint32_t>(length), AssignWideFromUtf8(remote),
                                position);
}

// On MBR sends two images and is done. On GPT the device dumps go first, then the partition text,
// the unpatched backups and last the images from the patcher, so that an image can replace bytes
// of a dump. The first failing send ends the sequence, and its result is returned.
int BootRecordTransfer::TransmitBootRecords() {
  if (!bootable_) return 0;
  const CBootRecordDumps& dumps = info_.bootRecordDumps;
  if (!IsGpt()) {
    Log().LogRaw(kLogToFile, L"Transferring MBR and MBRBackup \r\n");
    // The patched record goes to the start of the base file, the unchanged one into a backup file
    // of its own.
    if (std::int32_t r = SendImage(info_.osDiskMbr.patched, 0, baseName_, 0); r != 0) return r;
    return SendImage(info_.osDiskMbr.unchanged, 0, baseName_ + "_MBRBackup.bin", 0);
  }
  // Dumps that are not up for sending are no error.
  if (!dumps.IsSendDumpsNext()) return 0;

  for (const BootRecordDump& dump : dumps.dumps()) {
    if (owner_.StopRequested()) break;
    if (dump.remoteName.empty()) continue;
    const std::string remote = systemGuid_ + "_" + dump.remoteName;
    // The position is the place in the remote file, and the source is read at position +
    // sourceOffset: position 4096 and sourceOffset 1048576 read from 1052672. The file is cut
    // once, either here behind the copied bytes when length is 0, or below at the given length.
    if (!sendFileToRemoteFile(dump.sourceDevice, remote, dump.position, dump.position + dump.sourceOffset, dump.size,
                              dump.length == 0))
      return lastChunkFailure_ == 2 ? 2 : 1;
    // A cancel ends the chunk loop and the wait early, and the call can still return true. It is
    // checked here before the file is cut as if it were complete.
    if (owner_.IsCancelled()) return 2;
    if (dump.length != 0) TruncateRemoteFile(remote, dump.length);
  }

  const std::string text = dumps.GetPartitionText();
  const std::string textName = baseName_ + ".rmt";
  if (std::int32_t r = SendImage(std::vector<std::uint8_t>(text.begin(), text.end()), 0, textName, 0); r != 0)
    return r;
  // Removes what an earlier, longer text may have left behind the new one.
  TruncateRemoteFile(textName, static_cast<std::int64_t>(text.size()));

  const GptPatcher* patcher = dumps.patcher();
  // Without a patcher there are no GPT images, and the work ends successfully with the dumps and
  // the text.
  if (!patcher) return 0;
  Log().LogRaw(kLogToFile, L"Transferring GPTBackup \r\n");
  const InstallationLayout& layout = info_.installationLayout;
  // With the two volumes on different disks, the backups are named after the system volume, whose
  // name gives the base; otherwise they share the base name of the other files.
  const std::string backupBase =
      layout.kind == InstallationLayout::kDifferentDisks
          ? WideToUtf8(MakeControlFileBase(AssignWideFromUtf8(layout.systemVolumeName), AssignWideFromUtf8(systemGuid_)))
          : baseName_;
  if (std::int32_t r = SendImage(patcher->GetUnpatchedPrimaryImage(), 0, backupBase + "_GPTBackup.bin", 0); r != 0)
    return r;
  // An empty backup image is skipped, so no empty file is sent for it.
  if (const std::vector<std::uint8_t> backup = patcher->GetUnpatchedBackupImage(); !backup.empty()) {
    if (std::int32_t r = SendImage(backup, 0, backupBase + "_GPTBKPBackup.bin", 0); r != 0) return r;
  }

  const std::string head = baseName_ + "_GPTEFIDump.rbi";
  const std::vector<std::uint8_t> primary = patcher->GetPrimaryImage();
  // The first sector then comes from osDiskMbr and the primary image supplies only what follows.
  // With 512 bytes in `first`, the image is sent from its byte 512 to position 512, so the two
  // parts meet without gap or overlap.
  if (info_.osDiskMbr.takenElsewhere) {
    const std::vector<std::uint8_t>& first = info_.osDiskMbr.unchanged;
    if (std::int32_t r = SendImage(first, 0, head, 0); r != 0) return r;
    if (std::int32_t r = SendImage(primary, first.size(), head, static_cast<std::int64_t>(first.size())); r != 0)
      return r;
  } else if (std::int32_t r = SendImage(primary, 0, head, 0); r != 0) {
    return r;
  }

  const std::vector<std::uint8_t> backup = patcher->GetBackupImage();
  if (dumps.tailLength() != 0 && !backup.empty()) {
    const std::string tail = baseName_ + "_GPTBKPDump.rbi";
    // The backup image is placed to end exactly with the tail: a tail of 1048576 bytes and an
    // image of 16896 give position 1031680. A longer image would get a negative position, so it is
    // left out with a warning.
    if (static_cast<std::uint64_t>(dumps.tailLength()) < backup.size()) {
      Log().LogWarning(kLogToFile, L"%S: the backup GPT image (%llu bytes) is longer than the tail (%lld bytes).\r\n",
                       tail, static_cast<unsigned long long>(backup.size()), static_cast<long long>(dumps.tailLength()));
    } else if (std::int32_t r = SendImage(backup, 0, tail,
                                          dumps.tailLength() - static_cast<std::int64_t>(backup.size()));
               r != 0) {
      return r;
    }
  }
  return 0;
}

// Reads a range of the source with overlapped reads and lets the workers send each chunk. Returns
// true only after the reads and sends have been waited for and none has failed; lastChunkFailure_
// keeps the send result, from which the caller recognises an interruption.
bool BootRecordTransfer::sendFileToRemoteFile(const std::wstring& source, const std::string& remote,
                                              std::int64_t remoteStart, std::int64_t sourceStart, std::int64_t length,
                                              bool truncateAfter) {
  Log().LogRaw(kLogToFile, L"Transmitting %S ... \r\n", remote);
  std::unique_ptr<winsim::OverlappedDevice> file;
  if (winsim::WinError error = winsim::OverlappedDevice::Open(source, winsim::kFileFlagOverlapped, &file);
      error != winsim::kErrorSuccess) {
    Log().LogError(kLogToFile, L"AsyncVolumeTransmitter::sendFileToRemoteFile: CreateFileW failed for %s. (0x%08lx)\r\n",
                   source, Code(error));
    return false;
  }
  // The device must belong to the completion port before the first read, or no worker would
  // receive the completions.
  if (!owner_.registerToIOCP(*file)) {
    Log().LogError(kLogToFile,
                   L"AsyncVolumeTransmitter::sendFileToRemoteFile: Failed to register %s in I/O completion port. "
                   L"(0x%08lx)",
                   source, Code(owner_.lastRegisterError()));
    return false;
  }
  BufferManager& pool = owner_.pool();
  const std::int64_t block = pool.blockSize();
  // Rounded up, so a remainder gets its own chunk: with blocks of 1048576 bytes, a length of
  // 2621440 gives 3 chunks, the last of 524288 bytes. A length of 0 or less gives none.
  const std::int64_t chunks = length > 0 ? (length + block - 1) / block : 0;
  std::int64_t copied = 0;
  for (std::int64_t j = 0; j < chunks && !owner_.StopRequested(); ++j) {
    AsyncOverLapped* buffer = pool.GetBuffer();
    const std::int64_t rest = length % block;
    // A remainder of 0 means that the last chunk is a full block, not an empty one.
    const std::uint32_t chunk = static_cast<std::uint32_t>(j == chunks - 1 && rest != 0 ? rest : block);
    // Buffers come back from earlier reads, so the fields the system filled in must be cleared
    // before the next one.
    buffer->Internal = 0;
    buffer->InternalHigh = 0;
    buffer->hEvent = nullptr;
    // Routes the completion to sends_, which sends the chunk and returns the buffer.
    buffer->ownHandler = sends_.get();
    buffer->m_startOffset = remoteStart;
    buffer->dataRequest.volumeId = remote;
    buffer->m_blockNumber = -1;
    buffer->m_offset = j * block;
    buffer->transmitter = &owner_;
    // Source and remote places are kept apart. With blocks of 1048576 bytes, remoteStart 4096 and
    // sourceStart 8192, chunk 2 has m_offset 2097152 and is read at 2105344.
    buffer->SetPosition(static_cast<std::uint64_t>(sourceStart + j * block));
    buffer->m_length = chunk;
    sends_->Issued();
    // Pending is the one result that counts as started; anything else is handled as a failure.
    if (winsim::WinError error = file->Read(buffer->area(), chunk, buffer); error != winsim::kErrorIoPending) {
      sends_->NotIssued();
      Log().LogError(kLogToFile,
                     L"AsyncVolumeTransmitter::sendFileToRemoteFile: ReadFile failed: skip: %lld, offset: %lld, "
                     L"length: %lu. (0x%08lx)\r\n",
                     static_cast<long long>(sourceStart), static_cast<long long>(sourceStart + j * block),
                     static_cast<unsigned long>(chunk), Code(error));
      // No completion will come for this chunk, so its buffer is returned here. The chunks issued
      // before it are still waited for, because closing the device would abort their reads.
      pool.PutBuffer(buffer);
      lastChunkFailure_ = sends_->WaitForChunks(owner_);
      file->WaitForPendingReads();
      file->Close();
      return false;
    }
    // Counts the bytes of started reads, for the log line only.
    copied += chunk;
  }
  // Every chunk read must complete before the handle goes, or the reads still queued would abort;
  // every chunk sent before anything else is written over its range.
  lastChunkFailure_ = sends_->WaitForChunks(owner_);
  file->WaitForPendingReads();
  file->Close();
  // A failed read does not reach sends_ and leaves lastChunkFailure_ at 0; it shows only in the
  // owner's state, so both are checked.
  if (lastChunkFailure_ != 0 || owner_.GetState() == IBufferOwner::kStateFailed) return false;
  if (truncateAfter) TruncateRemoteFile(remote, remoteStart + length);
  Log().LogRaw(kLogToFile, L"Transmitted successfully, bytes copied: %lld. \r\n", static_cast<long long>(copied));
  return true;
}

// Copies the data into one pooled buffer and sends it on the calling thread, so the result is
// known on return and `data` is not needed afterwards.
std::int32_t BootRecordTransfer::SendBufferToRemoteFile(const unsigned char* data, std::uint32_t length,
                                                        const std::wstring& remote, std::int64_t position) {
  BufferManager& pool = owner_.pool();
  // Returns an error, whereas SendImage tests the same limit beforehand and skips the image with
  // result 0.
  if (length > pool.blockSize()) {
    Log().LogWarning(kLogToFile, L"Not enough buffer size for transfer to %s. Need %d \r\n", remote,
                     static_cast<int>(length));
    return 1;
  }
  CVolTransmitterCommon::PooledBuffer buffer = owner_.GetPooledBuffer();
  // The whole position is carried by m_offset, so the start offset must be 0. A reused buffer
  // could still hold that of a dump chunk.
  buffer->m_startOffset = 0;
  buffer->dataRequest.volumeId = WideToUtf8(remote);
  buffer->m_offset = position;
  buffer->m_length = length;
  buffer->m_blockNumber = -1;
  buffer->transmitter = &owner_;
  // An empty image may come with a null pointer, which memcpy must not receive even for 0 bytes.
  // The empty request is still sent.
  if (length != 0) std::memcpy(buffer->area(), data, length);
  return buffer->sendData();
}

void BootRecordTransfer::TruncateRemoteFile(const std::string& remote, std::int64_t length) {
  CVolTransmitterCommon::PooledBuffer buffer = owner_.GetPooledBuffer();
  buffer->truncateRequest.volumeId = remote;
  // In a truncate request m_offset holds the new file length, not a write position.
  buffer->m_offset = length;
  buffer->sendTruncate();
}
