/*
 * Checks on a worker thread that the cache holds the blocks in use on the NTFS volumes, by looking
 * up their digests from each volume's hash file. Start resumes a saved run or asks IsDue for a new
 * one, writes a bitmap of used blocks per volume and starts the thread. The worker goes from Run
 * through VerifyVolume to VerifyBlocks, and WriteStatistics closes a complete run. The worker uses
 * state_ without a lock, so Start joins the old worker before touching it; cacheMutex_ guards
 * cache_. Stop interrupts between chunks, and a later Start can go on from the saved state.
 */
#include "agent/local_cache/local_cache_verifier.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <strings.h>

#include "agent/local_cache/local_cache_trim.h"
#include "agent/status/service_status.h"
#include "agent/volume_model/block_bitmaps.h"
#include "agent/volume_model/control_files/control_file_names.h"
#include "agent/volume_model/ntfs/new_ntfs.h"
#include "agent/volume_model/volume_geometry.h"
#include "agent/volume_model/windows_bitmap.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"
#include "winsim/files/file_system.h"

namespace LocalCache {
namespace {

constexpr std::uint32_t kBlockSize = 65536;
// A chunk is the unit of progress and of stopping: 1024 blocks of 64 KiB are 64 MiB of the volume
// and 1024 * 32 = 32768 bytes of the hash file.
constexpr std::uint64_t kChunkBlocks = 1024;
constexpr std::size_t kDigestBytes = 32;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(winsim::CalendarNow().time_since_epoch()).count();
}

// Both percentages stay empty unless configured, since 0 is a value of its own: a pause percentage
// of 0 pauses at the first chunk.
LocalCacheDebugSettings ReadDebugSettings(const CConfigFile& config) {
  LocalCacheDebugSettings debug;
  if (config.GetValue(setting::kLocalCacheDebugFail) == "verify")
    debug.failPercent = static_cast<float>(config.GetDoubleOr("LOCAL_CACHE_DEBUG_FAIL_PERCENT", 0));
  if (config.HasNonEmptyValue("LOCAL_CACHE_DEBUG_PAUSE_PERCENT"))
    debug.pausePercent = config.GetUnsignedOr("LOCAL_CACHE_DEBUG_PAUSE_PERCENT", 0);
  debug.pauseSeconds = ReadDebugPauseSeconds(config);
  return debug;
}

std::wstring ControlFile(const std::string& systemId, const std::string& volumeId, const wchar_t* kind) {
  return MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volumeId), Utf8ToWide(systemId)), kind);
}

bool IsZero(const std::uint8_t* digest) {
  for (std::size_t i = 0; i < kDigestBytes; ++i)
    if (digest[i] != 0) return false;
  return true;
}

// Reads `size` bytes at `offset`; bytes past the end of the file read as zero (no digest known).
bool ReadDigests(winsim::FileSystem& files, int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  // Zeroed first, so whatever a short file leaves unread is zero without further work.
  std::memset(buffer, 0, size);
  std::size_t have = 0;
  while (have < size) {
    std::size_t done = 0;
    if (files.ReadAt(fd, buffer + have, size - have, offset + have, &done) != 0) return false;
    // A read of 0 bytes is the end of the file and not an error; shorter reads than asked for just
    // go round the loop again.
    if (done == 0) break;
    have += done;
  }
  return true;
}

}  // namespace

std::int32_t ReadVerifyFrequencyHours(const CConfigFile& config) {
  return std::clamp<std::int32_t>(config.GetIntOr(setting::kLocalCacheVerifyFrequencyHours, 24), 1, 720);
}

std::int32_t ReadVerifyBusinessHoursMinDelay(const CConfigFile& config) {
  return config.GetIntOr("LOCAL_CACHE_VERIFY_BUSINESS_HOURS_MIN_DELAY", 27);
}

// Ends like Stop: the worker is signalled and joined before the members it uses are destroyed. A
// std::thread that is still joinable when destroyed would end the process.
LocalCacheVerifier::~LocalCacheVerifier() {
  stop_ = true;
  {
    // The empty locked section closes a gap: a worker that has tested stop_ but does not sleep yet
    // holds this mutex. Once it can be taken here, the worker is either waiting and gets the
    // notification, or will see stop_ at its next test.
    std::lock_guard<std::mutex> lock(waitMutex_);
  }
  waitCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_.reset();
}

