/*
 * Builds the agent's cache from the configuration. CreateLocalCache runs a fixed sequence: path
 * check, passphrase, stored credentials, share connection, tuning, metadata, open. The credentials
 * need the passphrase, and the metadata needs the share connected, so these steps cannot be
 * swapped. A step that cannot be done without ends in `fail`, which by mode gives null, so that
 * the backup fails, or a LocalCacheNull, so that it goes on uncached.
 * WrapLocalCacheWithErrorHandling then covers failures that come later, while writing.
 */
#include "agent/local_cache/local_cache_setup.h"

#include <openssl/crypto.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <limits>

#include "agent/constants/agent_constants.h"
#include "agent/local_cache/local_cache_errors.h"
#include "agent/platform/platform_info.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "common/logging/log_manager.h"
#include "protocol/connection/registrator.h"

using LocalCache::ILocalCache;
using LocalCache::LocalCacheNull;

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

constexpr std::uint32_t kMinRetryNumber = 2, kMaxRetryNumber = 100;
constexpr std::uint32_t kMinRetryWait = 1, kMaxRetryWait = 100;
constexpr std::int64_t kMinBatchSize = 16, kMaxBatchSize = LocalCache::LocalCacheRerid::kMaxBatchSize;
constexpr std::int64_t kSecondsPerHour = 3600;
// In seconds: 1 hour to 96 hours.
constexpr std::int64_t kMinFreshnessSeconds = 3600, kMaxFreshnessSeconds = 345600;

// hours x 3600 without overflow: a product beyond the type saturates (and is clamped after).
std::int64_t HoursToSeconds(std::int64_t hours) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Compares by division because signed overflow is undefined, so the product must not be formed
  // first. The largest value multiplied is 2562047788015215 hours.
  if (hours > kMax / kSecondsPerHour) return kMax;
  if (hours < kMin / kSecondsPerHour) return kMin;
  return hours * kSecondsPerHour;
}

}  // namespace

// Tests the form only, not whether the path exists. "D:\lc" and "\\server\share\lc" pass; "D:lc",
// "D:/lc" and "/mnt/lc" do not.
bool IsValidLocalCachePath(const std::string& path) {
  static const boost::regex pattern("^([a-zA-Z]:\\\\|(\\\\){2}).*$", boost::regex::perl);
  return boost::regex_match(path, pattern);
}

bool IsSupportedOsForLocalCache() { return IsSupportedOsForLocalCache(CPlatformInfo::GetInstance().GetOsVersionCode()); }

