/*
 * Moves a volume's blocks from a device into pooled buffers and sends them on, by two routes.
 * ReadLoop issues overlapped reads whose completions arrive on the port, while the last block, the
 * blocks with bad clusters and rereads are read synchronously through ReadAt and sent by the
 * calling thread. The volume must be opened before TransmitBlocks, which also sets the sector size
 * that the synchronous route cuts its reads by. The chunk bitmap is the work list: a set bit is a
 * block still to be read, and it is cleared once the block has been sent or its read issued.
 */
#include "agent/transfer/vol_transmitter_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "agent/transfer/progress_reporter.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

constexpr winsim::WinError kErrorSnapshotGone = 2;    // file not found
constexpr winsim::WinError kErrorSnapshotGone2 = 15;  // invalid drive
constexpr winsim::WinError kErrorNegativeSeek = 131;

unsigned long Code(winsim::WinError e) { return static_cast<unsigned long>(e); }

}  // namespace

// Members are initialised in declaration order, so displayName_ has to be declared before
// displayNameNarrow_, and pool_ before blockSize_. The narrow name is made from the member because
// the parameter has already been moved from.
CVolTransmitterCommon::CVolTransmitterCommon(const VolumeEx& volume, std::wstring displayName, winsim::PortHandle port)
    : displayName_(std::move(displayName)),
      displayNameNarrow_(WideToUtf8(displayName_)),
      startOffset_(static_cast<std::uint64_t>(volume.volume.volumeStartOffset)),
      pool_(BufferManager::GetInstance()),
      blockSize_(pool_->blockSize()),
      volume_(volume),
      port_(port) {}

CVolTransmitterCommon::~CVolTransmitterCommon() = default;

std::uint32_t CVolTransmitterCommon::SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps,
                                                       bool isFull) {
  const std::uint32_t chosen = isFull ? fullMBps : incrementalMBps;
  // The limit is capped because the conversion takes a signed value: 3000000000 is configured as
  // 2147483647, although the uncapped figure is what the caller gets back.
  readThrottle_.Configure(ReadBytesPerSecond(static_cast<std::int32_t>(std::min<std::uint32_t>(chosen, INT32_MAX))));
  return chosen;
}

// For buffers that the calling thread fills and sends itself: the deleter holds the pool, so every
// return path gives the buffer back. ReadLoop takes a raw buffer instead, since an issued read
// must outlive the loop's scope.
CVolTransmitterCommon::PooledBuffer CVolTransmitterCommon::GetPooledBuffer() {
  return PooledBuffer(pool_->GetBuffer(), BufferReturn{pool_.get()});
}

// Describes a block's data without touching the data itself. m_offset is relative to the volume
// and the volume's own start travels separately in m_startOffset, so the two must not be added
// here.
void CVolTransmitterCommon::FillBuffer(AsyncOverLapped* buffer, std::uint64_t position, std::uint32_t length,
                                       std::int64_t block) {
  buffer->m_startOffset = static_cast<std::int64_t>(startOffset_);
  buffer->dataRequest.volumeId = displayNameNarrow_;
  buffer->m_offset = static_cast<std::int64_t>(position);
  buffer->m_length = length;
  AttachBuffer(buffer, block);
}

// Returns 0 on success or cancellation, so 0 alone does not prove that every block was read. Any
// other value is a failed send or read, and the steps after it are skipped.
int CVolTransmitterCommon::TransmitBlocks(CChunkBitmap& bitmap, const VolumeGeometry& geometry, newNTFS* reader) {
  // Has to come first: ReadLastBlock shortens its reads by this size, and bad-cluster and reread
  // requests are split by it.
  bytesPerSector_ = geometry.bytesPerSector;
  if (int result = SendLastBlock(geometry); result != 0) return result;
  // Bad clusters go before the main loop because their blocks leave the bitmap here; otherwise
  // ReadLoop would issue a whole-block read across a bad sector and fail.
  if (reader != nullptr && reader->volumeData().BytesPerCluster != 0 && IsBadClusterProcessingEnabled()) {
    if (int result = ProcessBadClusters(bitmap, *reader); result != 0) return result;
  }
  return ReadLoop(bitmap) ? 0 : 1;
}