// The backup's own type decides, compared without regard to case. An unknown type counts as
// outside business hours; an empty one falls back to the local clock.
bool LocalCacheVerifier::IsBusinessHours(const std::string& type) {
  if (strcasecmp(type.c_str(), "businesshours") == 0) return true;
  if (strcasecmp(type.c_str(), "nonbusinesshours") == 0) return false;
  if (!type.empty()) {
    VerifyLog(kLogWarning, L"Unexpected backup hours type: %S.\r\n", type);
    return false;
  }
  VerifyLog(kLogVerbose, L"Apply default schedule for LocalCache verification.\r\n");
  const winsim::LocalTime now = winsim::LocalTimeNow();
  VerifyLog(kLogVerbose, L"Current local time is %02d:%02d, wday= %d.\r\n", now.hour, now.minute, now.weekday);
  if (now.weekday < 1 || now.weekday > 5) return false;
  VerifyLog(kLogVerbose, L"It's working day now.\r\n");
  // Both ends are included, so working time runs from 08:00 to 17:59.
  if (now.hour < 8 || now.hour > 17) return false;
  VerifyLog(kLogVerbose, L"It's working time now.\r\n");
  return true;
}

// The checks that rule a run out come first, then the business-hours delay, then the age of the
// last run. A true result also means that the cache is not null and is enabled, which Start relies
// on.
bool LocalCacheVerifier::IsDue(CConfigFile& config, const std::string& backupHoursType, ILocalCache* cache) {
  VerifyLogRaw(L"Local cache verification - scheduling check.\r\n");
  if (!config.GetBoolText(setting::kLocalCacheVerifyEnabled, true)) {
    ServiceStatus::Instance().SetBool(status_key::kLocalCacheVerificationEnabled, false);
    VerifyLogRaw(L"LocalCache verification is disabled, skip verification.\r\n");
    return false;
  }
  if (config.GetValue(setting::kLocalCachePath).empty()) {
    VerifyLogRaw(L"LocalCache is disabled, skip verification.\r\n");
    return false;
  }
  if (cache == nullptr || !cache->IsEnabled()) {
    VerifyLogRaw(L"LocalCache was failed to open database, skip verification.\r\n");
    return false;
  }
  const OptionalVerificationStats stats = LoadVerificationStats();
  const std::int64_t last = stats ? stats->lastVerificationTime : 0;
  // True when the last run was also a successful one. Without statistics last is 0, and the test
  // ends before stats is dereferenced.
  const bool valid = last != 0 && last == stats->lastSuccessfulVerificationTime;
  const std::int64_t frequency = ReadVerifyFrequencyHours(config);
  // The last term spreads the start by 0 to 7200 seconds, depending on the last time itself, so it
  // stays the same at each check. When last % 61 is 24, 2880 seconds are added: with a frequency
  // of 24 hours the next run is due after 24 hours and 48 minutes.
  const std::int64_t next = last + frequency * 3600 + 120 * (last % 61);
  const std::int64_t now = NowSeconds();

  // Applies when runs in business hours are turned off, and comes before the validity test, so a
  // failed last run waits out the delay as well. Passing it does not start a run: the test below
  // still decides. The default delay of 27 hours lies beyond the 26 hours that the default
  // frequency and the spread can reach.
  if (IsBusinessHours(backupHoursType) && !config.GetBoolOr(setting::kLocalCacheVerifyAllowDuringBusinessHours, true)) {
    const std::int64_t delay = ReadVerifyBusinessHoursMinDelay(config);
    if (now < last + delay * 3600) {
      VerifyLogRaw(L"Skip LocalCache verification because it's business hours.\r\n");
      return false;
    }
    VerifyLogRaw(
        L"Force LocalCache verification during business hours because last verification was performed more than a "
        L"day ago.\r\n");
  }
  if (!valid) {
    VerifyLogRaw(L"Force LocalCache verification because last verification was not valid.\r\n");
  } else if (now < next) {
    const std::uint64_t remaining = static_cast<std::uint64_t>(next - now);
    VerifyLogRaw(L"Skip LocalCache verification - waiting %llu hours %llu minutes %llu seconds until next verification.\r\n",
                 remaining / 3600, remaining % 3600 / 60, remaining % 60);
    return false;
  }
  VerifyLogRaw(L"LocalCache verification will be started right now.\r\n");
  if (config.GetValue(setting::kLocalCacheDebugPause) == "verify") {
    const std::uint32_t pause = ReadDebugPauseSeconds(config);
    VerifyLogRaw(L"DEBUG: Pausing Local Cache verify operation, timeout = %d seconds.\r\n", pause);
    SleepDebugPause(pause);
  }
  return true;
}