// A number out of range is moved to the nearest limit and never refused, so a bad setting cannot
// stop the set-up. A warning is logged only when clamping changed the value.
LocalCacheTuning ReadLocalCacheTuning(const CConfigFile& config) {
  LocalCacheTuning tuning;
  tuning.compression = config.GetNonEmptyValueOr("LOCAL_CACHE_COMPRESSION_ALGORITHM", "snappy");
  tuning.logLevel = config.GetNonEmptyValueOr("LOCAL_CACHE_LOG_LEVEL", "info");

  const std::uint32_t retries = config.GetUnsignedOr("LOCAL_CACHE_RETRY_NUMBER", 5);
  // 0 becomes 2 and 500 becomes 100.
  tuning.retryNumber = std::clamp(retries, kMinRetryNumber, kMaxRetryNumber);
  if (tuning.retryNumber != retries)
    Log().LogWarning(kLogToFile, L"Clamping local cache retry number to %d\r\n", tuning.retryNumber);
  Log().LogRaw(kLogToFile, L"Local cache retry number was set to %d\r\n", tuning.retryNumber);

  const std::uint32_t wait = config.GetUnsignedOr("LOCAL_CACHE_RETRY_WAIT_SECONDS", 10);
  tuning.retryWaitSeconds = std::clamp(wait, kMinRetryWait, kMaxRetryWait);
  if (tuning.retryWaitSeconds != wait)
    Log().LogWarning(kLogToFile, L"Clamping local cache retry wait time between retries to %d seconds\r\n",
                     tuning.retryWaitSeconds);
  Log().LogRaw(kLogToFile, L"Local cache wait time between retries was set to %d seconds\r\n", tuning.retryWaitSeconds);

  // Read as a signed 64-bit number so that odd values are clamped before the narrowing cast: -5
  // gives 16 and 5000000000 gives 1024, neither wrapping around.
  const std::int64_t batch = config.GetInt64Or("LOCAL_CACHE_BATCH_SIZE", 128);
  const std::int64_t batchClamped = std::clamp(batch, kMinBatchSize, kMaxBatchSize);
  tuning.batchSize = static_cast<std::uint32_t>(batchClamped);
  if (batchClamped != batch) Log().LogWarning(kLogToFile, L"Clamping local cache batch size to %d\r\n", tuning.batchSize);

  // The default of 24 hours gives 86400. A setting of 200 gives 720000, clamped to 345600, and 0
  // is raised to 3600.
  const std::int64_t freshness = HoursToSeconds(config.GetInt64Or("LOCAL_CACHE_CHUNK_FRESHNESS_DURATION_HOURS", 24));
  const std::int64_t freshnessClamped = std::clamp(freshness, kMinFreshnessSeconds, kMaxFreshnessSeconds);
  tuning.freshnessSeconds = static_cast<std::uint64_t>(freshnessClamped);
  if (freshnessClamped != freshness)
    Log().LogWarning(kLogToFile, L"Clamping local cache chunk freshness duration to %s seconds\r\n",
                     std::to_wstring(freshnessClamped));
  return tuning;
}

