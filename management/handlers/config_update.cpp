/*
 * Applies a work item's options to rezeze.cfg and to the stored local cache credentials while the
 * agent service is down. UpdateAgentConfiguration brackets ApplyConfigurationUpdate with the stop
 * and the start. The update changes the in-memory CConfigFile first and writes it with Sync, then
 * handles the credentials, then clears those left in the secure config. A failing step ends that
 * sequence, except a rejected cache path, which only takes its own key out of the update. Whether
 * a path was given and whether it was accepted travel from the check to the credential step as two
 * flags.
 */
#include "management/handlers/config_update.h"

#include <set>
#include <vector>

#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/local_cache_config/local_cache_connection.h"
#include "common/local_cache_config/local_cache_secure_config.h"
#include "common/local_cache_config/secret_text.h"
#include "common/logging/log_manager.h"
#include "common/os_version/os_version_code.h"
#include "management/handlers/agent_service.h"
#include "management/handlers/work_item_result.h"
#include "protocol/connection/registrator.h"

namespace {

constexpr char kUserNameOption[] = "--local-cache-user-name";
constexpr char kPasswordOption[] = "--local-cache-password";

CLogManager& Log() { return CLogManager::GetInstance(); }

// A key listed here can be set by an item, and is also removed from the file whenever its option
// is absent, unless IsKeptWhenAbsent names it too. Adding a key therefore needs a decision in both
// places.
const std::vector<ConfigOption>& ConfigurationOptions() {
  static const std::vector<ConfigOption> options = {
      {setting::kServer, "--server"},
      {setting::kBackupVolumes, "--backup-volumes"},
      {setting::kUseCompression, "--use-compression"},
      {setting::kCompressionLevel, "--compression-level"},
      {setting::kUseZirovad, "--use-zirovad"},
      {setting::kNumConnections, "--num-connections"},
      {setting::kNumWorkers, "--num-workers"},
      {setting::kIgnoreMount, "--ignore-mount"},
      {setting::kEnableCsv, "--enable-csv"},
      {setting::kLocalCachePath, "--local-cache-path"},
      {setting::kLocalCacheTrimmingEnabled, "--local-cache-trimming-enabled"},
      {setting::kLocalCacheLimitGb, "--local-cache-limit-gb"},
      {setting::kLocalCacheMinFreeSpacePercentage, "--local-cache-min-free-space-percentage"},
      {setting::kLocalCacheVerifyEnabled, "--local-cache-verify-enabled"},
      {setting::kLocalCacheVerifyFrequencyHours, "--local-cache-verify-frequency-hours"},
      {setting::kLocalCacheVerifyAllowDuringBusinessHours, "--local-cache-verify-allow-during-business-hours"},
      {setting::kLocalCacheVerifyAllowSelfHealing, "--local-cache-verify-allow-self-healing"},
      {setting::kEnableSystray, "--enable-systray"},
  };
  return options;
}

// The two credentials the item may carry; they never go into rezeze.cfg.
const ConfigurationTable& CredentialTable() {
  static const ConfigurationTable table = {{setting::kLocalCacheUserName, kUserNameOption},
                                           {setting::kLocalCachePassword, kPasswordOption}};
  return table;
}

// The library's connection calls, loaded from beside the executable on first use.
const LocalCacheConnectionCalls& ConnectionCalls() {
  static const LocalCacheConnectionCalls calls = LoadLocalCacheConnectionCalls(LocalCacheLibraryPath());
  return calls;
}

// Only records the outcome; it neither returns nor throws, so callers that must stop return on
// their own.
void Fail(const char* text, std::int32_t code, rezeze::WORK_ITEM_RESULT& result) {
  SetWorkItemResultMessage(text, code, result, false);
}

}  // namespace

// Returned by value so that a caller may erase an entry for one item without changing the table
// the next item gets.
ConfigurationTable MakeConfigurationTable() {
  ConfigurationTable table;
  for (const ConfigOption& option : ConfigurationOptions()) table.emplace(option.key, option.option);
  return table;
}

