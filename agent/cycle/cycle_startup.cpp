/*
 * Brings a cycle from nothing to an accepted check-in. RunStartupSteps runs four stages that build
 * on each other: the loaded settings feed the Registrator, the Registrator yields the connection
 * and the client, and the client serves the feature, dump, registration and check-in calls.
 * Results are kept in the cycle state for the later steps. A stage returns 0 to go on, and the
 * first other code ends the cycle; stop requests are tested only at fixed points between steps.
 */
#include "agent/cycle/cycle_startup.h"

#include <thrift/TApplicationException.h>

#include <iterator>

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/startup_functions.h"
#include "agent/platform/platform_info.h"
#include "agent/status/service_status.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/crash_handler.h"
#include "common/logging/log_manager.h"
#include "common/privilege/enable_privilege.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "common/util/text_helpers.h"

namespace {

// Settings only this step reads.
constexpr char kVerboseLogging[] = "VERBOSE_LOGGING";
constexpr char kMinidumpFull[] = "MINIDUMP_FULL";
constexpr char kUseVirured[] = "USE_VIRURED";
constexpr char kControlFilesStorageDays[] = "CONTROL_FILES_STORAGE_DAYS";

// The keep-alive's ping interval.
constexpr std::uint32_t kKeepAliveSeconds = 240;

CLogManager& Log() { return CLogManager::GetInstance(); }

// Steps 1 to 4: the agent version, the settings instances, the local cache path, logging and dumps.
AgentMainResult ApplyStartupSettings(CycleState& state) {
  ServiceStatus& status = ServiceStatus::Instance();
  // Written before the configuration is loaded, so the version is in the status even when the
  // cycle ends on a bad rezeze.cfg.
  status.SetString(status_key::kAgentVersion, AgentVersionStatusText());

  // Config() dereferences this pointer, so it has to be set before any step asks for the
  // configuration. Only rezeze.cfg is loaded in this function; the two ignore lists follow in
  // PrepareServerAndSettings.
  state.agentConfiguration = &CConfigFile::GetInstance("default", "rezeze.cfg");
  state.ignoreConfiguration = &CConfigFile::GetInstance("ignoreFiles", "rezeze_ignore.cfg");
  state.customIgnoreConfiguration = &CConfigFile::GetInstance("customignoreFiles", "custom_ignore.cfg");
  CConfigFile& config = state.Config();
  if (!config.Load()) {
    Log().LogError(kLogToFile, L"Configuration file rezeze.cfg missing or invalid\r\n");
    return kCycleConfigFailed;
  }

  const std::string cachePath = config.GetNonEmptyValueOr(setting::kLocalCachePath, "");
  // An absent and an empty path are treated alike: the status entry is removed, so a path from an
  // earlier cycle does not linger.
  if (cachePath.empty()) status.Remove(status_key::kLocalCachePath);
  else status.SetString(status_key::kLocalCachePath, cachePath);

  // Verbose output is only ever switched on: once seen, it stays for the life of the process.
  if (config.GetNonEmptyValueOr(kVerboseLogging, "true") == "true") Log().SetVerbose(true);
  // Only the exact text "true" counts here; a missing key or "TRUE" leaves the file log as it is.
  if (config.GetValue(setting::kLegacyLogging) == "true") Log().EnableFileLog();
  if (config.GetBoolOr(kMinidumpFull, false)) {
    CCrashHandler::GetInstance().UseFullDumps();
    Log().LogRaw(kLogToFile, L"Full dump enabled\r\n");
  } else {
    Log().LogRaw(kLogToFile, L"Full dump disabled\r\n");
  }
  return 0;
}

// Step 7: each privilege in turn, with the stop check after the first.
AgentMainResult EnablePrivileges(const CycleState& state) {
  struct Privilege {
    const wchar_t* name;
    const wchar_t* failed;
    const wchar_t* enabled;
  };
  static const Privilege kPrivileges[] = {
      {L"SeSystemEnvironmentPrivilege", L"Failed to modify privilege to SE_SYSTEM_ENVIRONMENT_NAME\r\n",
       L"Successfully modified privilege to SE_SYSTEM_ENVIRONMENT_NAME\r\n"},
      {L"SeBackupPrivilege", L"Failed to modify privilege to SE_BACKUP_NAME\r\n",
       L"Successfully modified privilege to SE_BACKUP_NAME\r\n"},
      {L"SeManageVolumePrivilege", L"Failed to modify privilege to SE_MANAGE_VOLUME_NAME\r\n",
       L"Successfully modified privilege to SE_MANAGE_VOLUME_NAME\r\n"},
  };
  for (std::size_t i = 0; i < std::size(kPrivileges); ++i) {
    // True once, after the first privilege and before the second. A stop seen here leaves the
    // remaining two privileges unrequested.
    if (i == 1 && StopRequestedAt(state, kCycleStopDuringPrivileges)) return kCycleStopDuringPrivileges;
    const Privilege& privilege = kPrivileges[i];
    // EnablePrivilege returns 0 on success. A failure is only logged, so the one non-zero code
    // this function can return is the stop.
    if (EnablePrivilege(privilege.name) != 0) Log().LogWarning(kLogToFile, L"%s", std::wstring(privilege.failed));
    else Log().LogRaw(kLogToFile, L"%s", std::wstring(privilege.enabled));
  }
  return 0;
}

// Steps 5 to 9: the Registrator and the server, the ignore lists, the privileges, the Zirovad switch
// and the writer exclusions.
AgentMainResult PrepareServerAndSettings(CycleState& state) {
  CConfigFile& config = state.Config();
  // Built on the configuration, which ApplyStartupSettings must have loaded by now.
  state.registrator = std::make_shared<Registrator>(config);
  ServiceStatus::Instance().SetBool(status_key::kIsD2c, state.registrator->IsDirectToCloud());
  state.server = state.registrator->ResolveServer();
  // Having no server ends the cycle with the same code as an unreadable rezeze.cfg; only the log
  // line tells the two apart.
  if (!state.server) {
    Log().LogError(kLogToFile, L"Invalid configuration or cannot obtain remote url\r\n");
    return kCycleConfigFailed;
  }

  // This list is required, while the custom one below may be missing at the cost of a warning.
  if (!state.ignoreConfiguration->Load()) {
    Log().LogError(kLogToFile, L"Configuration file rezeze_ignore.cfg missing\r\n");
    return kCycleIgnoreConfigFailed;
  }
  if (!state.customIgnoreConfiguration->Load())
    Log().LogWarning(kLogToFile, L"Configuration file custom_ignore.cfg missing\r\n");

  if (AgentMainResult code = EnablePrivileges(state)) return code;

  // Works in one direction: "true" turns the other setting on and stores it, but a later "false"
  // here does not turn it off again.
  if (config.GetValue(kUseVirured) == "true") {
    config.SetValue(setting::kUseZirovad, "true");
    config.Sync();
  }
  // Tests for the key, not its value, so an existing list, even an empty one, is kept and the file
  // is not rewritten in each cycle.
  if (!config.HasKey(setting::kWritersExclude)) {
    config.SetValue(setting::kWritersExclude, "");
    config.Sync();
  }
  return 0;
}

// Steps 10 to 12: the connection and its keep-alive, the features, the GUID.
AgentMainResult ConnectToAppliance(CycleState& state) {
  CConfigFile& config = state.Config();
  ServiceStatus& status = ServiceStatus::Instance();
  // The stop event goes along with the connection attempt. The server and port in the warning come
  // from the configuration, not from state.server.
  if (!state.registrator->Connect(&state.stopEvent)) {
    Log().LogWarning(kLogToFile, L"Failed to establish a connection with appliance: IP: %S Port: %S \r\n",
                     voduzo::EscapeOutsideText(config.GetValue(setting::kServer)),
                     voduzo::EscapeOutsideText(config.GetValue(setting::kPort)));
    status.SetBool(status_key::kIsConnectedBm, false);
    return kCycleConnectFailed;
  }
  // Taken only after Connect has succeeded; the later appliance calls of the cycle go through this
  // client.
  state.applianceClient = state.registrator->GetSafeClient();
  try {
    // Held in the cycle state, so it outlives this function. An exception from the construction or
    // from Start ends the cycle here, before the status reports a connection.
    state.keepAlive = std::make_shared<CConnKeepAlive>(&state.stopEvent, state.applianceClient, kKeepAliveSeconds);
    state.keepAlive->Start();
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(e.what()));
    return kCycleKeepAliveFailed;
  }
  status.SetBool(status_key::kIsConnectedBm, true);

