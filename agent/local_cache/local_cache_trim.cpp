/*
 * Decides whether the cache may be trimmed now, works out the size to trim to and leaves the
 * deletion to the cache. TrimLocalCache first checks settings, verification statistics and elapsed
 * times, and asks the cache for its size once these pass. ComputeTrimTargetSize then turns the
 * configured limit and the free-space floor into one number of bytes. The time of the last
 * trimming is kept in the config and written after a successful run, so a failed one is not held
 * back by the frequency period.
 */
#include "agent/local_cache/local_cache_trim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/clock/clock.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/volume_queries.h"

namespace LocalCache {
namespace {

constexpr std::uint64_t kDefaultMinimumAgeHours = 168;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(winsim::CalendarNow().time_since_epoch()).count();
}

// A huge configured age becomes the longest age; a wrapped product could turn it into a short one.
std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// LOCAL_CACHE_LIMIT_GB in bytes: 0, negative and NaN mean the default of 1e9 GiB; a value past the
// range of 64 bits saturates.
std::uint64_t ExplicitLimitBytes(double gib) {
  // Every comparison with NaN is false, so the negated test takes NaN into this branch too.
  if (!(gib > 0)) gib = 1e9;
  const double bytes = gib * static_cast<double>(kGiB);
  // The constant is 2 to the power of 64. Converting a double that large to a 64-bit integer is
  // undefined, so it is caught before the cast.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::optional<CacheSpace> GetCacheStorageSpace(const std::string& path) {
  std::uint64_t available = 0, capacity = 0, totalFree = 0;
  const winsim::WinError error = winsim::GetDiskFreeSpaceExW(Utf8ToWide(path), &available, &capacity, &totalFree);
  if (error != winsim::kErrorSuccess) {
    VerifyLog(kLogCritical, L"Cannot get space info for %S Error: %S\r\n", path,
              WideToUtf8(winsim::SystemMessageText(error)));
    return std::nullopt;
  }
  return CacheSpace{capacity, available};
}

std::int32_t ReadTrimFrequencyHours(const CConfigFile& config) {
  return std::clamp<std::int32_t>(config.GetIntOr("LOCAL_CACHE_TRIM_FREQUENCY_HOURS", 24), 1, 720);
}

std::int32_t ReadMinFreeSpacePercentage(const CConfigFile& config) {
  return std::clamp<std::int32_t>(config.GetIntOr(setting::kLocalCacheMinFreeSpacePercentage, 15), 5, 95);
}

std::uint32_t ReadDebugPauseSeconds(const CConfigFile& config) {
  return config.GetUnsignedOr(setting::kLocalCacheDebugPauseTimeS, 120);
}

void SleepDebugPause(std::uint32_t seconds) {
  const std::uint64_t milliseconds = std::uint64_t{seconds} * 1000;
  winsim::Sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(milliseconds, winsim::kInfinite - 1)));
}

