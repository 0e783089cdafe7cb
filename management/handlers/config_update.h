// UPDATE_REZEZE_CONFIG: stops the agent service, rewrites rezeze.cfg from the item's options through
// the fixed table of keys, brings the local cache credentials up to date, removes credentials left in
// permid.cfg, and starts the agent again. Runs on the item's handler thread; every outcome text goes
// through SetWorkItemResultMessage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/config/config_file.h"
#include "rezeze_types.h"

// A key of rezeze.cfg and the work item option that sets it.
struct ConfigOption {
  std::string key;
  std::string option;
};

// The 18 keys the item may set, by key.
using ConfigurationTable = std::unordered_map<std::string, std::string>;
ConfigurationTable MakeConfigurationTable();
// Keys that stay when their option is absent.
bool IsKeptWhenAbsent(const std::string& key);

std::int32_t UpdateAgentConfiguration(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result);
void ApplyConfigurationUpdate(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result);
// In memory only: each key set from its option, or removed when the option is absent and the key is
// not kept.
void ApplyOptionsToConfig(CConfigFile& config, const ConfigurationTable& table, const rezeze::WORK_ITEM& item);
// Opens the cache location with the item's user name and password and always cancels that connection.
bool ValidateLocalCacheCredentials(const std::string& cachePath, const rezeze::WORK_ITEM& item);
bool UpdateLocalCacheCredentials(CConfigFile& config, const rezeze::WORK_ITEM& item, bool noNewPath,
                                 bool credentialsValid);
// The appliance's device encryption passphrase over the guarded control client; held only for the call
// that stores the credentials.
std::optional<std::string> FetchDeviceEncryptionPassphrase(CConfigFile& config);
