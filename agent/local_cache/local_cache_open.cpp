// The library side of the set-up: the key ring, the builder calls in their order, the network path's
// connection and the callbacks the library calls back through.
#include <algorithm>
#include <vector>

#include "agent/local_cache/local_cache_errors.h"
#include "agent/local_cache/local_cache_setup.h"
#include "common/local_cache_config/secret_text.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }


// The first function the open needs that the table lacks, or null. The store's close is among them:
// a store that could not be closed is not opened.
const char* FirstMissingForOpen(const ReridApi& api) {
// Pairs a presence test with the exported name for the error text: `close` becomes "rerid_close".
#define VODUZO_RERID_NEEDED(name) {api.name != nullptr, "rerid_" #name}
  const std::pair<bool, const char*> needed[] = {
      VODUZO_RERID_NEEDED(keyring_create),
      VODUZO_RERID_NEEDED(keyring_add_slot),
      VODUZO_RERID_NEEDED(keyring_free),
      VODUZO_RERID_NEEDED(builder_new),
      VODUZO_RERID_NEEDED(builder_path),
      VODUZO_RERID_NEEDED(builder_writer_id),
      VODUZO_RERID_NEEDED(builder_retry_settings),
      VODUZO_RERID_NEEDED(builder_canceler_callback),
      VODUZO_RERID_NEEDED(builder_set_connection_parameters),
      VODUZO_RERID_NEEDED(builder_chunk_freshness_duration),
      VODUZO_RERID_NEEDED(builder_keyring),
      VODUZO_RERID_NEEDED(builder_compression_algorithm),
      VODUZO_RERID_NEEDED(builder_open_or_create),
      VODUZO_RERID_NEEDED(builder_close),
      VODUZO_RERID_NEEDED(close),
  };
#undef VODUZO_RERID_NEEDED
  // The list's order decides which name is reported when several are missing.
  for (const auto& [present, name] : needed) {
    if (!present) return name;
  }
  return nullptr;
}

// The pointer is good only while the optional lives unchanged. An absent text reaches the library
// as null, not as an empty string.
const char* OrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

// `context` is the CancelFlag address given to builder_canceler_callback; a null one means no
// cancel. The load is atomic because the flag may be set from another thread while the library is
// waiting.
bool IsCancelRequested(void* context) {
  return context != nullptr && static_cast<LocalCache::CancelFlag*>(context)->load() != 0;
}

// Runs when the library calls it, so it accepts a null text, logged as an empty one. A level
// outside the cases is logged as an error, so it stands out.
void ReridLogCallback(std::uint32_t level, const char* text) {
  const std::string line = voduzo::EscapeOutsideText(text != nullptr ? text : "");
  switch (level) {
    case 10:
      Log().LogWarning(kLogToFile, L"[Rerid] %S\r\n", line);
      break;
    case 100:
    case 1000:
    case 10000:
      Log().LogVerbose(kLogToFile, L"[Rerid] %S\r\n", line);
      break;
    default:  // 0, and any level the library should not send
      Log().LogError(kLogToFile, L"[Rerid] %S\r\n", line);
      break;
  }
}

// The caller owns the ring returned and releases it with keyring_free. Null means that the reason
// is already in the log.
rerid_keyring* CreateLocalCacheKeyring(const std::string& passphrase) {
  const ReridApi& api = Rerid();
  // keyring_free is required before anything is created, because a ring that cannot be freed would
  // leak on the error path below.
  if (api.keyring_create == nullptr || api.keyring_free == nullptr) {
    ReridError missing = ReridError::Unavailable(api, api.keyring_create == nullptr ? "rerid_keyring_create"
                                                                                    : "rerid_keyring_free");
    LogAndFreeReridError(missing);
    return nullptr;
  }
  rerid_keyring* keyring = api.keyring_create();
  if (keyring == nullptr) {
    Log().LogError(kLogToFile, L"%S\r\n", std::string("rerid_keyring_create gave no key ring"));
    return nullptr;
  }
  // The slot text is the passphrase behind a "ckms=" prefix. It is a named local so that the
  // pointer passed on stays valid for the whole call.
  const SecretText slot{"ckms=" + passphrase};
  ReridError error = CallRerid(api, api.keyring_add_slot, "rerid_keyring_add_slot", keyring, slot.text.c_str());
  if (!error) return keyring;
  LogAndFreeReridError(error);
  api.keyring_free(keyring);
  return nullptr;
}

