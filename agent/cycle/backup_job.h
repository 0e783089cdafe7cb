// BackupJob: one backup's transfer machinery, composed once for the backup cycle and for
// transfer-run: the data channel (the process-wide buffer manager), the completion port with its
// workers, the local cache behind its failure wrapper, one transmitter per volume made through a
// factory, their stop and bounded wait, the control files each transmitter leaves for the next
// backup, and the release in order. A transmitter that outlives the wait is left alone and handed,
// with the system information it reads, to the ThreadKeeper. One object per backup, owned by its
// runner and used on the runner's thread; the workers and transmitters run on their own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_cache/local_cache.h"
#include "agent/sysinfo/system_info.h"
#include "agent/transfer/transmitter.h"
#include "agent/transfer/transmitter_factory.h"
#include "agent/transfer/workers/worker_pool.h"
#include "common/config/config_file.h"
#include "protocol/buffers/buffer_manager.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"
#include "winsim/sync/sync.h"

// How a job ended, as its transmitters' control files are settled by it.
struct JobOutcome {
  std::int32_t failureCount = -1;  // above 0: the job failed
  std::int32_t networkStatus = 0;  // above 0: the appliance was not told the whole story
  std::int32_t jobMessageId = 0;   // 3 paused, 6 cancelled
  bool saveSnapshotName = false;   // snapshot-name verification is on
  std::string newSnapshotName;
};

class BackupJob {
 public:
  static constexpr std::chrono::seconds kTransmitterWait{600};
  static constexpr std::chrono::seconds kWaitNoticeInterval{60};

  // The job makes its transmitters through `factory`, which outlives it. Reaps the ThreadKeeper.
  explicit BackupJob(ITransmitterFactory& factory);
  // Whatever was not released yet goes as ReleaseWorkersAndChannel and ReleaseTransmitters do.
  ~BackupJob();
  BackupJob(const BackupJob&) = delete;
  BackupJob& operator=(const BackupJob&) = delete;

  // The process's buffer manager, configured with `stopEvent` and the appliance client, with the
  // network limit in Mbit/s (0 or less: none).
  void ConfigureDataChannel(std::optional<winsim::Event> stopEvent, CSafeClient<BackupManagerClientEx> client,
                            double networkMbps);
  // The completion port with GetWorkerThreadCount(processorCount) workers, started one at a time;
  // false when the port or a worker could not be started (StartWorkers logged why).
  bool StartWorkers(std::uint32_t processorCount);
  // The agent's compressor choice, then the data channel's connection; true once connected.
  bool ConnectDataChannel(const TransferSettings& settings);
  // `cache` (may be null) and the failure wrapper the transmitters write through.
  void UseLocalCache(std::shared_ptr<LocalCache::ILocalCache> cache, CConfigFile& config);
  // The system information the transmitters are made with: a shared copy.
  void UseSystemInfo(const SystemInfo& info);
  // One more transmitter: `request` completed with the port, the system information and the
  // wrapped cache.
  void StartTransmitter(TransmitterRequest request);

  // The first end steps: the cache interrupted, the pool's stop event set, every transmitter asked
  // to stop.
  void RequestStop();
  // Every second of steady time until no transmitter runs, for at most kTransmitterWait: INFO
  // "Waiting for transmitter threads to finish\r\n" once kWaitNoticeInterval has passed since the
  // start or the last such line, and WARN "Transmitters haven't finished yet \r\n" when the time ran
  // out. True when none runs; those still running are then left out of every later step.
  bool WaitForTransmitters();
  // CleanTransport when the data channel is connected; true when it is not or every buffer came back.
  bool CleanTransport();
  // FlushTransmitterHashQueues over the ended transmitters; the counts take the failures.
  std::int32_t FlushHashQueues(std::string& reason, std::int32_t& applianceErrors, std::int32_t& failureCount,
                               std::int32_t code);
  // The preserve mark on every ended transmitter's transfer bitmap.
  void PreserveTransferBitmaps();
  // The cache's flush, then the job's references to the cache and its wrapper dropped; true when
  // there was no cache or the flush wrote everything.
  bool FlushAndDropCache();
  // Each ended transmitter's control files as `outcome` says: failed, its state deleted; paused or
  // not fully told (and not cancelled), its state saved with its transfer bitmap for a resume;
  // clean, its scratch files committed, its state deleted, the snapshot name saved (when asked) and
  // its transfer bitmap deleted unless marked. Without transmitters, a failed or cancelled job
  // deletes every state file of `systemGuid`.
  void SettleControlFiles(const JobOutcome& outcome, const std::wstring& systemGuid);
  // The workers' stop: flags and events, the port closed, each awaited.
  void StopWorkers();
  // The buffer manager configured again with `stopEvent` and no client.
  void DetachClient(std::optional<winsim::Event> stopEvent);
  // The workers and the process's buffer manager released (the next backup makes a new one).
  void ReleaseWorkersAndChannel();
  // The transmitters released; one whose thread still runs goes to the ThreadKeeper.
  void ReleaseTransmitters();

  BufferManager* bufferManager() const { return pool_.get(); }
  winsim::PortHandle port() const { return workers_.port; }
  const std::shared_ptr<LocalCache::ILocalCache>& localCache() const { return cache_; }
  bool cacheHeld() const { return cache_ != nullptr; }
  // Every transmitter, in the order they were started.
  std::vector<ITransmitter*> transmitters() const;
  // Those whose thread had ended when the wait did (all of them before a wait).
  std::vector<ITransmitter*> endedTransmitters() const;

 private:
  ITransmitterFactory& factory_;
  std::shared_ptr<BufferManager> pool_;
  WorkerPool workers_;
  std::shared_ptr<LocalCache::ILocalCache> cache_;
  std::shared_ptr<LocalCache::ILocalCache> wrappedCache_;
  std::shared_ptr<const SystemInfo> systemInfo_;
  std::vector<std::shared_ptr<ITransmitter>> transmitters_;
  std::vector<bool> outlived_;  // by transmitter: still running when the wait ended
};