bool LocalCacheVerifier::Start(CConfigFile& config, const std::string& systemId, const std::string& backupHoursType,
                               std::shared_ptr<ILocalCache> cache, const std::vector<VolumeEx>& volumes,
                               const SnapshotDeviceFunction& snapshotDevice) {
  if (running_.load()) return false;  // a run is still going on
  // The worker may have ended by itself and still need joining; assigning a new thread to a
  // joinable thread_ would end the process.
  JoinWorker();
  // Read and cleared in one step: the old value tells whether the previous run was stopped, and
  // the new worker must not start with the signal set.
  const bool wasStopped = stop_.exchange(false);
  path_ = config.GetValue(setting::kLocalCachePath);
  debug_ = ReadDebugSettings(config);
  // A run that was stopped does not pause again, also when a Start in between did not resume it.
  if (wasStopped) pauseDropped_ = true;
  if (pauseDropped_) debug_.pausePercent.reset();

  state_ = LoadVerificationState();
  if (state_) {
    VerifyLog(kLogInfo, L"Loaded previous verification state.\r\n");
    // A finished state is left in its file by ThreadMain; it is dropped here, so the code below
    // starts a new run.
    if (state_->is_finished) ResetState();
  }
  CLogManager& agentLog = CLogManager::GetInstance();
  if (state_) {
    // The state file is left in place, so a later Start can try again to resume.
    if (cache == nullptr || !cache->IsEnabled()) {
      const wchar_t* text = L"Unable to open Local Cache, failed to resume verification.\r\n";
      agentLog.LogWarning(kLogToFile, L"%s", std::wstring(text));
      agentLog.LogEvent(315, text, L"%s", std::wstring(text));
      return false;
    }
    if (!cache->ResumeVerification()) {
      VerifyLog(kLogCritical, L"Failed to resume verification.\r\n");
      return false;
    }
  } else {
    // Rotated before new runs only, so a resumed run goes on in the log it began in.
    VerificationLog().RotateIfNeeded();
    if (!IsDue(config, backupHoursType, cache.get())) return false;
    const std::optional<std::uint32_t> writers = cache->GetWritersNumber();
    if (!writers) VerifyLog(kLogCritical, L"Failed to get number of writers.\r\n");
    // An unknown number of writers counts as none and so takes the default threshold of 2048
    // blocks. Two writers or more take 64. A configured value replaces either, and the result is
    // held within 16 to 4096.
    const std::size_t writerCount = writers.value_or(0);
    std::size_t threshold = config.GetUInt64Or("LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS", writerCount < 2 ? 2048 : 64);
    if (threshold > 4096) {
      agentLog.LogWarning(kLogToFile, L"Invalid LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS setting: %zu. Maximum value used: %zu.\r\n",
                          threshold, std::size_t{4096});
      threshold = 4096;
    } else if (threshold < 16) {
      agentLog.LogWarning(kLogToFile, L"Invalid LOCAL_CACHE_COMPACTION_MINIMUM_ACTIVE_BLOCKS setting: %zu. Minimum value used: %zu.\r\n",
                          threshold, std::size_t{16});
      threshold = 16;
    }
    if (!cache->StartVerification(static_cast<std::uint32_t>(threshold))) {
      VerifyLog(kLogCritical, L"Verification start failed.\r\n");
      return false;
    }
    VerifyLog(kLogInfo, L"Verification started for %zu writer(s) with threshold of %zu blocks.\r\n", writerCount, threshold);
    ServiceStatus::Instance().SetBool(status_key::kLocalCacheVerificationEnabled, true);
    state_ = LocalCacheVerificationState{systemId, static_cast<std::uint64_t>(NowSeconds()), false, {}};
  }

  for (const VolumeEx& volume : volumes) {
    if (volume.volume.fileSystemName != "NTFS") continue;
    auto entry = std::find_if(state_->volumes_state.begin(), state_->volumes_state.end(),
                              [&](const VolumeVerificationState& v) { return v.id == volume.volume.uuid; });
    if (entry == state_->volumes_state.end()) {
      VolumeVerificationState added;
      added.id = volume.volume.uuid;
      added.object = volume.objectName;
      state_->volumes_state.push_back(added);
      // push_back may move the elements, so the iterator is taken anew.
      entry = state_->volumes_state.end() - 1;
    }
    // Built again on resuming too, because the snapshot of this backup may show other blocks in
    // use than the one before.
    std::unique_ptr<CChunkBitmap> used = BuildUsedBlocksBitmap(volume, snapshotDevice);
    if (!used) {
      VerifyLog(kLogCritical, L"Verification start failed. Unable to prepare used blocks bitmap for volume \"%s\".\r\n",
                volume.objectName);
      return false;
    }
    // The worker reads this bitmap back from the file; no bitmap is handed over in memory.
    if (!SaveBitmapFile(*used, GetUsedBlocksBitmapPath(state_->system_uuid, volume.volume.uuid))) {
      VerifyLog(kLogCritical, L"Verification start failed. Unable to save used blocks bitmap for volume \"%s\".\r\n",
                volume.objectName);
      return false;
    }
    entry->object = volume.objectName;
    entry->blocks_total = static_cast<std::uint64_t>(used->GetSize());
    // A volume may have changed size since the state was saved. With 5000 blocks verified and 4000
    // now in total, the count drops to 4000 and the volume is complete; with 6000 in total, the
    // work goes on at block 5000.
    entry->blocks_verified = std::min(entry->blocks_verified, entry->blocks_total);
  }
  // Volumes that are not part of this call are dropped, since no new bitmap or total was made for
  // them.
  std::erase_if(state_->volumes_state, [&](const VolumeVerificationState& v) {
    return std::none_of(volumes.begin(), volumes.end(), [&](const VolumeEx& volume) { return volume.volume.uuid == v.id; });
  });

  {
    // Set after every volume was prepared, so a Start that failed above leaves the earlier cache_
    // as it was.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_ = cache;
  }
  // Stays empty when only statistics are wanted, which makes WriteStatistics skip the compaction.
  // A setting of 0 hours is kept as 0 seconds and still compacts.
  std::optional<std::uint64_t> compaction;
  if (config.GetBoolText("LOCAL_CACHE_DEBUG_SAVE_VERIFICATION_STATS_ONLY", false)) {
    VerifyLogRaw(L"Local Cache verification is configured to output only stats, compaction will be skipped.\r\n");
  } else {
    const std::uint64_t hours = config.GetUInt64Or("LOCAL_CACHE_COMPACTION_MAXIMUM_AGE_HOURS", 72);
    if (hours > 8760) {
      agentLog.LogWarning(kLogToFile, L"Invalid LOCAL_CACHE_COMPACTION_MAXIMUM_AGE_HOURS setting: %llu. Maximum value used: %llu.\r\n",
                          hours, std::uint64_t{8760});
      compaction = std::uint64_t{8760} * 3600;
    } else {
      compaction = hours * 3600;
    }
  }
  // Cleared only once a worker is about to start; the early returns above keep it for the next
  // Start.
  pauseDropped_ = false;
  // Set before the thread exists. Set afterwards, it could overwrite the false of a worker that
  // had already ended, and each later Start would be refused.
  running_ = true;
  thread_ = std::thread([this, compaction] { ThreadMain(compaction); });
  return true;
}

