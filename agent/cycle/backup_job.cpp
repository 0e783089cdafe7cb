/*
 * Owns what one backup run uses: the buffer pool, the workers, the local cache and the
 * transmitters. The data channel is configured before it is connected, and workers, cache and
 * system information are set before StartTransmitter, which copies their handles into each
 * request. After RequestStop or a normal end, WaitForTransmitters marks the transmitters that
 * outlast the wait; flushing and control-file work then skip those. Release stops the workers,
 * destroys the pool and hands transmitters still running to the ThreadKeeper.
 */
#include "agent/cycle/backup_job.h"

#include <algorithm>

#include "agent/cycle/hash_queue_flush.h"
#include "agent/local_cache/local_cache_setup.h"
#include "agent/transfer/transfer_setup.h"
#include "agent/transfer/workers/thread_keeper.h"
#include "agent/volume_model/control_files/control_file_housekeeping.h"
#include "common/logging/log_manager.h"
#include "rezeze_types.h"
#include "winsim/clock/clock.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

constexpr std::uint32_t kWaitStepMs = 1000;

// A transmitter and the system information it reads, destroyed in that order.
struct OutlivingTransmitter {
  // Members are destroyed in reverse order of declaration, so this one must stay first to outlast
  // the transmitter.
  std::shared_ptr<const SystemInfo> systemInfo;
  std::shared_ptr<ITransmitter> transmitter;
};

}  // namespace

BackupJob::BackupJob(ITransmitterFactory& factory) : factory_(factory) {
  // Transmitters an earlier job left running, whose threads have ended since.
  ThreadKeeper::Instance().Reap();
}

BackupJob::~BackupJob() {
  ReleaseWorkersAndChannel();
  ReleaseTransmitters();
}

void BackupJob::ConfigureDataChannel(std::optional<winsim::Event> stopEvent, CSafeClient<BackupManagerClientEx> client,
                                     double networkMbps) {
  // ConnectDataChannel uses this pointer without a test, so this method has to run before it.
  pool_ = BufferManager::GetInstance();
  pool_->Configure(std::move(stopEvent), std::move(client));
  pool_->SetNetworkSpeedLimit(networkMbps);
}

bool BackupJob::StartWorkers(std::uint32_t processorCount) {
  return ::StartWorkers(GetWorkerThreadCount(processorCount), ReadIgnoreReadErrors(), workers_);
}

bool BackupJob::ConnectDataChannel(const TransferSettings& settings) {
  UseAgentCompressorChoice(*pool_);
  return pool_->Connect(settings);
}

void BackupJob::UseLocalCache(std::shared_ptr<LocalCache::ILocalCache> cache, CConfigFile& config) {
  cache_ = std::move(cache);
  // Clearing the old wrapper first means that a null cache leaves both handles empty and the run
  // goes without a cache.
  wrappedCache_.reset();
  if (cache_) wrappedCache_ = WrapLocalCacheWithErrorHandling(cache_, config);
}

// Takes a copy, so later changes to the caller's object do not reach the transmitters.
void BackupJob::UseSystemInfo(const SystemInfo& info) { systemInfo_ = std::make_shared<const SystemInfo>(info); }

void BackupJob::StartTransmitter(TransmitterRequest request) {
  request.port = workers_.port;
  request.systemInfo = systemInfo_;
  request.localCache = wrappedCache_;
  transmitters_.push_back(factory_.MakeTransmitter(std::move(request)));
  // Kept index for index with transmitters_; every loop over the two relies on equal lengths.
  outlived_.push_back(false);
}

// Only signals and returns; WaitForTransmitters does the waiting.
void BackupJob::RequestStop() {
  if (cache_) cache_->Interrupt();
  if (pool_) pool_->stopEvent().Set();
  for (const std::shared_ptr<ITransmitter>& transmitter : transmitters_) transmitter->RequestStop();
}

bool BackupJob::WaitForTransmitters() {
  const auto anyRunning = [this] {
    return std::any_of(transmitters_.begin(), transmitters_.end(),
                       [](const std::shared_ptr<ITransmitter>& t) { return t->IsRunning(); });
  };
  // Steady time: a change of the calendar clock neither shortens nor stretches the wait.
  const auto began = winsim::SteadyClock::now();
  auto lastNotice = began;
  while (anyRunning()) {
    const auto now = winsim::SteadyClock::now();
    if (now - began >= kTransmitterWait) {
      Log().LogWarning(kLogToFile, L"Transmitters haven't finished yet \r\n");
      // The marks are set once, here. A transmitter that ends a moment later stays marked, so the
      // flush and settle steps leave it alone.
      for (std::size_t i = 0; i < transmitters_.size(); ++i) outlived_[i] = transmitters_[i]->IsRunning();
      return false;
    }
    if (now - lastNotice >= kWaitNoticeInterval) {
      Log().LogInfo(kLogToFile, L"Waiting for transmitter threads to finish\r\n");
      lastNotice = now;
    }
    winsim::Sleep(kWaitStepMs);
  }
  return true;
}