// The free-space limit is the part of the volume that may be in use, less what other data takes.
// With a capacity of 1000 GiB, 100 available, a cache of 300 and 15 percent to keep free, other
// data takes 600, the limit is 850 - 600 = 250, and unless the explicit limit is smaller the
// target is 95 percent of that, 237.5 GiB.
std::optional<std::uint64_t> ComputeTrimTargetSize(CConfigFile& config, std::uint64_t cacheSize) {
  CLogManager& log = CLogManager::GetInstance();
  const std::uint64_t explicitLimit = ExplicitLimitBytes(config.GetDoubleOr(setting::kLocalCacheLimitGb, 0));
  const std::int64_t percentage = ReadMinFreeSpacePercentage(config);
  const std::optional<CacheSpace> space = GetCacheStorageSpace(config.GetValue(setting::kLocalCachePath));
  if (!space) return std::nullopt;
  // Signed 128-bit arithmetic lets the result go below zero, which happens when the cache reports
  // more bytes than the volume has in use; unsigned 64-bit values would wrap.
  const __int128 nonCache = static_cast<__int128>(space->capacity) - space->available - cacheSize;
  if (nonCache < 0) {
    log.LogError(kLogToFile, L"Invalid space info: capacity= %llu, available= %llu, LocalCache size= %llu\r\n",
                 space->capacity, space->available, cacheSize);
    return std::nullopt;
  }
  const __int128 floorLimit = static_cast<__int128>(space->capacity) * (100 - percentage) / 100 - nonCache;
  // Other data alone may exceed the allowed use; the limit is then 0.
  const std::uint64_t freeSpaceLimit = floorLimit > 0 ? static_cast<std::uint64_t>(floorLimit) : 0;
  const std::uint64_t target =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(std::min(explicitLimit, freeSpaceLimit)) * 95 / 100);
  log.LogRaw(kLogToFile, L"LocalCache current size = %llu, non-LocalCache data size = %lld, device capacity= %llu.\r\n",
             cacheSize, static_cast<std::int64_t>(nonCache), space->capacity);
  log.LogRaw(kLogToFile, L"Target LocalCase size = %llu, explict limit= %llu, free space-based limit = %llu.\r\n",
             target, explicitLimit, freeSpaceLimit);
  return target;
}