// Issues one overlapped read per set bit, lowest block first, and does not wait for the
// completions; WaitForReadsHandled does that. False means that a read could not be issued, and
// that block's bit stays set.
bool CVolTransmitterCommon::ReadLoop(CChunkBitmap& bitmap) {
  ProgressReporter progress(displayName_, volume_, static_cast<std::uint64_t>(bitmap.Count()),
                            kProgressIntervalSeconds);
  bool first = true;
  while (!IsCancelled()) {
    const std::int64_t i = bitmap.FindFirstSet();
    if (i < 0) break;
    AsyncOverLapped* buffer = pool_->GetBuffer();
    const std::uint64_t position = static_cast<std::uint64_t>(i) * blockSize_;
    // A pooled buffer may carry values from an earlier use, so the OVERLAPPED part is reset for
    // each read. The position goes into it because an overlapped read uses no file pointer.
    buffer->Internal = 0;
    buffer->InternalHigh = 0;
    buffer->hEvent = nullptr;
    buffer->SetPosition(position);
    buffer->ownHandler = nullptr;
    FillBuffer(buffer, position, blockSize_, i);
    if (first) {
      Log().LogInfo(kLogToFile,
                    L"Read for volume %s: \r\n        AsyncOverLapped: m_offset %lld, m_blockNumber %lld, m_startOffset "
                    L"%lld \r\n        pOverlapped: hEvent: %p, Internal: %lu, InternalHigh: %lu, \r\n                "
                    L"     Offset: %lu, OffsetHigh: %lu, Pointer: %p \r\n        dwToMove: %ld \r\n",
                    displayName_, buffer->m_offset, buffer->m_blockNumber, buffer->m_startOffset, buffer->hEvent,
                    static_cast<unsigned long>(buffer->Internal), static_cast<unsigned long>(buffer->InternalHigh),
                    static_cast<unsigned long>(buffer->Offset), static_cast<unsigned long>(buffer->OffsetHigh),
                    static_cast<void*>(buffer->area()), static_cast<long>(blockSize_));
      first = false;
    }
    readThrottle_.Account(static_cast<std::int32_t>(blockSize_));
    progress.Update(bitmap);
    // Counted on the transmitter the buffer names (a system volume's reads count on the boot volume's).
    IBufferOwner* counter = buffer->transmitter;
    // Counted before the read is issued, since the completion can be handled on another thread
    // before Read even returns; counting afterwards could let the number in flight miss this read.
    counter->ReadIssued();
    buffer->readCounted = true;
    const winsim::WinError error = overlappedHandle_ ? overlappedHandle_->Read(buffer->area(), blockSize_, buffer)
                                                     : winsim::kErrorInvalidHandle;
    // Immediate success and pending are both taken as issued, and from then on the buffer is left
    // to the completion side. On any other error the count is undone and the buffer returned here.
    if (error != winsim::kErrorSuccess && error != winsim::kErrorIoPending) {
      buffer->readCounted = false;
      counter->ReadHandled();
      pool_->PutBuffer(buffer);
      if (error == kErrorSnapshotGone || error == kErrorSnapshotGone2) {
        Log().LogError(kLogToFile,
                       L"Volume %s, ReadFile error failed for offset %lld and length %ld. Reason: snapshot was deleted, "
                       L"moved or inaccessible. (0x%08lx) \r\n",
                       displayName_, static_cast<long long>(position), static_cast<long>(blockSize_), Code(error));
      } else {
        Log().LogError(kLogToFile, L"Error reading volume: %s offset: %lld len: %ld (0x%08lx) \r\n", displayName_,
                       static_cast<long long>(position), static_cast<long>(blockSize_), Code(error));
      }
      return false;
    }
    bitmap.BitmapClear(i);
  }
  return true;
}

