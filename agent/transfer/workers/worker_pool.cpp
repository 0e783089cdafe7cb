/*
 * Sets up and tears down the threads that drain a backup's completion port. StartWorkers fills the
 * caller's WorkerPool and on failure empties it again through StopWorkers, so an empty pool ends
 * up with all its workers or none. A worker whose thread is still awaited belongs to StartWorkers
 * and not yet to the pool, which lets a late one go to the ThreadKeeper instead of holding up the
 * shutdown.
 */
#include "agent/transfer/workers/worker_pool.h"

#include "agent/transfer/workers/thread_keeper.h"

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "winsim/clock/clock.h"

namespace {

constexpr std::uint32_t kStartPollMs = 10;
constexpr std::uint32_t kStopPollMs = 100;

}  // namespace

// A processor count of 0 is taken as 1 and gives 4 workers; 8 processors give 32. An absent
// setting takes this default silently, an unusable one only after an error line.
std::uint32_t GetWorkerThreadCount(std::uint32_t processorCount) {
  const std::uint32_t byDefault = 4 * (processorCount == 0 ? 1 : processorCount);
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  config.Load();
  const IntegerSetting workers = config.GetIntegerIn(setting::kNumWorkers, 1, 0x7FFFFFFF);
  switch (workers.status) {
    case IntegerSetting::Status::kValid: return static_cast<std::uint32_t>(workers.value);
    case IntegerSetting::Status::kAbsent: return byDefault;
    default:
      // Not a number, or one that gives no worker: the default count, so the port is always drained.
      CLogManager::GetInstance().LogError(kLogToFile, L"Could not convert NUM_WORKERS=%S to a number. \r\n",
                                          voduzo::EscapeOutsideText(config.GetValue(setting::kNumWorkers)));
      return byDefault;
  }
}

// The comparison is exact, so "TRUE" or "1" counts as false.
bool ReadIgnoreReadErrors() {
  return CConfigFile::GetInstance("default", "rezeze.cfg").GetValue("IGNORE_READ_ERRORS") == "true";
}

bool StartWorkers(std::uint32_t count, bool ignoreReadErrors, WorkerPool& pool) {
  pool.port = winsim::CreateIoCompletionPort(count);
  if (!pool.port) {
    CLogManager::GetInstance().LogError(kLogToFile, L"An error ocurred while trying to CreateIoCompletionPort\r\n");
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<IOCPWorker>(pool.port, ignoreReadErrors);
    if (!worker->start()) {
      CLogManager::GetInstance().LogError(kLogToFile, L"Completion port worker could not be started.\r\n");
      StopWorkers(pool);
      return false;
    }
    // Steady time, so a change of the calendar clock neither shortens nor stretches the limit.
    const auto deadline = winsim::SteadyClock::now() + std::chrono::milliseconds(kWorkerStartLimitMs);
    // The wait also ends when the thread has already finished: such a worker counts as started and
    // joins the pool.
    while (!worker->IsRunning() && worker->thread().Wait(0) == winsim::kWaitTimeout) {
      if (winsim::SteadyClock::now() >= deadline) {
        CLogManager::GetInstance().LogError(kLogToFile, L"Completion port worker %lu did not start within %lu seconds.\r\n",
                                            static_cast<unsigned long>(i + 1),
                                            static_cast<unsigned long>(kWorkerStartLimitMs / 1000));
        // The late worker is not in the pool yet, so this waits only for the workers started
        // before it.
        StopWorkers(pool);
        // Its thread runs this object once it starts: it is destroyed only after that thread ended.
        worker->RequestStop();
        // Taken before the move below empties `worker`. The raw pointer stays valid because the
        // keeper holds the worker for as long as it may call the test.
        IOCPWorker* late = worker.get();
        ThreadKeeper::Instance().Keep([late] { return late->thread().Wait(0) == winsim::kWaitObject0; },
                                      std::shared_ptr<IOCPWorker>(std::move(worker)));
        return false;
      }
      winsim::Sleep(kStartPollMs);
    }
    pool.workers.push_back(std::move(worker));
  }
  return true;
}

void StopWorkers(WorkerPool& pool) {
  // Every worker has its stop request before the port closes under it. With the port then zeroed
  // and the list emptied, a second call does nothing.
  for (auto& worker : pool.workers) worker->RequestStop();
  if (pool.port) winsim::CloseCompletionPort(pool.port);
  pool.port = 0;
  // This wait has no limit: the workers are destroyed only after each has reported that it no
  // longer runs.
  for (auto& worker : pool.workers)
    while (worker->IsRunning()) winsim::Sleep(kStopPollMs);
  pool.workers.clear();
}
