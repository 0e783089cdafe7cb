// The names of the settings that more than one unit reads or writes: keys of rezeze.cfg, and of the
// registration and local cache credential files beside it, each spelled here once so the writer and
// every reader name the same key. Constants only; safe from any thread.
#pragma once

namespace setting {

// Connection and registration with the appliance or the cloud (rezeze.cfg).
inline constexpr char kServer[] = "SERVER";
inline constexpr char kPort[] = "PORT";
inline constexpr char kGuid[] = "GUID";
inline constexpr char kRegId[] = "REGID";
inline constexpr char kSocketTimeout[] = "SOCKET_TIMEOUT";
inline constexpr char kAllowedRetries[] = "ALLOWED_RETRIES";

// The registration secret (permid.cfg).
inline constexpr char kPermId[] = "PERMID";

// Volume selection.
inline constexpr char kBackupVolumes[] = "BACKUP_VOLUMES";
inline constexpr char kIgnoreMount[] = "IGNORE_MOUNT";
inline constexpr char kEnableCsv[] = "ENABLE_CSV";

// Boot records and their dumps.
inline constexpr char kBootSector[] = "BOOT_SECTOR";
inline constexpr char kUefiTransferDumps[] = "UEFI_TRANSFER_DUMPS";
inline constexpr char kSendDumpsNext[] = "SEND_DUMPS_NEXT";
inline constexpr char kLastGptCrc[] = "LAST_GPT_CRC";

// Backup jobs: a one-shot full backup, asked for by hand or by the management service.
inline constexpr char kForceFullBackup[] = "FORCE_FULL_BKP";

// Snapshots.
inline constexpr char kUseZirovad[] = "USE_ZIROVAD";
inline constexpr char kWritersExclude[] = "WRITERS_EXCLUDE";

// Transfer.
inline constexpr char kNumConnections[] = "NUM_CONNECTIONS";
inline constexpr char kNumWorkers[] = "NUM_WORKERS";
inline constexpr char kUseCompression[] = "USE_COMPRESSION";
inline constexpr char kCompressionAlgorithm[] = "COMPRESSION_ALGORITHM";
inline constexpr char kCompressionLevel[] = "COMPRESSION_LEVEL";
inline constexpr char kNetworkMbps[] = "NETWORK_MBPS";

// The local cache: its place, trimming and verification.
inline constexpr char kLocalCachePath[] = "LOCAL_CACHE_PATH";
inline constexpr char kLocalCacheTrimmingEnabled[] = "LOCAL_CACHE_TRIMMING_ENABLED";
inline constexpr char kLocalCacheLimitGb[] = "LOCAL_CACHE_LIMIT_GB";
inline constexpr char kLocalCacheMinFreeSpacePercentage[] = "LOCAL_CACHE_MIN_FREE_SPACE_PERCENTAGE";
inline constexpr char kLocalCacheVerifyEnabled[] = "LOCAL_CACHE_VERIFY_ENABLED";
inline constexpr char kLocalCacheVerifyFrequencyHours[] = "LOCAL_CACHE_VERIFY_FREQUENCY_HOURS";
inline constexpr char kLocalCacheVerifyAllowDuringBusinessHours[] = "LOCAL_CACHE_VERIFY_ALLOW_DURING_BUSINESS_HOURS";
inline constexpr char kLocalCacheVerifyAllowSelfHealing[] = "LOCAL_CACHE_VERIFY_ALLOW_SELF_HEALING";

// The local cache's test hooks: a forced failure or pause of trimming or verification.
inline constexpr char kLocalCacheDebugFail[] = "LOCAL_CACHE_DEBUG_FAIL";
inline constexpr char kLocalCacheDebugPause[] = "LOCAL_CACHE_DEBUG_PAUSE";
inline constexpr char kLocalCacheDebugPauseTimeS[] = "LOCAL_CACHE_DEBUG_PAUSE_TIME_S";

// The local cache's credentials (lc_config.cfg; permid.cfg in an older layout).
inline constexpr char kLocalCacheUserName[] = "LOCAL_CACHE_USER_NAME";
inline constexpr char kLocalCachePassword[] = "LOCAL_CACHE_PASSWORD";

// Logging and the tray application.
inline constexpr char kLegacyLogging[] = "LEGACY_LOGGING";
inline constexpr char kEnableSystray[] = "ENABLE_SYSTRAY";

}  // namespace setting
