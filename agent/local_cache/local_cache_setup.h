// Setting up the local cache before a transfer: from rezeze.cfg, the credential file and the device
// passphrase the appliance keeps, CreateLocalCache opens the store through the library, or gives a
// cache that stores nothing, or nothing when the failure must fail the backup. Runs on the backup
// cycle's thread; the library's log and canceler callbacks may run on the library's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/local_cache/local_cache.h"
#include "agent/local_cache/local_cache_metadata.h"
#include "common/config/config_file.h"
#include "common/local_cache_config/local_cache_connection.h"
#include "protocol/connection/backup_manager_client_ex.h"
#include "protocol/connection/safe_client.h"

class Registrator;

// The store's tuning, read from rezeze.cfg and clamped to what the library is given.
struct LocalCacheTuning {
  std::string compression;  // LOCAL_CACHE_COMPRESSION_ALGORITHM, passed as it is
  std::string logLevel;     // LOCAL_CACHE_LOG_LEVEL, reported only
  std::uint32_t retryNumber = 5;
  std::uint32_t retryWaitSeconds = 10;
  std::uint32_t batchSize = 128;
  std::uint64_t freshnessSeconds = 86400;
};

// What OpenLocalCache opens the store with. The passphrase and the password are wiped when it goes.
struct LocalCacheStoreSettings {
  LocalCacheStoreSettings() = default;
  ~LocalCacheStoreSettings();
  LocalCacheStoreSettings(const LocalCacheStoreSettings&) = delete;
  LocalCacheStoreSettings& operator=(const LocalCacheStoreSettings&) = delete;

  std::string path;
  CConfigFile* config = nullptr;  // rezeze.cfg; outlives the cache
  std::optional<std::string> userName;
  std::optional<std::string> password;
  std::string passphrase;
  std::string compression;
  std::string writerId;
  std::uint32_t batchSize = 128;
  std::uint64_t freshnessSeconds = 86400;
  std::uint32_t retryNumber = 5;
  std::uint32_t retryWaitSeconds = 10;
};

std::unique_ptr<LocalCache::ILocalCache> CreateLocalCache(CConfigFile& config, Registrator& registrator,
                                                          const LocalCacheMetadata& metadata,
                                                          const CSafeClient<BackupManagerClientEx>& client);

// The wrapper with LOCAL_CACHE_MAX_FAILURES (default 10) and the configured mode's outcome.
std::unique_ptr<LocalCache::LocalCacheErrorsHandlingWrapper> WrapLocalCacheWithErrorHandling(
    std::shared_ptr<LocalCache::ILocalCache> cache, CConfigFile& config);

// Reads the tuning keys in their order, logging each clamp and the retry settings.
LocalCacheTuning ReadLocalCacheTuning(const CConfigFile& config);

// The open store, or null after its failure was logged (and, for a key that does not match the
// store, after its event).
std::unique_ptr<LocalCache::LocalCacheRerid> OpenLocalCache(const LocalCacheStoreSettings& settings);

// A key ring holding the passphrase's slot; null after a logged failure. Freed with rerid_keyring_free.
rerid_keyring* CreateLocalCacheKeyring(const std::string& passphrase);

// Connects the cache path (a no-op for a local one); the library's error text, with line breaks
// turned into blanks, when that fails. The password is never logged.
std::optional<std::string> ConnectLocalCacheNetworkPath(const std::string& path,
                                                        const std::optional<std::string>& userName,
                                                        const std::optional<std::string>& password);

// A drive path ("D:\...") or a path that starts with two backslashes.
bool IsValidLocalCachePath(const std::string& path);
// Windows 7 SP1 / Server 2008 R2 SP1 or later (version code above 6).
bool IsSupportedOsForLocalCache();

// The library's log lines, as "[Rerid] <text>" at the level they map to.
void ReridLogCallback(std::uint32_t level, const char* text);
// The canceler: true while the cancel flag at `context` is non-zero.
bool IsCancelRequested(void* context);
