/*
 * Points the protected system at another server by changing the settings files between a stop and
 * a start of the agent. MigrateProtectedSystem parses the mode, has ValidateMigrationRequest check
 * it against the server and perm_id, and only then stops the service. It loads the files it needs,
 * changes them in memory, writes them and starts the agent. Failures before the first write start
 * the agent again, while failures during the writes leave it stopped.
 */
#include "management/handlers/migration.h"

#include <regex>
#include <string_view>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "management/handlers/agent_service.h"
#include "protocol/connection/registrator.h"

namespace {

// The longest host name DNS allows; longer text is never matched (the matcher recurses per character).
constexpr std::size_t kMaxFqdnLength = 253;
constexpr std::size_t kMaxIPv4Length = 15;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Text the settings files cannot hold as one value: refused before the agent is stopped, since the
// write would fail only after it.
bool CannotBeStored(const std::string& text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

void Fail(const char* text, std::int32_t code, rezeze::WORK_ITEM_RESULT& result) {
  SetWorkItemResultMessage(text, code, result, false);
}

}  // namespace

// The comparison is case-sensitive and trims nothing, so "migration" or an empty text gives
// kInvalid, which ValidateMigrationRequest then refuses.
MigrationMode ParseMigrationMode(const std::string& text) {
  if (text == "APPLIANCE_TO_D2C") return MigrationMode::kApplianceToD2C;
  if (text == "D2C_TO_APPLIANCE") return MigrationMode::kD2CToAppliance;
  if (text == "MIGRATION") return MigrationMode::kMigration;
  return MigrationMode::kInvalid;
}

bool IsValidFqdn(const std::string& text) {
  static const std::regex pattern(R"(^([a-zA-Z0-9]([a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,6}$)",
                                  std::regex::ECMAScript);
  return text.size() <= kMaxFqdnLength && std::regex_match(text, pattern);
}

bool IsValidIPv4(const std::string& text) {
  static const std::regex pattern(
      R"(^(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])$)",
      std::regex::ECMAScript);
  return text.size() <= kMaxIPv4Length && std::regex_match(text, pattern);
}

// Runs while the agent is still up, so a refused request costs no interruption. Of the modes, only
// kMigration reads rezeze.cfg, because its rule depends on the current server.
bool ValidateMigrationRequest(MigrationMode mode, const std::string& server, const std::string& permId,
                              rezeze::WORK_ITEM_RESULT& result) {
  switch (mode) {
    case MigrationMode::kApplianceToD2C:
      if (server.empty() || permId.empty()) {
        Fail("Server and perm_id are required to convert from Appliance to D2C.", kWorkItemInvalidMigration, result);
        return false;
      }
      if (!IsValidFqdn(server)) {
        Fail("Server is not a valid FQDN.", kWorkItemInvalidMigration, result);
        return false;
      }
      // The server has passed the host name pattern, which admits no line break or null character;
      // perm_id has no pattern and needs this test of its own.
      if (CannotBeStored(permId)) {
        Fail("perm_id is not valid.", kWorkItemInvalidMigration, result);
        return false;
      }
      return true;
    case MigrationMode::kD2CToAppliance:
      if (server.empty()) {
        Fail("Server is required to convert from D2C to Appliance.", kWorkItemInvalidMigration, result);
        return false;
      }
      if (!IsValidIPv4(server)) {
        Fail("Server is not a valid IP.", kWorkItemInvalidMigration, result);
        return false;
      }
      return true;
    case MigrationMode::kMigration: {
      if (server.empty()) {
        Fail("Server is required to migrate.", kWorkItemInvalidMigration, result);
        return false;
      }
      CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
      if (!config.Load()) {
        Fail("Failed to load config.", kWorkItemConfigLoadFailed, result);
        return false;
      }
      // An address may only be replaced by an address, a host name by a host name.
      const std::string current = config.GetValue(setting::kServer);
      if (IsValidIPv4(current) != IsValidIPv4(server) || IsValidFqdn(current) != IsValidFqdn(server) ||
          CannotBeStored(server)) {
        Fail("Server is not valid.", kWorkItemInvalidMigration, result);
        return false;
      }
      return true;
    }
    case MigrationMode::kInvalid:
      break;
  }
  Fail("Unknown migration mode.", kWorkItemInvalidMigration, result);
  return false;
}

std::int32_t MigrateProtectedSystem(const rezeze::WORK_ITEM& item, rezeze::WORK_ITEM_RESULT& result) {
  const MigrationMode mode = ParseMigrationMode(GetWorkItemParam(item, "--migration-mode"));
  const std::string server = GetWorkItemParam(item, "--server");
  const std::string permId = GetWorkItemParam(item, "--perm-id");
  if (!ValidateMigrationRequest(mode, server, permId, result)) {
    Log().LogError(kLogToFile, L"Invalid migration items.\r\n");
    return result.result_code;
  }
  if (!StopVuvovoService()) {
    Fail("Failed to stop Voduzo Agent Service.", kWorkItemServiceControlFailed, result);
    return result.result_code;
  }
  Log().LogInfo(kLogToFile, L"Voduzo Agent Service stopped.\r\n");

  // A flag instead of an early return, so that both loads are tried and the restart is written
  // once for either failure.
  bool failed = false;
  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  if (!config.Load()) {
    Fail("Failed to open config.", kWorkItemConfigLoadFailed, result);
    failed = true;
  }
  // For kMigration `secure` stays null and the secure config is neither loaded nor written.
  const bool needsSecure = mode == MigrationMode::kApplianceToD2C || mode == MigrationMode::kD2CToAppliance;
  Registrator registrator(config);
  CConfigFile* secure = nullptr;
  if (needsSecure && (secure = registrator.LoadSecureConfig(true)) == nullptr) {
    Fail("Failed to open secure config.", kWorkItemConfigLoadFailed, result);
    failed = true;
  }
  // Nothing has been changed yet, so the agent can go back to work on its old configuration.
  if (failed) {
    Log().LogError(kLogToFile, L"Failed to open config or secure config.\r\n");
    if (StartVuvovoService()) Log().LogInfo(kLogToFile, L"Voduzo Agent Service started.\r\n");
    else Fail("Failed to start Voduzo Agent Service.", kWorkItemServiceControlFailed, result);
    return result.result_code;
  }

  // Logged before SetValue, while the config still returns the old server.
  Log().LogInfo(kLogToFile, L"Migrate Protected System from %S to %S.\r\n",
                voduzo::EscapeOutsideText(config.GetValue(setting::kServer)), voduzo::EscapeOutsideText(server));
  config.SetValue(setting::kServer, server);
  // `secure` cannot be null here: both modes that use it set needsSecure, and a failed load has
  // returned above.
  if (mode == MigrationMode::kApplianceToD2C) secure->SetValue(setting::kPermId, permId);
  if (mode == MigrationMode::kD2CToAppliance) {
    secure->RemoveValue(setting::kPermId);
    // A REGID alone keeps the agent direct-to-cloud; an appliance agent has none.
    config.RemoveValue(setting::kRegId);
  }

  // A write failure leaves the agent stopped: it must not run on a half-moved configuration.
  if (!config.Sync()) {
    Fail("Failed to save config.", kWorkItemConfigWriteFailed, result);
    return result.result_code;
  }
  // By now rezeze.cfg already names the new server, so a failure here means the two files
  // disagree.
  if (secure != nullptr && !secure->Sync()) {
    Fail("Failed to save secure config.", kWorkItemConfigWriteFailed, result);
    return result.result_code;
  }
  // Success is reported only once the start was accepted; a refused start is a failure even though
  // both files are written.
  if (StartVuvovoService()) {
    Log().LogInfo(kLogToFile, L"Voduzo Agent Service started.\r\n");
    SetWorkItemResultMessage("Config is updated.", kWorkItemSuccess, result, true);
  } else {
    Fail("Failed to start Voduzo Agent Service.", kWorkItemServiceControlFailed, result);
  }
  return result.result_code;
}