// Takes the volume's cluster bitmap from the snapshot device, removes the clusters marked to be
// ignored and converts the rest to 64 KiB blocks. Null means that no bitmap could be read, which
// makes Start fail.
std::unique_ptr<CChunkBitmap> LocalCacheVerifier::BuildUsedBlocksBitmap(const VolumeEx& volume,
                                                                        const SnapshotDeviceFunction& snapshotDevice) {
  const std::wstring device = snapshotDevice ? snapshotDevice(volume) : std::wstring();
  if (device.empty()) {
    VerifyLog(kLogCritical, L"Failed to get snapshot device for volume \"%s\".\r\n", volume.objectName);
    return nullptr;
  }
  newNTFS reader(device);
  const std::optional<VolumeGeometry> geometry = GetVolumeGeometryFromNtfs(reader, kBlockSize);
  std::unique_ptr<CChunkBitmap> clusters;
  // The size is in bytes, one bit per cluster and rounded up: 1000001 clusters need 125001 bytes.
  // Without a geometry, clusters stays null and the function returns below, before the geometry is
  // dereferenced.
  if (geometry && reader.clusterCount() != 0)
    clusters = GetWindowsBitmap(reader.volumeHandle(), static_cast<std::int64_t>((reader.clusterCount() + 7) / 8), 1);
  if (!clusters) {
    VerifyLogRaw(L"Couldn't load used clusters bitmap for volume \"%s\".\r\n", volume.objectName);
    return nullptr;
  }
  CChunkBitmap ignore(0, false);
  if (ignore.Load(ControlFile(state_->system_uuid, volume.volume.uuid, kKindIgnoreBitmap))) {
    // Bits match by cluster number, so a bitmap of another size cannot be applied. The run then
    // goes on unfiltered, as it does without an ignore bitmap, and ignored clusters count as used.
    if (ignore.GetSize() == clusters->GetSize()) {
      clusters->AndNot(ignore);
    } else {
      VerifyLog(kLogWarning, L"Ignore clusters bitmap contains unexpected number of elements - %llu, expected %llu.\r\n",
                ignore.GetSize(), clusters->GetSize());
    }
  } else {
    VerifyLog(kLogWarning, L"Failed to load ignore clusters bitmap for volume \"%s\".\r\n", volume.objectName);
  }
  return ClusterToBlockBitmap(*clusters, *geometry);
}

// Returns after the worker has ended, which can take as long as its current chunk with its cache
// lookup, and then saving the bitmap and the state. stop_ stays set, so the next Start knows that
// this run was cut short.
void LocalCacheVerifier::Stop() {
  if (!thread_.joinable()) return;
  if (running_.load()) {  // a worker that ended by itself was not stopped
    stop_ = true;
    {
      std::lock_guard<std::mutex> lock(waitMutex_);
    }
    waitCv_.notify_all();
  }
  thread_.join();
}

// Waits without signalling a stop. Start calls it after running_ was seen false, when the worker
// has nothing left to do.
void LocalCacheVerifier::JoinWorker() {
  if (thread_.joinable()) thread_.join();
}

// The caller gets a share of the ownership, so the cache stays alive for it even if the worker
// drops cache_ meanwhile.
std::shared_ptr<ILocalCache> LocalCacheVerifier::GetLocalCache() const {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return cache_;
}

