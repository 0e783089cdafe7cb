// The completion port of a backup and its workers, as the backup cycle sets them up and shuts them
// down, with the two settings that shape them (NUM_WORKERS, IGNORE_READ_ERRORS). A WorkerPool
// belongs to the cycle's thread; the workers run on their own threads until StopWorkers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/transfer/workers/iocp_worker.h"
#include "winsim/iocp/completion_port.h"

// NUM_WORKERS of rezeze.cfg; 4 x the processor count when it is absent or empty, or does not read
// as a number (after ERROR "Could not convert NUM_WORKERS=%S to a number. \r\n").
std::uint32_t GetWorkerThreadCount(std::uint32_t processorCount);
// IGNORE_READ_ERRORS of rezeze.cfg is "true".
bool ReadIgnoreReadErrors();

struct WorkerPool {
  winsim::PortHandle port = 0;
  std::vector<std::unique_ptr<IOCPWorker>> workers;
};

// Makes the port with concurrency `count` and starts `count` workers, waiting (10 ms polls) until
// each runs. False, after a log line, when the port or a thread cannot be made; what was started
// is stopped again.
bool StartWorkers(std::uint32_t count, bool ignoreReadErrors, WorkerPool& pool);
// Stop flags and events, the port closed, then 100 ms polls until no worker runs.
void StopWorkers(WorkerPool& pool);
