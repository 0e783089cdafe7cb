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

// How long StartWorkers waits for one worker's thread to run.
inline constexpr std::uint32_t kWorkerStartLimitMs = 30'000;

// Makes the port with concurrency `count` and starts `count` workers one after another, waiting
// (10 ms polls) until each runs. False, after an ERROR line, when the port or a thread cannot be
// made or a thread has not run within kWorkerStartLimitMs; what was started is stopped again (a
// worker whose thread has not run goes to the ThreadKeeper, which destroys it once it has).
bool StartWorkers(std::uint32_t count, bool ignoreReadErrors, WorkerPool& pool);
// Stop flags and events, the port closed, then 100 ms polls until no worker runs.
void StopWorkers(WorkerPool& pool);