void LocalCacheVerifier::SetLocalCacheForTesting(std::shared_ptr<ILocalCache> cache) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_ = std::move(cache);
}

// File and memory go together; with the file left, the next Start would load the finished state
// again.
void LocalCacheVerifier::ResetState() {
  RemoveVerificationStateFile();
  ResetOptionalVerificationState(state_);
}

// Waits on the mutex that Stop and the destructor pass through before they notify. The callers
// ignore the result and test stop_ themselves.
bool LocalCacheVerifier::WaitForStop(std::uint32_t ms) {
  winsim::TimedWait wait(waitMutex_, waitCv_, ms);
  std::unique_lock<std::mutex> lock(waitMutex_);
  return wait.Until(lock, [this] { return stop_.load(); });
}

void LocalCacheVerifier::ThreadMain(std::optional<std::uint64_t> compactionMaxAgeSeconds) {
  RunEnd end = RunEnd::finished;
  // An exception leaving a thread function would end the process. One caught here ends the run as
  // finished, so the next Start does not resume it.
  try {
    end = Run(compactionMaxAgeSeconds);
  } catch (const std::exception& e) {
    VerifyLog(kLogCritical, L"Verification failed with an unexpected error: %S\r\n", std::string(e.what()));
    end = RunEnd::finished;
  } catch (...) {
    VerifyLog(kLogCritical, L"Verification failed with an unexpected error.\r\n");
    end = RunEnd::finished;
  }
  std::shared_ptr<ILocalCache> cache = GetLocalCache();
  if (end == RunEnd::interrupted) {
    // An interrupted run keeps its state file and cache_, and the cache is told to pause so that
    // ResumeVerification can follow.
    if (cache && !cache->PauseVerification()) VerifyLog(kLogCritical, L"Failed to pause verification.\r\n");
  } else {
    if (state_) {
      // Saved with the finished mark, which tells the next Start to begin anew and not to resume.
      state_->is_finished = true;
      if (!SaveVerificationState(*state_)) VerifyLog(kLogCritical, L"Failed to save verification state.\r\n");
    }
    ResetOptionalVerificationState(state_);
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.reset();
  }
  // The last step, after the worker's final use of state_ and cache_, because Start and Stop take
  // false to mean that the run is over.
  running_ = false;
}

LocalCacheVerifier::RunEnd LocalCacheVerifier::Run(std::optional<std::uint64_t> compactionMaxAgeSeconds) {
  std::uint64_t processedBefore = 0, blocksOfAll = 0;
  for (const VolumeVerificationState& volume : state_->volumes_state) {
    processedBefore += volume.blocks_verified;
    blocksOfAll += volume.blocks_total;
  }
  for (VolumeVerificationState& volume : state_->volumes_state) {
    if (stop_.load()) break;
    if (volume.blocks_verified == volume.blocks_total) {
      VerifyLog(kLogInfo, L"Volume \"%S\" already verified, skip it.\r\n", volume.id);
      continue;
    }
    // A result of 0 ends the loop, also when a stop cut the volume short. 2 fails the whole run,
    // and no statistics are written. 1 is tried again after up to 60 seconds, with no limit on the
    // number of tries; a stop ends the wait early.
    while (!stop_.load()) {
      const int result = VerifyVolume(volume, processedBefore, blocksOfAll);
      if (result == 0) break;
      if (result == 2) {
        VerifyLog(kLogCritical, L"Verification failed for volume \"%S\", fail whole verification process.\r\n", volume.id);
        return RunEnd::finished;
      }
      VerifyLog(kLogInfo, L"Wait until next verification try for volume \"%S\".\r\n", volume.id);
      for (int i = 0; i < 6 && !stop_.load(); ++i) WaitForStop(10000);
      VerifyLog(kLogInfo, L"Retry volume \"%S\" verification.\r\n", volume.id);
    }
  }
  // Saved before the stop is looked at, because a paused run depends on the file. If saving fails,
  // the run ends as finished, since there would be no progress to resume from.
  if (!SaveVerificationState(*state_)) {
    VerifyLog(kLogCritical, L"Verification failed - can't save state into file.");
    return RunEnd::finished;
  }
  // A stop counts even when the last volume was just completed. The statistics are then left to
  // the resumed run, which skips the volumes that are still complete.
  if (stop_.load()) {
    VerifyLog(kLogInfo, L"Pause LocalCache verification.\r\n");
    return RunEnd::interrupted;
  }
  bool incomplete = false;
  for (const VolumeVerificationState& volume : state_->volumes_state) {
    if (volume.blocks_verified == volume.blocks_total) continue;
    VerifyLog(kLogWarning, L"Verification for volume \"%S\" is not finished yet, only %llu of %llu blocks verified.\r\n",
              volume.id, volume.blocks_verified, volume.blocks_total);
    incomplete = true;
  }
  if (incomplete) {
    VerifyLog(kLogInfo, L"Interrupt LocalCache verification - verification is not finished yet for some volumes.\r\n");
    return RunEnd::interrupted;
  }
  if (debug_.failPercent) VerifyLogRaw(L"DEBUG: Local Cache verification failed - LOCAL_CACHE_DEBUG_FAIL = verify.\r\n");
  WriteStatistics(compactionMaxAgeSeconds);
  return RunEnd::finished;
}