// An item with only "--num-workers" sets that key, leaves SERVER and the trimming, limit and
// verify keys alone, and removes the others, such as the compression level and the cache path. The
// cache path going away matches UpdateLocalCacheCredentials, which drops the credentials when no
// new path came.
bool IsKeptWhenAbsent(const std::string& key) {
  static const std::set<std::string> keep = {setting::kServer,
                                             setting::kLocalCacheTrimmingEnabled,
                                             setting::kLocalCacheLimitGb,
                                             setting::kLocalCacheMinFreeSpacePercentage,
                                             setting::kLocalCacheVerifyEnabled,
                                             setting::kLocalCacheVerifyFrequencyHours,
                                             setting::kLocalCacheVerifyAllowDuringBusinessHours,
                                             setting::kLocalCacheVerifyAllowSelfHealing,
                                             setting::kEnableSystray,
                                             setting::kLocalCachePassword};
  return keep.count(key) > 0;
}

// A refused stop returns before any file is read or changed. The return value is read back from
// `result`, where the steps leave their codes, because ApplyConfigurationUpdate itself returns
// nothing.
std::int32_t UpdateAgentConfiguration(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result) {
  if (!StopVuvovoService()) {
    Fail("Failed to stop Voduzo Agent Service.", kWorkItemServiceControlFailed, result);
    return result.result_code;
  }
  Log().LogInfo(kLogToFile, L"Voduzo Agent Service stoped.\r\n");
  ApplyConfigurationUpdate(item, result);
  // Started again whatever the update did: the agent must not stay down.
  if (StartVuvovoService()) Log().LogInfo(kLogToFile, L"Voduzo Agent Service started.\r\n");
  else Fail("Failed to start Voduzo Agent Service.", kWorkItemServiceControlFailed, result);
  return result.result_code;
}

void ApplyConfigurationUpdate(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result) {
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  if (!config.Load()) {
    Fail("Failed to load config.", kWorkItemConfigLoadFailed, result);
    return;
  }
  Registrator registrator(config);
  // Opened before the first change, so an unreadable secure config ends the update with rezeze.cfg
  // untouched. The same registrator is needed again at the end to remove the old credentials.
  if (registrator.LoadSecureConfig(true) == nullptr) {
    Fail("Failed to open secure config.", kWorkItemConfigLoadFailed, result);
    return;
  }
  ConfigurationTable table = MakeConfigurationTable();
  (void)CredentialTable();

  const std::string newPath = GetWorkItemParam(item, "--local-cache-path");
  // Stays false when no path was given; UpdateLocalCacheCredentials tests for the missing path
  // before it looks at this flag.
  bool valid = false;
  if (!newPath.empty()) {
    // The system version is tested first, so no network connection is tried where the local cache
    // is not supported.
    if (IsSupportedOsForLocalCache(CurrentOsVersionCode())) {
      valid = ValidateLocalCacheCredentials(newPath, item);
      if (!valid) Fail("Failed to open Local Cache with provided credentials.", kWorkItemCredentialsRejected, result);
    } else {
      Fail("Unsupported system for local cache, at least Windows 7 SP1 or Windows Server 2008 R2 SP1 required.",
           kWorkItemLocalCacheUnsupported, result);
    }
    // With its entry gone, ApplyOptionsToConfig neither sets nor removes the key. Left in, the
    // rejected path would be written, since the option is present in the item. The other options
    // are still applied.
    if (!valid) table.erase(setting::kLocalCachePath);  // the old path stays
  }
  ApplyOptionsToConfig(config, table, item);
  // Up to here the changes are in memory only. The write comes before the credential step, so a
  // failure there leaves the new options already in the file.
  if (!config.Sync()) {
    Fail("Failed to write config to file.", kWorkItemConfigWriteFailed, result);
    return;
  }
  Log().LogInfo(kLogToFile, L"Configuration file updated.\r\n");
  if (!UpdateLocalCacheCredentials(config, item, newPath.empty(), valid)) {
    Fail("Failed to update secure local cache config.", kWorkItemConfigWriteFailed, result);
    return;
  }
  // Last on purpose: the old credentials in the secure config go only after the step that stores
  // or removes the current ones has succeeded.
  if (!registrator.RemoveLocalCacheCredentials()) {
    Fail("Failed to write secure config to file.", kWorkItemConfigWriteFailed, result);
    return;
  }
  SetWorkItemResultMessage("Config updated.", kWorkItemSuccess, result, true);
}

