// Trimming the local cache after a backup: within an explicit size limit and a floor of free space
// on the volume that holds it, only while a recent successful verification vouches for the store,
// at most once per frequency period, and only data older than a minimum age. Functions only, for the
// backup cycle's thread; the cache serialises its own library calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/verification_files.h"
#include "common/config/config_file.h"

namespace LocalCache {

// Capacity and available bytes of the volume holding `path` (a Windows path); none after the
// CRITICAL line in the verification log.
struct CacheSpace {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
};
std::optional<CacheSpace> GetCacheStorageSpace(const std::string& path);

// LOCAL_CACHE_TRIM_FREQUENCY_HOURS (default 24) and LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE (default 15),
// each read as a signed number (0 for text without one) and kept within 1 to 720 and 5 to 95.
std::int32_t ReadTrimFrequencyHours(const CConfigFile& config);
std::int32_t ReadMinFreeSpacePercentage(const CConfigFile& config);

// LOCAL_CACHE_DEBUG_PAUSE_TIME_S (default 120) as an unsigned number (0 for text without one): how long
// each debug pause lasts (LOCAL_CACHE_DEBUG_PAUSE before a verification or a trimming run,
// LOCAL_CACHE_DEBUG_PAUSE_PERCENT within a verification).
std::uint32_t ReadDebugPauseSeconds(const CConfigFile& config);
// Sleeps `seconds` on the process clock (winsim::Sleep), kept short of an endless wait.
void SleepDebugPause(std::uint32_t seconds);

// The size to trim to, from LOCAL_CACHE_LIMIT_GB and LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE; none
// when the space of LOCAL_CACHE_PATH cannot be read or does not add up.
std::optional<std::uint64_t> ComputeTrimTargetSize(CConfigFile& config, std::uint64_t cacheSize);

// False when trimming was attempted and failed (the last trimming time then stays); true otherwise,
// also when it was skipped.
bool TrimLocalCache(CConfigFile& config, ILocalCache* cache, const OptionalVerificationStats& stats);

}  // namespace LocalCache