// Turns the counters of all volumes into a verdict, ends the verification in the cache and saves
// the statistics that IsDue and TrimLocalCache judge by. Failures in the cache's calls are logged
// and do not keep the statistics from being saved.
void LocalCacheVerifier::WriteStatistics(std::optional<std::uint64_t> compactionMaxAgeSeconds) {
  std::shared_ptr<ILocalCache> cache = GetLocalCache();
  const OptionalVerificationStats previous = LoadVerificationStats();
  std::int64_t usedBytes = 0, missingBytes = 0;
  for (const VolumeVerificationState& volume : state_->volumes_state) {
    usedBytes += static_cast<std::int64_t>(volume.number_of_used_blocks * kBlockSize);
    missingBytes += static_cast<std::int64_t>((volume.number_of_used_blocks - volume.number_of_used_blocks_in_local_cache) *
                                              kBlockSize);
  }
  // Nothing used is nothing missing.
  const bool success =
      usedBytes == 0 || 1.0 - static_cast<double>(missingBytes) / static_cast<double>(usedBytes) >= 0.999;
  const std::int64_t now = NowSeconds();
  rezeze::LocalCacheVerificationStats stats;
  stats.status = success ? rezeze::LocalCacheVerificationStatus::Success : rezeze::LocalCacheVerificationStatus::Fail;
  stats.numberOfUsedBytes = usedBytes;
  stats.numberOfMissingBytes = missingBytes;
  stats.lastVerificationTime = now;
  // A failed run keeps the older successful time. The two times then differ, which makes IsDue
  // treat the last run as not valid.
  stats.lastSuccessfulVerificationTime = success ? now : previous ? previous->lastSuccessfulVerificationTime : 0;
  stats.lastVerificationDurationSeconds = now - static_cast<std::int64_t>(state_->verification_start_time_s);

  if (compactionMaxAgeSeconds) {
    VerifyLog(kLogInfo, L"Local Cache compaction started\r\n");
    const auto result = cache->StopVerificationAndCompact(*compactionMaxAgeSeconds);
    if (result) {
      VerifyLogRaw(L"LocalCache compaction results:\r\n                Chunks removed: %llu\r\n                Blocks compacted: %llu\r\n",
                   result->first, result->second);
    } else {
      VerifyLog(kLogWarning, L"Failed to stop verification and compact Local Cache.\r\n");
    }
  } else {
    VerifyLog(kLogInfo, L"Compaction skipped. Saving verification results.\r\n");
    if (!cache->SaveVerificationResults()) VerifyLog(kLogWarning, L"Failed to save verification results.\r\n");
    VerifyLog(kLogInfo, L"Verification results saved.\r\n");
    if (!cache->StopVerification()) VerifyLog(kLogWarning, L"Failed to stop verification.\r\n");
    VerifyLog(kLogInfo, L"Verification stopped.\r\n");
  }

  // Asked after the compaction, so the size reflects what it removed. If it is unknown, the
  // previous size is kept, or -1 without one.
  const std::optional<std::uint64_t> size = cache->GetSize();
  if (size) {
    stats.localCacheSizeBytes = static_cast<std::int64_t>(*size);
  } else {
    VerifyLog(kLogWarning, L"Failed to determine LocalCache size.\r\n");
    stats.localCacheSizeBytes = previous ? previous->localCacheSizeBytes : -1;
  }
  const std::optional<CacheSpace> space = GetCacheStorageSpace(path_);
  // 128 bits hold the product with 100, which passes 64 bits from about 1.8e17 available bytes. -1
  // stands for an unknown share.
  stats.localCacheStorageFreeSizePercents =
      space && space->capacity != 0
          ? static_cast<std::int64_t>(static_cast<unsigned __int128>(space->available) * 100 / space->capacity)
          : -1;
  VerifyLogRaw(
      L"LocalCache verification stats:\r\n        localCacheSizeBytes: %lld\r\n        numberOfUsedBytes: %lld\r\n"
      L"        numberOfMissingBytes: %lld\r\n        localCacheStorageFreeSizePercents: %lld\r\n        success: %S\r\n"
      L"        lastVerificationTime: %lld\r\n        lastSuccessfulVerificationTime: %lld\r\n",
      stats.localCacheSizeBytes, stats.numberOfUsedBytes, stats.numberOfMissingBytes,
      stats.localCacheStorageFreeSizePercents, std::string(success ? "true" : "false"), stats.lastVerificationTime,
      stats.lastSuccessfulVerificationTime);
  SaveVerificationStats(stats);
}