// Holds three things on the way to the store: the key ring, the builder and the cancel flag. The
// first two are released on success and failure alike; the flag goes to the new cache together
// with the store. A null result leaves it to the caller to choose between failing the backup and
// going on without a cache.
std::unique_ptr<LocalCache::LocalCacheRerid> OpenLocalCache(const LocalCacheStoreSettings& settings) {
  const ReridApi& api = Rerid();
  Log().LogRaw(kLogToFile, L"Opening Rerid database, using path %S\r\n", voduzo::EscapeOutsideText(settings.path));
  // Comes before any library call, since the builder calls below go through the table's pointers
  // without a null check of their own.
  if (const char* missing = FirstMissingForOpen(api)) {
    ReridError error = ReridError::Unavailable(api, missing);
    LogAndFreeReridError(error);
    return nullptr;
  }
  rerid_keyring* keyring = CreateLocalCacheKeyring(settings.passphrase);
  if (keyring == nullptr) return nullptr;
  // On the heap because the library keeps this address: moving the unique_ptr into the cache
  // leaves the flag where it is, while a local variable would be gone after the return.
  auto cancel = std::make_unique<LocalCache::CancelFlag>(0);

  rerid_builder* builder = api.builder_new();
  if (builder == nullptr) {
    Log().LogError(kLogToFile, L"%S\r\n", std::string("rerid_builder_new gave no builder"));
    api.keyring_free(keyring);
    return nullptr;
  }
  // Each call returns the builder to use from then on, so the result must be assigned back before
  // the next call.
  builder = api.builder_path(builder, settings.path.c_str());
  builder = api.builder_writer_id(builder, settings.writerId.c_str());
  builder = api.builder_retry_settings(builder, settings.retryNumber, settings.retryWaitSeconds);
  // Registered before the open, so the callback is already in place when the store is opened.
  builder = api.builder_canceler_callback(builder, IsCancelRequested, cancel.get());
  builder = api.builder_set_connection_parameters(builder, settings.path.c_str(), OrNull(settings.userName),
                                                  OrNull(settings.password));
  builder = api.builder_chunk_freshness_duration(builder, settings.freshnessSeconds);

  // Captures by reference and so closes the latest `builder` value. It must run exactly once on
  // each way out from here on.
  auto release = [&] {
    api.keyring_free(keyring);
    api.builder_close(builder);
  };
  // An error from this call is reported as a key mismatch, with event base 10: 110, 310 or 510 by
  // mode.
  ReridError error = CallRerid(api, api.builder_keyring, "rerid_builder_keyring", builder, keyring, 1u);
  if (error) {
    LogAndFreeReridError(error);
    release();
    const CConfigFile& config = *settings.config;
    Log().LogEvent(LocalCacheEventId(LocalCacheMode(config), 10),
                   L"Failed to open Local Cache. Encryption key does not match database.\r\n",
                   L"The encryption key for this client does not match the specified database, unable to decrypt "
                   L"Local Cache for access.\r\n");
    LogByLocalCacheMode(config,
                        L"Local Cache: Failed to open Local Cache, client encryption key does not match database\r\n");
    return nullptr;
  }
  // Starts as null so that an open which reports no error but gives no store is caught below.
  rerid_store* store = nullptr;
  error = CallRerid(api, api.builder_compression_algorithm, "rerid_builder_compression_algorithm", builder,
                    settings.compression.c_str(), 1u);
  // Skipped when the compression setting was refused, so the first error is the one logged.
  if (!error) error = CallRerid(api, api.builder_open_or_create, "rerid_builder_open_or_create", builder, &store);
  if (error) {
    // No event here, unlike the key mismatch above: CreateLocalCache logs its general message by
    // mode after a null result.
    LogAndFreeReridError(error);
    release();
    return nullptr;
  }
  // The open is finished with the ring and the builder. Releasing them ahead of the null check
  // covers that return as well.
  release();
  if (store == nullptr) return nullptr;
  Log().LogRaw(kLogToFile, L"Rerid database successfully opened\r\n");
  // The cache takes over `store` and the flag. It keeps `*settings.config` by reference, so that
  // object has to outlive the cache.
  return std::make_unique<LocalCache::LocalCacheRerid>(api, store, settings.batchSize, std::move(cancel),
                                                       *settings.config, settings.path);
}

// Supplies the loaded library's connection calls to the overload that does the work.
// CreateLocalCache takes a returned text as the reason for a refusal and none as success.
std::optional<std::string> ConnectLocalCacheNetworkPath(const std::string& path,
                                                        const std::optional<std::string>& userName,
                                                        const std::optional<std::string>& password) {
  return ConnectLocalCacheNetworkPath(ConnectionCallsOf(Rerid()), path, userName, password);
}
