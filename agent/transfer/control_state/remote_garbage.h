// RemoteGarbageCleaner: asks the appliance to punch out of its copy of a volume the blocks that the
// volume no longer uses but whose stored digest is not zero (sent once, now garbage), in punchMany
// batches whose size follows how fast the appliance answers, and then queues zero digests for them.
// Before a batch goes out its blocks get zero digests in the compared hash file, written straight and
// made durable, and every block of a batch that went out gets its zero digest queued in the hash
// write file, also when a later batch fails or the pass is cancelled: a punched block never keeps a
// digest that would match its old content.
// Runs on the transmitter's thread before the pass installs its transfer bitmap; one object per pass.
#pragma once

#include <cstdint>
#include <functional>

#include "BackupAgent.h"

class AsyncOverLapped;
class CChunkBitmap;
class IBufferOwner;
class TransmitterControlFiles;

// The batch limit after an answer that took `elapsedSeconds`: doubled under 30 s, halved over 120 s,
// kept otherwise, within [10, 2184533] (2184533 elements of 48 bytes stay under 100 MiB).
std::uint32_t NextPunchBatchLimit(std::uint32_t limit, std::int64_t elapsedSeconds);

class RemoteGarbageCleaner {
 public:
  static constexpr std::uint32_t kFirstBatchLimit = 1024;
  static constexpr std::uint32_t kMinBatchLimit = 10;
  static constexpr std::uint32_t kMaxBatchLimit = 2184533;

  // `isCancelled` is asked before each block; `owner` (may be null) is the buffer's transmitter,
  // which a lost connection reports to.
  RemoteGarbageCleaner(TransmitterControlFiles& files, std::function<bool()> isCancelled, IBufferOwner* owner = nullptr);

  // `used`: one bit per block in use; `blocks`: the volume's block count. 0 on success or with
  // nothing to clean, 1 on a hash file failure, else the failure of the last punchMany call.
  int CleanRemoteGarbage(const CChunkBitmap& used, std::int64_t blocks);
  // Sends the request; on success empties it and the batch count. 0 or the call's failure.
  int SendPunchBatch(AsyncOverLapped& buffer, rezeze::PunchMany& request, std::uint64_t& blocksInBatch);
  // Begins and completes the flush of the hash write file's queue.
  bool FlushHashWriteFile();

 private:
  // Zero digests, durable, in the compared hash file for every block of the request.
  bool ZeroBatchDigests(const rezeze::PunchMany& request);
  // Zeroes the batch's digests, notes its blocks in `sent`, then sends it.
  int SendBatch(AsyncOverLapped& buffer, rezeze::PunchMany& request, std::uint64_t& blocksInBatch, CChunkBitmap& sent);

  TransmitterControlFiles& files_;
  std::function<bool()> isCancelled_;
  IBufferOwner* owner_;
};
