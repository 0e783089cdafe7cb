// LocalCache::LocalCacheVerifier: checks between backups that the blocks written to the local cache
// are still there. Start decides whether a run is due (or resumes one), builds each NTFS volume's
// used-blocks bitmap and starts the store's verification; a worker thread then looks up each used
// block's digest in the store 1024 blocks at a time and collects the blocks not found in a
// missing-blocks bitmap per volume, which the next backup writes again. The run survives a backup:
// Stop pauses it with its position saved, the next Start resumes it.
//
// One object, owned by the service's worker loop and handed to every cycle. Start, Stop,
// GetLocalCache and ResetState are for the cycle's thread; the worker shares only the stop flag and
// the cache (whose library calls the cache serialises).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/verification_files.h"
#include "agent/volume_model/volume_records.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "common/config/config_file.h"

namespace LocalCache {

// The debug settings of a run (LOCAL_CACHE_DEBUG_*).
struct LocalCacheDebugSettings {
  std::optional<float> failPercent;           // "verify" in LOCAL_CACHE_DEBUG_FAIL: simulated misses
  std::optional<std::uint32_t> pausePercent;  // pause once at that overall percentage
  std::uint32_t pauseSeconds = 120;
  void Reset() { *this = LocalCacheDebugSettings(); }
};

// A volume's snapshot device path ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN"); empty when
// it has none.
// LOCAL_CACHE_VERIFY_FREQUENCY_HOURS (default 24, kept within 1 to 720) and
// LOCAL_CACHE_VERIFY_BUSINESS_HOURS_MIN_DELAY (default 27 hours), read as signed numbers (0 for text
// without one).
std::int32_t ReadVerifyFrequencyHours(const CConfigFile& config);
std::int32_t ReadVerifyBusinessHoursMinDelay(const CConfigFile& config);

using SnapshotDeviceFunction = std::function<std::wstring(const VolumeEx&)>;

class LocalCacheVerifier {
 public:
  LocalCacheVerifier() = default;
  // Stops and joins a running worker; never fails, never logs.
  ~LocalCacheVerifier();
  LocalCacheVerifier(const LocalCacheVerifier&) = delete;
  LocalCacheVerifier& operator=(const LocalCacheVerifier&) = delete;

  // After a backup: resumes the saved run or, when one is due, starts a new one, and starts the
  // worker. True when a worker was started. `backupHoursType` is the policy's "businesshours",
  // "nonbusinesshours" or empty (the default schedule).
  bool Start(CConfigFile& config, const std::string& systemId, const std::string& backupHoursType,
             std::shared_ptr<ILocalCache> cache, const std::vector<VolumeEx>& volumes,
             const SnapshotDeviceFunction& snapshotDevice);
  // The schedule check of a new run, with its lines.
  bool IsDue(CConfigFile& config, const std::string& backupHoursType, ILocalCache* cache);
  // Before a transfer: sets the stop flag and joins a running worker (the run pauses at its next
  // check of the flag: between chunks, during waits and pauses).
  void Stop();
  // The cache the verifier holds; empty when it holds none.
  std::shared_ptr<ILocalCache> GetLocalCache() const;
  // Test seam: the cache the verifier holds, as a Start that began a run leaves it.
  void SetLocalCacheForTesting(std::shared_ptr<ILocalCache> cache);
  // Deletes the state file and forgets the state.
  void ResetState();

  bool running() const { return running_.load(); }
  const OptionalVerificationState& state() const { return state_; }

  // Whether the backup-hours type says business hours now (an empty type: Monday to Friday, 8:00 to
  // 17:59 local time).
  static bool IsBusinessHours(const std::string& backupHoursType);

 private:
  enum class RunEnd { finished, interrupted };

  void ThreadMain(std::optional<std::uint64_t> compactionMaxAgeSeconds);
  RunEnd Run(std::optional<std::uint64_t> compactionMaxAgeSeconds);
  void WriteStatistics(std::optional<std::uint64_t> compactionMaxAgeSeconds);
  // 0 done or paused, 1 retry, 2 failure.
  int VerifyVolume(VolumeVerificationState& volume, std::uint64_t processedBefore, std::uint64_t blocksOfAll);
  int VerifyBlocks(VolumeVerificationState& volume, const CChunkBitmap& used, CChunkBitmap& missing,
                   std::uint64_t processedBefore, std::uint64_t blocksOfAll);
  std::unique_ptr<CChunkBitmap> BuildUsedBlocksBitmap(const VolumeEx& volume,
                                                      const SnapshotDeviceFunction& snapshotDevice);
  // Waits up to `ms` of clock time; true when the stop flag is set (at once or during the wait).
  bool WaitForStop(std::uint32_t ms);
  void JoinWorker();

  OptionalVerificationState state_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex cacheMutex_;
  std::shared_ptr<ILocalCache> cache_;
  std::string path_;
  LocalCacheDebugSettings debug_;
  bool pauseDropped_ = false;  // the last run was stopped: its resumption does not pause again
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
};

}  // namespace LocalCache
