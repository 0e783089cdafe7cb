// CVolTransmitterCommon: what the volume transmitter and the system-volume transmitter share on a
// snapshot: the two unbuffered device handles (positioned synchronous reads under the read mutex,
// and overlapped reads that complete on the completion port), the read throttle, the read loop that
// turns every pending block into one overlapped read, the synchronous paths (last block, bad
// clusters, rereads after a failed overlapped read) and the truncate. It is the buffer owner the
// workers call back: a subclass supplies AttachBuffer, IsCancelled and the send-decision calls.
// The read loop, last block, bad clusters and truncate run on the transmitter's thread;
// RereadAndSendBlock and SendBlockSync also run on completion port workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/volume_model/block_bitmaps.h"
#include "agent/volume_model/volume_geometry.h"
#include "agent/volume_model/volume_records.h"
#include "protocol/buffers/buffer_manager.h"
#include "protocol/buffers/transfer_throttle.h"
#include "winsim/iocp/overlapped_device.h"

class CChunkBitmap;
class newNTFS;

class CVolTransmitterCommon : public BufferOwnerBase {
 public:
  static constexpr std::uint32_t kProgressIntervalSeconds = 300;
  static constexpr int kReadAttempts = 2;
  static constexpr std::uint32_t kReadRetryPauseMs = 100;
  static constexpr std::uint32_t kReadDrainPollMs = 100;
  static constexpr std::uint32_t kReadDrainLimitMs = 600000;

  // A pool buffer that goes back to the pool when released.
  struct BufferReturn {
    BufferManager* pool;
    void operator()(AsyncOverLapped* buffer) const { pool->PutBuffer(buffer); }
  };
  using PooledBuffer = std::unique_ptr<AsyncOverLapped, BufferReturn>;

  // `displayName`: the volume's name in log lines and, in UTF-8, its id on the appliance; `port`:
  // the completion port the overlapped handle is associated with. The pool is the process's.
  CVolTransmitterCommon(const VolumeEx& volume, std::wstring displayName, winsim::PortHandle port);
  ~CVolTransmitterCommon() override;

  // MB/s of the full or the incremental limit, as the pass is full or not; 0 reads unthrottled.
  std::uint32_t SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps, bool isFull);

  // The last block, the blocks holding bad clusters (when enabled and `reader` parsed the volume),
  // then the read loop: 0, or the failing step's code (1 when the read loop failed).
  int TransmitBlocks(CChunkBitmap& bitmap, const VolumeGeometry& geometry, newNTFS* reader);
  // One overlapped read per set bit, clearing each; false when a read could not be issued.
  bool ReadLoop(CChunkBitmap& bitmap);
  // Waits until the workers have handled every overlapped read counted on this owner (a failed
  // block read again a sector at a time takes far longer than a read), for at most
  // kReadDrainLimitMs of clock time; false when reads are still in flight then.
  bool WaitForReadsHandled();
  int SendLastBlock(const VolumeGeometry& geometry);
  // The length read of [position, position + length), shortened a sector at a time; 0: unreadable.
  std::uint32_t ReadLastBlock(std::uint64_t position, std::uint32_t length, unsigned char* target);
  int ProcessBadClusters(CChunkBitmap& bitmap, newNTFS& reader);
  // The clusters of $BadClus' runs, or none.
  std::unique_ptr<CChunkBitmap> GetBadClusters(newNTFS& reader);
  int ResendBlock(std::int64_t block, std::uint32_t blockSize, std::uint32_t bytesPerSector);
  std::int32_t RereadAndSendBlock(AsyncOverLapped* buffer, bool tolerate) override;
  int SendBlockSync(std::uint64_t position, std::int64_t block, AsyncOverLapped* buffer);

  bool ReadAt(std::uint64_t position, std::uint32_t length, unsigned char* target);
  // Two attempts, each failed one followed by 100 ms; a piece that stayed unreadable is zero-filled,
  // `*failed` (may be null) set, and `tolerate` returned.
  bool ReadAtWithRetry(std::uint64_t position, std::uint32_t length, unsigned char* target, bool tolerate,
                       bool* failed = nullptr);
  // Reads in pieces, going on after a failed one; true when every piece was read or tolerated.
  // `*anyFailed` (may be null) tells whether a piece failed.
  bool ReadRange(std::uint64_t position, std::uint32_t length, std::uint32_t piece, unsigned char* target,
                 bool tolerate, bool* anyFailed = nullptr);

  int Truncate(const VolumeGeometry& geometry);
  int TruncateTo(std::uint64_t length);

  static std::unique_ptr<CChunkBitmap> ClusterToBlockBitmap(CChunkBitmap& clusters, const VolumeGeometry& geometry) {
    return ::ClusterToBlockBitmap(clusters, geometry);
  }
  PooledBuffer GetPooledBuffer();

  // The handler side: open both device handles; true when either failed (the error text says why).
  bool OpenVolume(const std::wstring& path);
  // The same through `handler`'s OpenVolumeDevice: the overlapped handle joins the completion port
  // with `handler` as its key, and failures are reported to `handler`.
  bool OpenVolume(const std::wstring& path, CVolTransmitterCommon& handler);
  bool OpenVolumeDevice(const std::wstring& path, std::uint32_t flags, std::unique_ptr<winsim::OverlappedDevice>& handle);
  // Formats `format` with the path and code into at most 256 bytes, logs it and appends it.
  void ReportError(const char* format, const std::wstring& path, winsim::WinError code);
  bool registerToIOCP(winsim::OverlappedDevice& handle);
  winsim::WinError lastRegisterError() const { return lastRegisterError_; }
  winsim::PortHandle port() const { return port_; }

  std::string VolumeName() const override { return displayNameNarrow_; }
  const std::wstring& displayName() const { return displayName_; }
  std::uint64_t startOffset() const { return startOffset_; }
  std::uint32_t blockSize() const { return blockSize_; }
  std::uint32_t bytesPerSector() const { return bytesPerSector_; }
  BufferManager& pool() { return *pool_; }
  winsim::OverlappedDevice* syncHandle() { return syncHandle_.get(); }
  winsim::OverlappedDevice* overlappedHandle() { return overlappedHandle_.get(); }
  CTransferThrottle& readThrottle() { return readThrottle_; }
  const VolumeEx& volume() const { return volume_; }

 private:
  void FillBuffer(AsyncOverLapped* buffer, std::uint64_t position, std::uint32_t length, std::int64_t block);

  std::unique_ptr<winsim::OverlappedDevice> syncHandle_;
  std::mutex readMutex_;
  std::unique_ptr<winsim::OverlappedDevice> overlappedHandle_;
  std::wstring displayName_;
  std::string displayNameNarrow_;
  std::uint64_t startOffset_ = 0;
  std::shared_ptr<BufferManager> pool_;
  std::uint32_t blockSize_ = 0;
  std::uint32_t bytesPerSector_ = 512;
  CTransferThrottle readThrottle_{kReadReferenceSpeed};
  VolumeEx volume_;
  winsim::PortHandle port_ = 0;
  winsim::WinError lastReadError_ = 0;  // of the last failed ReadAt, under the read mutex
  winsim::WinError lastRegisterError_ = 0;  // of the last registerToIOCP, on the opening thread
};