// Polls until no read is in flight, returning true at once if there is none. The limit is measured
// in summed pauses rather than by a clock, and false means that reads were still outstanding when
// it ran out.
bool CVolTransmitterCommon::WaitForReadsHandled() {
  for (std::uint32_t waited = 0; ReadsInFlight() > 0; waited += kReadDrainPollMs) {
    if (waited >= kReadDrainLimitMs) return false;
    winsim::Sleep(kReadDrainPollMs);
  }
  return true;
}

// Tries ever shorter reads from the same position and returns the length that worked, or 0. With
// 512-byte sectors and a length of 4096 it tries 4096, 3584 and so on down to 512.
std::uint32_t CVolTransmitterCommon::ReadLastBlock(std::uint64_t position, std::uint32_t length,
                                                   unsigned char* target) {
  bool logged = false;
  // Stopping below one sector also keeps the unsigned subtraction from wrapping: a length of 1000
  // with 512-byte sectors is tried as 1000, then 488 ends the loop.
  for (std::uint32_t n = length; n >= bytesPerSector_ && n != 0; n -= bytesPerSector_) {
    if (ReadAt(position, n, target)) return n;
    if (!logged) {
      Log().LogWarning(kLogToFile, L"%s: unexpected length for last block. (0x%08lx)\r\n", displayName_,
                       Code(lastReadError_));
      logged = true;
    }
  }
  return 0;
}

// The last block may be shorter than the others, so it is read synchronously with its real length.
// The bitmap is not consulted or changed, so this block is sent whatever its bit says.
int CVolTransmitterCommon::SendLastBlock(const VolumeGeometry& geometry) {
  const std::uint64_t volumeBytes = std::uint64_t{geometry.bytesPerSector} * geometry.totalSectors;
  if (volumeBytes == 0 || geometry.blockCount == 0 || blockSize_ == 0) {
    // No layout: nothing can be placed (a position of 0 - L would wrap around).
    Log().LogError(kLogToFile, L"%s: last block is unreadable.\r\n", displayName_);
    return 1;
  }
  // With 65536-byte blocks, a volume of 392 sectors of 512 bytes has 200704 bytes: the rest is
  // 4096 and the position 196608, the start of the fourth block. A rest of 0 means that the last
  // block is a full one.
  const std::uint32_t rest = static_cast<std::uint32_t>(volumeBytes % blockSize_);
  const std::uint32_t length = rest != 0 ? rest : blockSize_;
  const std::uint64_t position = volumeBytes - std::min<std::uint64_t>(length, volumeBytes);
  PooledBuffer buffer = GetPooledBuffer();
  const std::uint32_t n = ReadLastBlock(position, length, buffer->area());
  if (n == 0) {
    Log().LogError(kLogToFile, L"%s: last block is unreadable.\r\n", displayName_);
    return 1;
  }
  FillBuffer(buffer.get(), position, n, static_cast<std::int64_t>(geometry.blockCount) - 1);
  const std::int32_t result = buffer->sendData();
  if (result != 0) Log().LogError(kLogToFile, L"%s: failed while sending last block.\r\n", displayName_);
  return result;
}

// Null stands for nothing to do: the record could not be parsed, it has no data runs, or the runs
// mark no cluster. The caller then carries on, so an unreadable record does not stop the backup.
std::unique_ptr<CChunkBitmap> CVolTransmitterCommon::GetBadClusters(newNTFS& reader) {
  if (reader.ParseMftRecord(8, false) != 1) {
    Log().LogVerbose(kLogToFile, L"%s: cannot parse $BadClus entry.\r\n", displayName_);
    return nullptr;
  }
  if (reader.dataRuns().empty()) return nullptr;
  // Rounded up so that a last, incomplete group of eight clusters is covered: 1001 clusters give
  // 126.
  auto bad = MakeChunkBitmap(static_cast<std::int64_t>((reader.clusterCount() + 7) / 8), false);
  MarkExtents(bad.get(), reader.dataRuns());
  if (bad->Count() == 0) return nullptr;
  return bad;
}