// Null comes back only in the "fail_backup" mode; otherwise the caller gets a usable cache,
// possibly a LocalCacheNull.
std::unique_ptr<ILocalCache> CreateLocalCache(CConfigFile& config, Registrator& registrator,
                                              const LocalCacheMetadata& metadata,
                                              const CSafeClient<BackupManagerClientEx>& client) {
  const std::string path = config.GetValue(setting::kLocalCachePath);
  // Counts as "no cache wanted" and not as a failure: it is decided before the mode is read, so
  // even "fail_backup" gets a LocalCacheNull here.
  if (path.empty() || !IsSupportedOsForLocalCache()) {
    Log().LogWarning(kLogToFile, L"Disabling local cache, because either wrong OS or no path specified.\r\n");
    return std::make_unique<LocalCacheNull>();
  }
  // Read once, so the event ids and the outcome chosen by `fail` agree throughout this call.
  const std::string mode = LocalCacheMode(config);
  // Messages passed here carry no line end; LogByLocalCacheModeAndFail adds it.
  auto fail = [&mode](const std::wstring& message) -> std::unique_ptr<ILocalCache> {
    if (LogByLocalCacheModeAndFail(mode, message)) return nullptr;
    return std::make_unique<LocalCacheNull>();
  };

  if (!IsValidLocalCachePath(path)) {
    Log().LogEvent(LocalCacheEventId(mode, 11), L"Failed to open Local Cache, specified path to database not found.\r\n",
                   L"The Local Cache path specified cannot be found. Local storage device may be detached or Network "
                   L"storage location may be invalid or unavailable.\r\n");
    return fail(L"Local Cache: Failed to open Local Cache, specified path to database not found.");
  }

  LocalCacheStoreSettings settings;  // wipes the secrets it holds when it goes
  // No passphrase and an empty one are treated alike, by the check below.
  settings.passphrase = std::move(RequestDeviceEncryptionPassphrase(client)).value_or(std::string());
  if (settings.passphrase.empty()) {
    Log().LogEvent(LocalCacheEventId(mode, 9), L"Failed retrieving encryption key for Local Cache.\r\n",
                   L"Failed to open Local Cache. Cannot unlock the database because the encryption key for this "
                   L"client cannot be retrieved from the cloud server.\r\n");
    return fail(L"Local Cache: Opening Local Cache failed. Cannot retrieve encryption key.");
  }

  CLocalCacheSecureConfig secure;
  // Must succeed before the user name and password are read; the password also takes the
  // passphrase to read.
  if (!secure.MigrateCredentials(registrator, settings.passphrase))
    return fail(L"Failed to open local cache: cannot save to secure config file");
  settings.userName = secure.GetUserName();
  settings.password = secure.GetPassword(settings.passphrase);

  // A value here is the refusal text, which goes into the event escaped. The connection has to
  // come before the metadata step, whose path lookup reaches a share only while it is connected.
  if (const std::optional<std::string> refused =
          ConnectLocalCacheNetworkPath(path, settings.userName, settings.password)) {
    Log().LogEvent(LocalCacheEventId(mode, 12),
                   L"Failed to open Local Cache. Credentials provided for network path to database are invalid.\r\n",
                   L"Authentication to network path using Username and/or Password has failed.\n%S",
                   voduzo::EscapeOutsideText(*refused));
    return fail(L"Local Cache: Failed to open Local Cache. Credentials provided for network path to database are "
                L"invalid.");
  }

  const LocalCacheTuning tuning = ReadLocalCacheTuning(config);

  Log().LogVerbose(kLogToFile, L"Saving local cache metadata.\r\n");
  // Failure here is only a warning, as the open below does not use this file.
  if (WriteLocalCacheMetadata(path, metadata)) {
    Log().LogVerbose(kLogToFile, L"Local cache metadata saved successfully.\r\n");
  } else {
    Log().LogWarning(kLogToFile, L"Cannot save metadata.\r\n");
  }

  const ReridApi& api = Rerid();
  // Non-zero from the registration counts as success. The function is optional: without it the
  // set-up goes on and only a warning is logged.
  if (api.register_logging_callback != nullptr && api.register_logging_callback(100, ReridLogCallback) != 0) {
    Log().LogVerbose(kLogToFile, L"Local cache log level set to %S\r\n", voduzo::EscapeOutsideText(tuning.logLevel));
  } else {
    Log().LogWarning(kLogToFile, L"Cannot set local cache log level\r\n");
  }

  settings.path = path;
  // OpenLocalCache dereferences this pointer, so it must be set before the call.
  settings.config = &config;
  settings.compression = tuning.compression;
  // The same id names the metadata file, which ties that record to this writer in the store.
  settings.writerId = metadata.ps_id;
  settings.batchSize = tuning.batchSize;
  settings.freshnessSeconds = tuning.freshnessSeconds;
  settings.retryNumber = tuning.retryNumber;
  settings.retryWaitSeconds = tuning.retryWaitSeconds;
  if (std::unique_ptr<LocalCache::LocalCacheRerid> cache = OpenLocalCache(settings)) return cache;
  // A second, general line by mode, after whatever OpenLocalCache has logged about the cause.
  return fail(L"Failed to open local cache");
}

// The body runs before the members are destroyed, so the buffers still exist. OPENSSL_cleanse is
// used because a plain memset on memory about to be freed may be optimised away.
LocalCacheStoreSettings::~LocalCacheStoreSettings() {
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (password) OPENSSL_cleanse(password->data(), password->size());
}

// `cache` must not be null, because the wrapper calls it unchecked; a null from CreateLocalCache
// has to be handled first. With the default limit of 10, once ten failures are counted Write and
// Flush answer false under "fail_backup" and true in any other mode, unknown ones included.
std::unique_ptr<LocalCache::LocalCacheErrorsHandlingWrapper> WrapLocalCacheWithErrorHandling(
    std::shared_ptr<ILocalCache> cache, CConfigFile& config) {
  const std::string mode = LocalCacheMode(config);
  const std::uint32_t maxFailures = config.GetUnsignedOr("LOCAL_CACHE_MAX_FAILURES", 10);
  Log().LogRaw(kLogToFile, L"Local cache maximum failures was set to %d\r\n", maxFailures);
  return std::make_unique<LocalCache::LocalCacheErrorsHandlingWrapper>(std::move(cache), maxFailures,
                                                                       mode != ErrorPolicyNames.failBackup);
}