  // Loaded before the registration stage, which derives its flags from these features.
  if (!LoadApplianceFeatures(state.applianceFeatures, state.applianceClient)) return kCycleFeaturesFailed;

  state.systemGuid = state.registrator->GetGuid();
  // Guid() dereferences this optional without a check, so nothing that needs the GUID may run
  // before this test has passed.
  if (!state.systemGuid) {
    Log().LogError(kLogToFile, L"Failed to obtain a GUID from appliance\r\n");
    return kCycleNoGuid;
  }
  if (StopRequestedAt(state, kCycleStopAfterGuid)) return kCycleStopAfterGuid;
  return 0;
}

// Step 15, on UEFI machines: whether the appliance takes the boot-record dumps directly.
AgentMainResult AskForDirectDumps(CycleState& state) {
  // On other machines transferDumps stays false and SEND_DUMPS_NEXT is not touched.
  if (!CPlatformInfo::GetInstance().isUefi()) return 0;
  // A reference, so the answer lands directly in the flags handed to the system information later.
  bool& transferDumps = state.systemInformationFlags.transferDumps;
  try {
    transferDumps = CallAppliance(state.applianceClient, [](BackupManagerClientEx& c) { return c.canTransferDumps(); });
    Log().LogRaw(kLogToFile, L"Direct EFI dump transfer is supported. \r\n");
  } catch (const apache::thrift::TApplicationException& e) {
    // TApplicationException derives from TException, so its handler must stand first; otherwise an
    // appliance without this method would end the cycle. The assignment did not take place, so
    // transferDumps is still false and the fallback below applies.
    if (e.getType() == apache::thrift::TApplicationException::UNKNOWN_METHOD)
      Log().LogRaw(kLogToFile, L"Direct EFI dump transfer is not supported. \r\n");
  } catch (const apache::thrift::TException& e) {
    Log().LogRaw(kLogToFile, L"canTransferDumps TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
    return kCycleDumpsOrClusterCallFailed;
  }
  CConfigFile& config = state.Config();
  // Either reason is enough. With an appliance that accepts dumps and no value in the setting, the
  // condition is false and the configuration stays unchanged.
  if (!transferDumps || config.GetValue(setting::kUefiTransferDumps) == "false") {
    config.SetValue(setting::kSendDumpsNext, "true");
    config.Sync();
  }
  return 0;
}

// Step 18, for a system the appliance does not know: the virtualization check, the system
// information, the registration and a fresh start of the control files.
AgentMainResult RegisterSystem(CycleState& state) {
  Log().LogRaw(kLogToFile, L"Current system is not registered\r\n");
  SystemInfoFlags& flags = state.systemInformationFlags;
  try {
    // Asked before the collection below, which receives the answer in its flags.
    flags.bootVmCheck =
        CallAppliance(state.applianceClient, [](BackupManagerClientEx& c) { return c.applianceCanVirtualize(); });
    Log().LogRaw(kLogToFile, L"Setting boot VM check: %S. \r\n", flags.bootVmCheck ? "Enabled" : "Disabled");
  } catch (const apache::thrift::TException& e) {
    // An appliance without the method is recognised by this exact message text, not by an
    // exception type. A different wording counts as a real failure and ends the cycle.
    if (std::string(e.what()) != "Unknown function applianceCanVirtualize") {
      Log().LogRaw(kLogToFile, L"applianceCanVirtualize TException: %S. \r\n", voduzo::EscapeOutsideText(e.what()));
      return kCycleCanVirtualizeFailed;
    }
    Log().LogRaw(kLogToFile, L"Appliance virtualization check not supported. \r\n");
    flags.bootVmCheck = false;
  }

  // The appliance has no record of this system yet, so the list of its volumes is empty;
  // BuildSystemInfo in the record steps later collects again with the real one.
  state.systemInformation =
      CreateSystemInfo(state.Guid(), {}, state.volumeList, state.clusterLoader.get(), state.clusterRecord, flags);
  if (!state.systemInformation) {
    Log().LogRaw(kLogToFile, L"Cannot load system info. \r\n");
    return kCycleSystemInfoFailed;
  }
  // Three outcomes: no value means no answer, false means the appliance refused, and true lets the
  // cycle go on. The first two end it with different codes.
  const std::optional<bool> registered =
      state.registrator->RegisterProtectedSystem(state.systemInformation->protectedSystem);
  if (!registered) return kCycleRegistrationNoAnswer;
  if (!*registered) {
    Log().LogError(kLogToFile, L"Protected System %S is already in mongoDB but not registered, maybe ZFS is down \r\n",
                   voduzo::EscapeOutsideText(state.Guid()));
    return kCycleRegistrationRefused;
  }
  // registrationState is deliberately separate: it keeps the earlier answer, and the record steps
  // use that to skip the cluster record.
  state.registeredInCycle = true;
  // A new registration starts the volumes' history afresh; only what the next transfer and the
  // cache verification need is kept.
  MarkControlFilesForDeletion(VolumeIds(state.systemInformation->protectedSystem.volumes), WideGuid(state), true,
                              state.applianceFeatures.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE));
  return 0;
}