// Sends the blocks that hold bad clusters through the tolerant reader and takes them off the work
// list. Nothing is done when a cluster is as large as a block or larger, as the mapping below
// assumes several clusters to a block.
int CVolTransmitterCommon::ProcessBadClusters(CChunkBitmap& bitmap, newNTFS& reader) {
  const std::uint32_t clusterSize = reader.volumeData().BytesPerCluster;
  if (clusterSize >= blockSize_) return 0;
  std::unique_ptr<CChunkBitmap> bad = GetBadClusters(reader);
  if (!bad) return 0;
  const std::int64_t count = bad->Count();
  Log().LogVerbose(kLogToFile, L"%s: there %s %lld bad cluster%s. \r\n", displayName_, count == 1 ? L"is" : L"are",
                   static_cast<long long>(count), count == 1 ? L"" : L"s");
  Log().LogChunkBitmap(L"Bad clusters bitmap", displayName_, *bad);
  int result = 0;
  std::vector<std::int64_t> clusters;
  bad->ForEachSet([&](std::int64_t c) { clusters.push_back(c); });
  for (std::int64_t cluster : clusters) {
    // With 4096-byte clusters and 65536-byte blocks, clusters 32 and 35 both fall in block 2. The
    // first one sends the block and clears its bit, so the second is skipped by the test below.
    const std::int64_t block = cluster * clusterSize / blockSize_;
    // Bad clusters are outside input: a block past the transfer bitmap is not one of its blocks.
    if (block >= bitmap.GetSize() || !bitmap.Get(block)) continue;
    result = ResendBlock(block, blockSize_, bytesPerSector_);
    if (result != 0) return result;
    bitmap.BitmapClear(block);
  }
  return 0;
}

// Reads the block sector by sector, so that a bad sector costs only its own bytes, which go out as
// zeros. Read failures produce just a warning; the result is that of the send. SendBlockSync
// describes the block with blockSize_, so the size passed in must equal it.
int CVolTransmitterCommon::ResendBlock(std::int64_t block, std::uint32_t blockSize, std::uint32_t bytesPerSector) {
  PooledBuffer buffer = GetPooledBuffer();
  const std::uint64_t position = static_cast<std::uint64_t>(block) * blockSize;
  bool failed = false;
  ReadRange(position, blockSize, bytesPerSector, buffer->area(), true, &failed);
  if (failed) {
    Log().LogWarning(kLogToFile, L"%s: failed while reading block %lld again. Backup allowed to continue.\r\n",
                     displayName_, static_cast<long long>(block));
  }
  return SendBlockSync(position, block, buffer.get());
}

// Reads the buffer's block again into the same buffer, which stays the caller's. The position is
// worked out from the block number. Without `tolerate`, an unreadable piece gives 1 and nothing is
// sent.
std::int32_t CVolTransmitterCommon::RereadAndSendBlock(AsyncOverLapped* buffer, bool tolerate) {
  const std::int64_t block = buffer->m_blockNumber;
  const std::uint64_t position = std::uint64_t{blockSize_} * static_cast<std::uint64_t>(block);
  if (!ReadRange(position, blockSize_, bytesPerSector_, buffer->area(), tolerate)) return 1;
  return SendBlockSync(position, block, buffer);
}

int CVolTransmitterCommon::SendBlockSync(std::uint64_t position, std::int64_t block, AsyncOverLapped* buffer) {
  FillBuffer(buffer, position, blockSize_, block);
  const std::int32_t result = buffer->sendData();
  if (result != 0) {
    Log().LogVerbose(kLogToFile, L"CVolTransmitterCommon::SendBlockSync: %s: failed when sending block=%lld.\r\n",
                     displayName_, static_cast<long long>(block));
  }
  return result;
}