bool BackupJob::CleanTransport() {
  // With no pool or no active transfer there is nothing to clean, which counts as success.
  if (!pool_ || !pool_->transferActive()) return true;
  return pool_->CleanTransport();
}

std::int32_t BackupJob::FlushHashQueues(std::string& reason, std::int32_t& applianceErrors,
                                        std::int32_t& failureCount, std::int32_t code) {
  std::uint32_t remote = 0, local = 0;
  code = FlushTransmitterHashQueues(pool_.get(), endedTransmitters(), reason, remote, local, code);
  applianceErrors += static_cast<std::int32_t>(remote);
  // A job that never counted its failures (-1) has none but these.
  if (local != 0) failureCount = std::max(failureCount, 0) + static_cast<std::int32_t>(local);
  return code;
}

// Has to run before SettleControlFiles, as the mark is what keeps the bitmap there.
void BackupJob::PreserveTransferBitmaps() {
  for (ITransmitter* transmitter : endedTransmitters()) transmitter->MarkPreserved();
}

bool BackupJob::FlushAndDropCache() {
  // The flush goes to the cache itself, not the wrapper, and both handles are dropped even when it
  // fails; no cache counts as flushed.
  const bool flushed = !cache_ || cache_->Flush();
  wrappedCache_.reset();
  cache_.reset();
  return flushed;
}

void BackupJob::SettleControlFiles(const JobOutcome& outcome, const std::wstring& systemGuid) {
  const bool paused = outcome.jobMessageId == rezeze::WorkMessageType::PAUSED_BACKUP;
  const bool cancelled = outcome.jobMessageId == rezeze::WorkMessageType::CANCEL_BACKUP;
  for (ITransmitter* transmitter : endedTransmitters()) {
    // Failures come first, so a paused run with one failure loses its state file instead of being
    // resumed. A cancelled run with a network status above 0 and no failures matches no branch,
    // and its files stay untouched.
    if (outcome.failureCount > 0) {
      transmitter->DeleteStateFile();  // the next backup of the volume starts afresh
    } else if ((outcome.networkStatus > 0 || paused) && !cancelled) {
      // The next cycle resumes the volume where this one stopped.
      transmitter->SetTransmitVolume(true);
      transmitter->SaveState(true);
    } else if (outcome.failureCount == 0 && outcome.networkStatus == 0) {
      transmitter->CommitScratchFiles();
      transmitter->DeleteStateFile();
      if (outcome.saveSnapshotName) transmitter->SaveSnapshotName(outcome.newSnapshotName);
      transmitter->DeleteTransferBitmap();  // kept under the preserve mark
    }
  }
  // Without transmitters there is no object to delete its own state file, so the files are removed
  // by system GUID.
  if (transmitters_.empty() && (outcome.failureCount > 0 || cancelled)) DeleteStateFiles(systemGuid);
}

void BackupJob::StopWorkers() {
  if (workers_.port || !workers_.workers.empty()) ::StopWorkers(workers_);
}

void BackupJob::DetachClient(std::optional<winsim::Event> stopEvent) {
  if (pool_) pool_->Configure(std::move(stopEvent), CSafeClient<BackupManagerClientEx>());
}

void BackupJob::ReleaseWorkersAndChannel() {
  StopWorkers();
  if (!pool_) return;
  // This reference is dropped before the shared instance is destroyed. A second call finds no pool
  // and returns above.
  pool_.reset();
  BufferManager::DestroyInstance();
}

void BackupJob::ReleaseTransmitters() {
  for (std::size_t i = 0; i < transmitters_.size(); ++i) {
    // The running test also catches transmitters that were never waited for, and so carry no mark.
    if (!outlived_[i] && !transmitters_[i]->IsRunning()) continue;
    ITransmitter* kept = transmitters_[i].get();
    auto held = std::make_shared<OutlivingTransmitter>(OutlivingTransmitter{systemInfo_, transmitters_[i]});
    // The raw pointer in the predicate stays valid because the held object shares ownership of the
    // transmitter.
    ThreadKeeper::Instance().Keep([kept] { return !kept->IsRunning(); }, std::move(held));
  }
  transmitters_.clear();
  outlived_.clear();
  // Reset after the loop, which copies this handle into each kept pair.
  systemInfo_.reset();
}

std::vector<ITransmitter*> BackupJob::transmitters() const {
  std::vector<ITransmitter*> all;
  for (const std::shared_ptr<ITransmitter>& transmitter : transmitters_) all.push_back(transmitter.get());
  return all;
}

// Goes by the marks, not by IsRunning, so before WaitForTransmitters has run it returns every
// transmitter.
std::vector<ITransmitter*> BackupJob::endedTransmitters() const {
  std::vector<ITransmitter*> ended;
  for (std::size_t i = 0; i < transmitters_.size(); ++i) {
    if (!outlived_[i]) ended.push_back(transmitters_[i].get());
  }
  return ended;
}