// Returns 0 when the volume was completed or stopped cleanly, 1 when the cache lookup failed and a
// new try makes sense, and 2 when a file could not be read or written.
int LocalCacheVerifier::VerifyVolume(VolumeVerificationState& volume, std::uint64_t processedBefore,
                                     std::uint64_t blocksOfAll) {
  const std::string& system = state_->system_uuid;
  CChunkBitmap used(0, false);
  if (!used.Load(GetUsedBlocksBitmapPath(system, volume.id))) {
    VerifyLog(kLogCritical, L"Unable to load used blocks bitmap for volume \"%S\".\r\n", volume.id);
    return 2;
  }
  // The size is given in bytes, so the bitmap may have up to 7 bits more than the volume has
  // blocks.
  CChunkBitmap missing(static_cast<std::int64_t>((volume.blocks_total + 7) / 8), false);
  if (volume.blocks_verified != 0) {
    CChunkBitmap temp(0, false);
    if (!temp.Load(GetTempMissingBlocksBitmapPath(system, volume.id))) {
      VerifyLog(kLogCritical, L"Unable to load temp missing blocks bitmap for volume \"%S\".\r\n", volume.id);
      return 2;
    }
    // A volume that grew or shrank since: the blocks found missing below the smaller size carry over.
    if (temp.GetSize() > missing.GetSize()) temp.ClearRange(missing.GetSize(), temp.GetSize());
    missing.Or(temp);
  }
  const int result = VerifyBlocks(volume, used, missing, processedBefore, blocksOfAll);
  if (result != 0) {
    VerifyLog(kLogCritical, L"Verification failed for volume \"%S\".\r\n", volume.id);
    return result;
  }
  // The missing blocks get their final name only when the whole volume was checked. A partial
  // result goes to the temp file below, which the resumed run merges in.
  if (volume.blocks_verified == volume.blocks_total) {
    const std::uint64_t found = volume.number_of_used_blocks_in_local_cache;
    const std::uint64_t usedBlocks = volume.number_of_used_blocks;
    // A volume with no counted blocks divides by 1 and shows 0 percent.
    VerifyLogRaw(L"Found %llu of %llu blocks (%llu%%) in LocalCache for volume %s.\r\n", found, usedBlocks,
                 found * 100 / (usedBlocks == 0 ? 1 : usedBlocks), volume.object);
    if (!SaveBitmapFile(missing, GetMissingBlocksBitmapPath(system, volume.id))) {
      VerifyLog(kLogCritical, L"Unable to save missing blocks bitmap for volume \"%S\".\r\n", volume.id);
      return 2;
    }
    VerifyLogRaw(L"Missing blocks bitmap for volume \"%S\" was saved, number of missing blocks: %lld.\r\n", volume.id,
                 missing.Count());
    return 0;
  }
  if (!SaveBitmapFile(missing, GetTempMissingBlocksBitmapPath(system, volume.id))) {
    VerifyLog(kLogCritical, L"Unable to save temp missing blocks bitmap for volume \"%S\".\r\n", volume.id);
    return 2;
  }
  VerifyLogRaw(L"Temp missing blocks bitmap for volume \"%S\" was saved, number of missing blocks: %lld.\r\n", volume.id,
               missing.Count());
  return 0;
}