// Reads exactly `length` bytes or fails, leaving the reason in lastReadError_. The lock lets one
// synchronous read run at a time on the shared handle.
bool CVolTransmitterCommon::ReadAt(std::uint64_t position, std::uint32_t length, unsigned char* target) {
  std::lock_guard<std::mutex> hold(readMutex_);
  // A position above INT64_MAX would be negative as a signed file offset, so it is refused before
  // the device is asked.
  if (!syncHandle_ || position > static_cast<std::uint64_t>(INT64_MAX)) {
    lastReadError_ = syncHandle_ ? kErrorNegativeSeek : winsim::kErrorInvalidHandle;
    Log().LogVerbose(kLogToFile, L"%s: SetFilePointerEx failed, offset=%lld. (0x%08lx)\r\n", displayName_,
                     static_cast<long long>(position), Code(lastReadError_));
    return false;
  }
  std::uint32_t done = 0;
  winsim::WinError error = syncHandle_->ReadAt(position, target, length, &done);
  // A short read counts as end of file, because callers treat true as meaning that the whole
  // target was filled.
  if (error == winsim::kErrorSuccess && done != length) error = winsim::kErrorHandleEof;
  if (error != winsim::kErrorSuccess) {
    lastReadError_ = error;
    Log().LogVerbose(kLogToFile,
                     L"%s: ReadFile failed. Reason: snapshot was deleted, moved or inaccessible. Offset %llu, length "
                     L"%lu. (0x%08lx)\r\n",
                     displayName_, static_cast<unsigned long long>(position), static_cast<unsigned long>(length),
                     Code(error));
    return false;
  }
  return true;
}

// `failed` says whether the data is missing, while the return value says whether the caller may go
// on. With `tolerate` a piece that never became readable therefore gives true and sets `failed`.
bool CVolTransmitterCommon::ReadAtWithRetry(std::uint64_t position, std::uint32_t length, unsigned char* target,
                                            bool tolerate, bool* failed) {
  if (failed) *failed = false;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (ReadAt(position, length, target)) return true;
    // The pause follows the last failed attempt too, so an unreadable piece costs kReadAttempts
    // full pauses, and a block read by sectors pays that for each bad sector.
    winsim::Sleep(kReadRetryPauseMs);
  }
  if (failed) *failed = true;
  // Whatever a failed read left there is not this piece's data: the block goes out with zeros.
  std::memset(target, 0, length);
  return tolerate;
}

// Splits the range into pieces, each retried on its own, and goes on after a failed piece so that
// the rest of the block is still filled. A length of 1300 with pieces of 512 is read as 512, 512
// and 276.
bool CVolTransmitterCommon::ReadRange(std::uint64_t position, std::uint32_t length, std::uint32_t piece,
                                      unsigned char* target, bool tolerate, bool* anyFailed) {
  bool ok = true;
  bool failed = false;
  // A piece of 0 would never advance the loop, so the range is then read in one go.
  if (piece == 0) piece = length;
  for (std::uint32_t at = 0; at < length;) {
    const std::uint32_t n = std::min(length - at, piece);
    bool pieceFailed = false;
    if (!ReadAtWithRetry(position + at, n, target + at, tolerate, &pieceFailed)) ok = false;
    failed = failed || pieceFailed;
    at += n;
  }
  if (anyFailed) *anyFailed = failed;
  return ok;
}

int CVolTransmitterCommon::Truncate(const VolumeGeometry& geometry) {
  // The end of the cluster area, measured from the volume's start: a data offset of 0 with 1000
  // clusters of 4096 bytes gives 4096000. The product is widened to 64 bits first, since large
  // volumes exceed 32.
  return TruncateTo(geometry.dataOffset + std::uint64_t{geometry.bytesPerCluster} * geometry.totalClusters);
}

// `length` counts from the volume's start. After a cancel nothing is sent and 0 is returned, the
// same as for success.
int CVolTransmitterCommon::TruncateTo(std::uint64_t length) {
  if (IsCancelled()) return 0;
  Log().LogInfo(kLogToFile, L"%s: Truncate to size %llu.\r\n", displayName_, static_cast<unsigned long long>(length));
  PooledBuffer buffer = GetPooledBuffer();
  buffer->truncateRequest.volumeId = displayNameNarrow_;
  // Unlike FillBuffer, the start offset is added in here, because no separate m_startOffset is set
  // for this request.
  buffer->m_offset = static_cast<std::int64_t>(length + startOffset_);
  return buffer->sendTruncate();
}