bool TrimLocalCache(CConfigFile& config, ILocalCache* cache, const OptionalVerificationStats& stats) {
  CLogManager& log = CLogManager::GetInstance();
  if (config.GetValue(setting::kLocalCachePath).empty()) {
    log.LogRaw(kLogToFile, L"LocalCache is disabled, skip trimming.\r\n");
    return true;
  }
  if (cache == nullptr || !cache->IsEnabled()) {
    log.LogWarning(kLogToFile, L"Unable to open Local Cache, trimming skipped.\r\n");
    log.LogEvent(316, L"Unable to open Local Cache, trimming skipped.\r\n", L"%s",
                 std::wstring(L"Unable to open Local Cache, trimming skipped.\r\n"));
    return true;
  }
  if (!config.GetBoolText(setting::kLocalCacheVerifyEnabled, true)) {
    log.LogRaw(kLogToFile, L"Skip LocalCache trimming because verification is disabled.\r\n");
    return true;
  }
  if (!config.GetBoolText(setting::kLocalCacheTrimmingEnabled, true)) {
    log.LogRaw(kLogToFile, L"LocalCache trimming is disabled.\r\n");
    return true;
  }
  if (!stats) {
    log.LogRaw(kLogToFile, L"Empty LocalCache verification stats, skip trimming.\r\n");
    return true;
  }

  const std::int64_t now = NowSeconds();
  // 64 bits, so a time past 2038 still reads.
  const std::int64_t sinceTrim = now - config.GetInt64Or("LOCAL_CACHE_LAST_TRIMMING_TIME", 0);
  const std::int64_t sinceVerification = now - stats->lastSuccessfulVerificationTime;

  std::uint64_t minimumAgeHours = config.GetUInt64Or("LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS", 0);
  // A key that is not set reads as 0 and lands here too. The default is written back to the
  // config, so later runs read a valid value.
  if (minimumAgeHours < 12 || minimumAgeHours > 8760) {
    log.LogWarning(kLogToFile,
                   L"WARNING: Invalid value %llu given for LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS, defaulting to %llu "
                   L"hours (%llu Days)\r\n",
                   minimumAgeHours, kDefaultMinimumAgeHours, kDefaultMinimumAgeHours / 24);
    config.SetValue("LOCAL_CACHE_TRIMMING_MINIMUM_AGE_HOURS", std::to_string(kDefaultMinimumAgeHours));
    config.Sync();
    minimumAgeHours = kDefaultMinimumAgeHours;
  }
  std::optional<std::uint64_t> maximumAgeSeconds;
  const std::uint64_t maximumAgeHours = SaturatingMultiply(config.GetUInt64Or("LOCAL_CACHE_TRIMMING_MAXIMUM_AGE_DAYS", 0), 24);
  // A maximum that does not exceed the minimum is dropped. With a minimum of 168 hours, 7 days
  // give 168 and are refused, while 8 days give 192 hours, or 691200 seconds. 0 means no maximum
  // and logs nothing.
  if (maximumAgeHours != 0 && maximumAgeHours > minimumAgeHours) {
    maximumAgeSeconds = SaturatingMultiply(maximumAgeHours, 3600);
  } else if (maximumAgeHours != 0) {
    log.LogWarning(kLogToFile, L"Invalid LOCAL_CACHE_TRIMMING_MAXIMUM_AGE_DAYS setting. Expected value greater than %llu.\r\n",
                   minimumAgeHours / 24);
  }

  const std::int64_t frequencyHours = ReadTrimFrequencyHours(config);
  // With no stored time the difference counts from the clock's epoch, so a first run passes. After
  // the clock was set back it can be negative, and the run is skipped.
  if (sinceTrim < frequencyHours * 3600) {
    log.LogRaw(kLogToFile,
               L"Skip LocalCache trimming because last trimming has been less than %llu hours ago (%llu hours).\r\n",
               frequencyHours, sinceTrim / 3600);
    return true;
  }
  // Failed verifications do not move this time forward. The window is the same minimum age that
  // RescanAndTrim gets below.
  if (sinceVerification > static_cast<std::int64_t>(minimumAgeHours * 3600)) {
    log.LogRaw(kLogToFile,
               L"Skip LocalCache trimming because last verification has been more than %llu hours ago (%llu hours).\r\n",
               minimumAgeHours, sinceVerification / 3600);
    return true;
  }

  const std::optional<std::uint64_t> size = cache->GetSize();
  if (!size) {
    log.LogError(kLogToFile, L"Can't determine LocalCache size.\r\n");
    return false;
  }
  const std::optional<std::uint64_t> target = ComputeTrimTargetSize(config, *size);
  if (!target) return false;
  // A cache within its target still goes on when a maximum age is set, because age can then call
  // for trimming whatever the size.
  if (*size <= *target) {
    if (!maximumAgeSeconds) {
      log.LogRaw(kLogToFile, L"Skip LocalCache trimming - current size is not greater than target size.\r\n");
      return true;
    }
    log.LogRaw(kLogToFile,
               L"LocalCache target size is not reached but maximum age setting is set. Ignore current LocalCache size "
               L"criteria.\r\n");
  }
  log.LogRaw(kLogToFile, L"Performing LocalCache trimming. Target size is %llu bytes, minimum data age is %llu hours\r\n",
             *target, minimumAgeHours);

  if (config.GetValue(setting::kLocalCacheDebugPause) == "trim") {
    const std::uint32_t pause = ReadDebugPauseSeconds(config);
    log.LogRaw(kLogToFile, L"DEBUG: Pausing Local Cache trimming operation, timeout = %d seconds.\r\n", pause);
    SleepDebugPause(pause);
  }
  if (config.GetValue(setting::kLocalCacheDebugFail) == "trim") {
    log.LogRaw(kLogToFile, L"DEBUG: Local Cache trimming failed - LOCAL_CACHE_DEBUG_FAIL = trim.\r\n");
    return false;
  }

  const std::optional<std::uint64_t> reached = cache->RescanAndTrim(*target, minimumAgeHours * 3600, maximumAgeSeconds);
  if (!reached) {
    log.LogError(kLogToFile, L"LocalCache trimming failed.\r\n");
    return false;
  }
  // Stores the time taken before the work began, so the next frequency period does not start at
  // the end of a long trimming.
  config.SetValue("LOCAL_CACHE_LAST_TRIMMING_TIME", std::to_string(now));
  if (!config.Sync()) log.LogWarning(kLogToFile, L"Failed to save LocalCache verification state config.\r\n");
  log.LogRaw(kLogToFile, L"LocalCache trimming finished successfully. Reached size = %llu.\r\n", *reached);
  return true;
}

}  // namespace LocalCache