int LocalCacheVerifier::VerifyBlocks(VolumeVerificationState& volume, const CChunkBitmap& used, CChunkBitmap& missing,
                                     std::uint64_t processedBefore, std::uint64_t blocksOfAll) {
  std::shared_ptr<ILocalCache> cache = GetLocalCache();
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  const std::wstring hashPath = ControlFile(state_->system_uuid, volume.id, kKindHash);
  winsim::UniqueFd hashes;
  if (files.Open(WideToUtf8(hashPath), winsim::OpenOptions{}, &hashes) != 0) {
    VerifyLog(kLogCritical, L"Can't open hash file \"%S\".\r\n", WideToUtf8(hashPath));
    return 2;
  }
  VerifyLogRaw(
      L"Scanning LocalCache for volume %s, received used_blocks_bitmap non-zero blocks count: %lld, "
      L"missing_blocks_bitmap non-zero blocks count %lld.\r\n",
      volume.object, used.Count(), missing.Count());
  // Exists only while failures are simulated. The seed ends up within 1 to 2147483646, the states
  // this generator can have; 0 is replaced by 1.
  std::optional<std::minstd_rand> generator;
  if (debug_.failPercent) {
    std::random_device source;
    std::uint32_t seed = source() % 2147483647u;
    generator.emplace(seed == 0 ? 1 : seed);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  const std::uint64_t total = volume.blocks_total;
  const std::uint64_t start = volume.blocks_verified;
  bool first = true;
  std::uint64_t lastPercent = 0;
  winsim::SteadyClock::time_point lastProgress = winsim::SteadyClock::now();
  std::vector<std::uint8_t> digests(kChunkBlocks * kDigestBytes);
  // stop_ is tested between chunks, so a chunk is either counted whole or not at all. With 2500
  // blocks the chunks start at 0, 1024 and 2048, and the last one has 452 blocks.
  while (volume.blocks_verified < total && !stop_.load()) {
    const std::uint64_t position = volume.blocks_verified;
    const std::uint64_t count = std::min(kChunkBlocks, total - position);
    const std::uint64_t percent = position * 100 / total;
    const auto now = winsim::SteadyClock::now();
    // Logs at the first chunk, when the percentage rises and at least once a minute on slow
    // chunks, so large volumes do not fill the log.
    if (first || now - lastProgress >= std::chrono::seconds(60) || percent > lastPercent) {
      VerifyLog(kLogInfo, L"Verifying LocalCache for volume \"%s\", progress: %llu of %llu blocks (%llu%%).\r\n",
                volume.object, position, total, percent);
      first = false;
      lastProgress = now;
      lastPercent = percent;
    }
    if (debug_.pausePercent && blocksOfAll != 0) {
      const std::uint64_t processed = processedBefore + (position - start);
      if (processed * 100 / blocksOfAll >= *debug_.pausePercent) {
        // Emptied before the wait, so the run pauses once. The wait goes in steps of one second
        // and ends early on a stop.
        debug_.pausePercent.reset();
        VerifyLogRaw(L"Verification paused for %lu seconds. %llu / %llu blocks processed (%llu%%).\r\n",
                     debug_.pauseSeconds, processed, blocksOfAll, processed * 100 / blocksOfAll);
        for (std::uint32_t s = 0; s < debug_.pauseSeconds && !stop_.load(); ++s) WaitForStop(1000);
        if (stop_.load()) VerifyLogRaw(L"Debug pause was interrupted by starting next backup.\r\n");
      }
    }

    std::vector<std::uint64_t> usedBlocks;
    for (std::uint64_t block = position; block < position + count; ++block)
      if (used.Get(static_cast<std::int64_t>(block))) usedBlocks.push_back(block);
    if (usedBlocks.empty()) {
      VerifyLog(kLogInfo, L"No blocks found in used blocks bitmap, continue\r\n");
    } else {
      // The hash file has one digest of 32 bytes per block, in block order: the chunk at block
      // 2048 is read from offset 65536.
      if (!ReadDigests(files, hashes.get(), digests.data(), count * kDigestBytes, position * kDigestBytes)) {
        VerifyLog(kLogCritical, L"Hash file read failed, offset: %llu, num blocks: %d.\r\n", position * kDigestBytes,
                  static_cast<int>(count));
        return 2;
      }
      auto digestOf = [&](std::uint64_t block) { return digests.data() + (block - position) * kDigestBytes; };
      std::vector<BlockKey> keys;
      for (std::uint64_t block : usedBlocks) {
        // Without a digest there is nothing to look up. Such a block is left out of the used count
        // and so out of the success ratio, but the loop below still marks it as missing.
        if (IsZero(digestOf(block))) continue;
        BlockKey key;
        std::memcpy(key.data(), digestOf(block), kDigestBytes);
        keys.push_back(key);
      }
      KeySet found;
      if (keys.empty()) {
        VerifyLog(kLogInfo, L"Used blocks hashes is empty, continue\r\n");
      } else {
        std::optional<KeySet> result = cache->Read(keys);
        // Returns before the counters and blocks_verified move for this chunk.
        if (!result) {
          VerifyLog(kLogCritical, L"LocalCache blocks lookup failed.\r\n");
          return 1;
        }
        // Counted once the lookup answered: a retried chunk is not counted twice.
        volume.number_of_used_blocks += keys.size();
        found = std::move(*result);
      }
      // Goes through the blocks and not the found keys: two blocks with the same digest count
      // twice as used and, if held, twice as held, so the two counters can be compared.
      for (std::uint64_t block : usedBlocks) {
        const std::uint8_t* digest = digestOf(block);
        BlockKey key;
        std::memcpy(key.data(), digest, kDigestBytes);
        const bool held = !IsZero(digest) && found.count(key) != 0;
        // The random number is at least 0 and below 100 after scaling. A fail percentage of 0
        // therefore simulates no miss, 100 makes each held block a miss, and 30 about three in
        // ten.
        const bool simulatedMiss = held && generator && unit(*generator) * 100 < *debug_.failPercent;
        if (held && !simulatedMiss) {
          ++volume.number_of_used_blocks_in_local_cache;
        } else {
          missing.BitmapSet(static_cast<std::int64_t>(block));
        }
      }
    }
    // Capped at the total, because the last chunk may be shorter and the callers test for equality
    // to see whether the volume is complete.
    volume.blocks_verified = std::min(position + kChunkBlocks, total);
  }
  VerifyLog(kLogInfo, L"LocalCache verification for volume \"%s\" finished.\r\n", volume.object);
  // Also reached after a stop; VerifyVolume compares blocks_verified with the total to tell the
  // two apart.
  return 0;
}

}  // namespace LocalCache