// `format` must take a string and then an unsigned long, in that order. Text beyond 255 bytes is
// cut off. The message goes both to the log and to the transmitter's accumulated error.
void CVolTransmitterCommon::ReportError(const char* format, const std::wstring& path, winsim::WinError code) {
  char text[256];
  std::snprintf(text, sizeof text, format, WideToUtf8(path).c_str(), Code(code));
  Log().LogError(kLogToFile, L"%S \r\n", std::string(text));
  AppendError(text);
}

bool CVolTransmitterCommon::registerToIOCP(winsim::OverlappedDevice& handle) {
  // The completion key is the address of the IBufferOwner base, which can differ from that of the
  // whole object, so a key taken off the port must be cast back to IBufferOwner. The object must
  // stay alive while completions can still arrive.
  const winsim::WinError error =
      handle.Associate(port_, reinterpret_cast<std::uintptr_t>(static_cast<IBufferOwner*>(this)));
  lastRegisterError_ = error;
  if (error != winsim::kErrorSuccess) {
    Log().LogError(kLogToFile,
                   L"An error ocurred while trying to CreateIoCompletionPort in registerToIOCP (0x%08lx) \r\n",
                   Code(error));
    return false;
  }
  return true;
}

// Replaces `handle` with a newly opened device. The old one is closed first and the new one handed
// over only after every step has succeeded, so a failure leaves `handle` empty and the partly
// prepared device is destroyed.
bool CVolTransmitterCommon::OpenVolumeDevice(const std::wstring& path, std::uint32_t flags,
                                             std::unique_ptr<winsim::OverlappedDevice>& handle) {
  if (handle) {
    handle->Close();
    handle.reset();
  }
  Log().LogInfo(kLogToFile, L"wsSnapshot: %ls\r\n", path);
  std::unique_ptr<winsim::OverlappedDevice> opened;
  if (winsim::WinError error = winsim::OverlappedDevice::Open(path, flags, &opened); error != winsim::kErrorSuccess) {
    ReportError(error == kErrorSnapshotGone ? "Volume snapshot was deleted: %s. (0x%08lx)"
                                            : "Could not open volume snapshot: %s. (0x%08lx)",
                path, error);
    return false;
  }
  // Without this the file system may refuse raw reads beyond its own end, where the volume's last
  // sectors can lie.
  if (winsim::WinError error = opened->AllowExtendedDasdIo(); error != winsim::kErrorSuccess) {
    ReportError("Failed to extend DASD: %s. (0x%08lx)", path, error);
    return false;
  }
  // Only an overlapped handle is tied to the port; the synchronous one delivers its results
  // directly to ReadAt.
  if ((flags & winsim::kFileFlagOverlapped) != 0 && !registerToIOCP(*opened)) {
    ReportError("Failed to register snapshot in I/O completion port: %s. (0x%08lx)", path, lastRegisterError_);
    return false;
  }
  handle = std::move(opened);
  return true;
}

bool CVolTransmitterCommon::OpenVolume(const std::wstring& path) {
  Log().LogInfo(kLogToFile, L"Open volume: %s \r\n", path);
  return OpenVolume(path, *this);
}

// Returns true on failure, the reverse of OpenVolumeDevice. Both handles are stored in this
// object, but `handler` opens them, so overlapped completions carry its key and open errors are
// added to its text. If the second open fails, the overlapped handle stays open.
bool CVolTransmitterCommon::OpenVolume(const std::wstring& path, CVolTransmitterCommon& handler) {
  if (!handler.OpenVolumeDevice(path, winsim::kFileFlagOverlapped | winsim::kFileFlagNoBuffering, overlappedHandle_))
    return true;
  if (!handler.OpenVolumeDevice(path, winsim::kFileFlagNoBuffering, syncHandle_)) return true;
  return false;
}