// Steps 13 to 19: the flags, the cluster probe, the dumps, the registration and the check-in.
AgentMainResult RegisterAndCheckIn(CycleState& state) {
  SystemInfoFlags& flags = state.systemInformationFlags;
  CApplianceFeatures& features = state.applianceFeatures;
  // These flags must be set before RegisterSystem, which collects the system information with
  // them.
  flags.stripMicrosoftFromOs = features.isSupported(rezeze::ApplianceFeature::STRIP_MICROSOFT_FROM_OS);
  flags.largeClusterSizes = features.isSupported(rezeze::ApplianceFeature::LARGE_CLUSTER_SIZES);
  flags.reportExcludedVolumes = features.isSupported(rezeze::ApplianceFeature::EXCLUDED_VOLUMES);

  CConfigFile& config = state.Config();
  const std::string enableCsv = config.GetValueOr(setting::kEnableCsv, "false");
  // Runs before the registration because the collection there takes the cluster loader when there
  // is one.
  if (AgentMainResult code = ProbeClusterVolumeTracking(enableCsv, state.applianceClient, features, state.clusterLoader))
    return code;
  if (AgentMainResult code = AskForDirectDumps(state)) return code;

  state.registrationState = state.registrator->CheckRegistration();
  // No value means the question was not answered. That must not be taken for "not registered", or
  // a known system would be registered again and its control files marked for deletion.
  if (!state.registrationState) return kCycleRegistrationUnknown;
  state.controlFileRetentionDays = ReadControlFileRetentionDays(config);
  if (!*state.registrationState) {
    if (AgentMainResult code = RegisterSystem(state)) return code;
  }

  // The registration, if there was one, is already complete here; a stop only keeps the check-in
  // from being sent.
  if (StopRequestedAt(state, kCycleStopBeforeCheckin)) return kCycleStopBeforeCheckin;
  // Written a second time, now that the connection and the registration are behind.
  ServiceStatus::Instance().SetBool(status_key::kIsD2c, state.registrator->IsDirectToCloud());
  // Two failures are kept apart: the call did not succeed, or it did and the appliance answered
  // false. Each has its own code.
  bool accepted = false;
  if (!ApplianceStep(state.applianceClient, [&](BackupManagerClientEx& c) { accepted = c.checkin(); }))
    return kCycleCheckinFailed;
  if (!accepted) {
    Log().LogError(kLogToFile, L"An error ocurred while trying to check-in in the appliance\r\n");
    return kCycleCheckinRefused;
  }
  return 0;
}

}  // namespace

unsigned ReadControlFileRetentionDays(const CConfigFile& config) {
  return config.GetUnsignedOr(kControlFilesStorageDays, kControlFilesStorageDaysDefault);
}

std::string AgentVersionStatusText() {
  return "Voduzo Agent " + WideToUtf8(TrimVersionToThreeParts(ReadRegistryString(kAgentRegistryKey, L"InstallVersion")));
}

AgentMainResult RunStartupSteps(CycleState& state) {
  if (AgentMainResult code = ApplyStartupSettings(state)) return code;
  if (AgentMainResult code = PrepareServerAndSettings(state)) return code;
  if (AgentMainResult code = ConnectToAppliance(state)) return code;
  return RegisterAndCheckIn(state);
}
