// ITransmitter: one volume's transmitter as the backup cycle sees it: state, progress and error text,
// the stop request and wake event, the read limit, the final hash-queue flush and the after-job calls
// on its control files. AsyncVolumeTransmitter implements it; the cycle owns its transmitters. State,
// progress, error, stop and read limit may be called from any thread, the rest on the cycle's thread
// once the transmitter's own thread has ended.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "winsim/sync/sync.h"

class AsyncOverLapped;

class ITransmitter {
 public:
  virtual ~ITransmitter() = default;

  // One of TransmitterState (volume_transmitter.h); 0 before the thread has begun.
  virtual std::int32_t GetState() const = 0;
  // {total blocks, blocks still to send}.
  virtual std::pair<std::int64_t, std::int64_t> GetProgress() = 0;
  // The accumulated error text ("==>" before each entry).
  virtual std::string GetError() const = 0;
  // Sets the stop flag and signals the wake event.
  virtual void RequestStop() = 0;
  virtual bool StopRequested() const = 0;
  virtual const winsim::Event& WakeEvent() const = 0;
  // From construction until the transmitter's thread has finished its work.
  virtual bool IsRunning() const = 0;
  // MB/s of the full or the incremental limit, as `isFull` says; 0 reads unthrottled. The limit set.
  virtual std::uint32_t SetReadSpeedLimit(std::uint32_t fullMBps, std::uint32_t incrementalMBps, bool isFull) = 0;

  // The hash write file is open and has not failed: the end of the job flushes it.
  virtual bool IsHashWriteFileUsable() = 0;
  virtual void MarkHashWriteFileFailed() = 0;
  // Flushes every queue through `buffer`: 0 done, 2 the appliance's flush failed, 1 a local write
  // queue or the local cache could not be flushed.
  virtual std::int32_t Flush(AsyncOverLapped* buffer) = 0;

  // The after-job calls.
  virtual void CommitScratchFiles() = 0;
  // The state file, and the transfer bitmap when `withBitmap`; false when a write failed.
  virtual bool SaveState(bool withBitmap) = 0;
  virtual void SetTransmitVolume(bool value) = 0;
  // `name`, the appliance's name of the backup that just completed, into the snapshot-name file: the
  // next backup of the volume compares it with the appliance's previous name.
  virtual void SaveSnapshotName(const std::string& name) = 0;
  virtual void DeleteStateFile() = 0;
  // Kept when the hash write file failed or the transmitter was marked.
  virtual void DeleteTransferBitmap() = 0;
  // Sets the mark that keeps the transfer bitmap and signals the wake event; the earlier mark.
  virtual bool MarkPreserved() = 0;
};