// An option found with an empty value is stored as an empty value; only an option that is not
// found leads to removal.
void ApplyOptionsToConfig(CConfigFile& config, const ConfigurationTable& table, const rezeze::WORK_ITEM& item) {
  for (const auto& [key, option] : table) {
    if (const std::optional<std::string> value = FindWorkItemParam(item, option)) config.SetValue(key, *value);
    else if (!IsKeptWhenAbsent(key)) config.RemoveValue(key);
  }
}

bool ValidateLocalCacheCredentials(const std::string& cachePath, const rezeze::WORK_ITEM& item) {
  const std::optional<std::string> user = FindWorkItemParam(item, kUserNameOption);
  std::optional<std::string> password = FindWorkItemParam(item, kPasswordOption);
  // The result holds an error text, so an empty optional means the connection was made. User name
  // and password are passed as optionals, which keeps "not given" distinct from "given but empty".
  const std::optional<std::string> error = ConnectLocalCacheNetworkPath(ConnectionCalls(), cachePath, user, password);
  CancelLocalCacheNetworkPath(ConnectionCalls(), cachePath);
  if (password) {
    // Swapped rather than copied, so the password moves into the SecretText and the optional is
    // left with an empty string.
    SecretText wipe;
    wipe.text.swap(*password);
  }
  return !error;
}

bool UpdateLocalCacheCredentials(CConfigFile& config, const rezeze::WORK_ITEM& item, bool noNewPath,
                                 bool credentialsValid) {
  const std::optional<std::string> user = FindWorkItemParam(item, kUserNameOption);
  CLocalCacheSecureConfig credentials;
  // Tested before the validity flag: without a user name or a new path there is nothing to store,
  // and what was stored earlier is removed.
  if (!user || user->empty() || noNewPath) return credentials.RemoveCredentials();
  // The old path stayed in the config in this case, so the stored credentials stay with it. True
  // is returned because nothing failed to be written, and the caller goes on to its last step.
  if (!credentialsValid) {
    Log().LogInfo(kLogToFile, L"Local Cache credential are not valid.\r\n");
    return true;
  }
  Log().LogInfo(kLogToFile, L"Local Cache credential are valid.\r\n");
  const SecretText password{GetWorkItemParam(item, kPasswordOption)};
  // Needed before saving, since SaveCredentials takes the passphrase along with the user name and
  // password. Without it nothing is saved and the caller reports a failure.
  std::optional<std::string> fetched = FetchDeviceEncryptionPassphrase(config);
  if (!fetched) return false;
  SecretText passphrase;
  passphrase.text.swap(*fetched);
  return credentials.SaveCredentials(*user, password.text, passphrase.text);
}

// Resolves, connects and checks the registration in that order, each step relying on the one
// before. It uses the config as just updated, so a new SERVER value from the same item is the one
// contacted.
std::optional<std::string> FetchDeviceEncryptionPassphrase(CConfigFile& config) {
  Registrator registrator(config);
  if (!registrator.ResolveServer()) {
    Log().LogError(kLogToFile, L"Invalid configuration or cannot obtain remote url\r\n");
    return std::nullopt;
  }
  if (!registrator.Connect(nullptr)) {
    Log().LogWarning(kLogToFile, L"Failed to establish a connection with appliance: IP: %S Port: %S \r\n",
                     voduzo::EscapeOutsideText(config.GetValue(setting::kServer)),
                     voduzo::EscapeOutsideText(config.GetValue(setting::kPort)));
    return std::nullopt;
  }
  // Empty after an exception, false when the agent is not registered; both end without a
  // passphrase.
  std::optional<bool> registered;
  try {
    registered = registrator.CheckRegistration();
  } catch (const std::exception& e) {
    Log().LogWarning(kLogToFile, L"Failed to get device encryption passphrase: %S\r\n", voduzo::EscapeOutsideText(e.what()));
  }
  if (!registered || !*registered) return std::nullopt;
  return RequestDeviceEncryptionPassphrase(registrator.GetSafeClient());
}
