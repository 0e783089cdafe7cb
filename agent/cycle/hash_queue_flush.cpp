/*
 * Empties the transmitters' hash queues one after the other through a single pooled buffer. A
 * failure does not end the loop; it goes into the counts, the reason text and the returned code.
 */
#include "agent/cycle/hash_queue_flush.h"

namespace {

constexpr std::int32_t kRemoteFlushFailed = 2;

}  // namespace

std::int32_t FlushTransmitterHashQueues(BufferManager* bufferManager, const std::vector<ITransmitter*>& transmitters,
                                        std::string& reason, std::uint32_t& remoteFailures,
                                        std::uint32_t& localFailures, std::int32_t code) {
  if (bufferManager == nullptr) return code;
  AsyncOverLapped* buffer = bufferManager->GetBuffer();
  for (ITransmitter* transmitter : transmitters) {
    if (!transmitter->IsHashWriteFileUsable()) continue;
    const std::int32_t result = transmitter->Flush(buffer);
    if (result == 0) continue;
    transmitter->MarkHashWriteFileFailed();
    transmitter->MarkPreserved();
    if (result == kRemoteFlushFailed) {
      ++remoteFailures;
      code = kCycleHashFlushApplianceError;
    } else {
      ++localFailures;
      reason += "Failed to flush hash queue (internal error)\n";
      // Each failure overwrites the code: results 2 and then 5 count one remote and one local
      // failure and return kCycleHashFlushFailed.
      code = kCycleHashFlushFailed;
    }
  }
  bufferManager->PutBuffer(buffer);
  bufferManager->DropBufferReferences();
  return code;
}
