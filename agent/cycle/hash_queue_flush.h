// The end of a backup's transfer: what every transmitter still holds in its hash queue flushed
// through one buffer of the pool, after the transmitters' threads have ended and the pool has seen
// its buffers back. A function on the backup cycle's thread; the transmitters are the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/cycle/agent_main_result.h"
#include "agent/transfer/transmitter.h"
#include "protocol/buffers/buffer_manager.h"

// Without a pool, `code` unchanged. Otherwise one pool buffer flushes, in list order, every
// transmitter whose hash write file is usable: 2 (the appliance's flush failed) counts a remote
// failure and gives 61; another non-zero result counts a local failure, appends "Failed to flush
// hash queue (internal error)\n" to `reason` and gives 60; either marks the hash write file failed
// and marks the transmitter (keeping its transfer bitmap, waking it). The last failure decides the
// code. The buffer goes back and every pooled buffer's connection reference is dropped.
std::int32_t FlushTransmitterHashQueues(BufferManager* bufferManager, const std::vector<ITransmitter*>& transmitters,
                                        std::string& reason, std::uint32_t& remoteFailures,
                                        std::uint32_t& localFailures, std::int32_t code);
