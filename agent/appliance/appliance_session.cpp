/*
 * Opens a command's session with the appliance and starts a backup over it. OpenApplianceSession
 * works from the GUID through server, port, connection and registration to the features, and ends
 * at the first step that fails. PrepareTransfer then starts the backup and merges the answer with
 * what the registrator, the features and rezeze.cfg say. The appliance calls made directly here
 * hold a ClientLock, and failures come back as an empty optional or false.
 */
#include "agent/appliance/appliance_session.h"

#include <thrift/Thrift.h>

#include <stdexcept>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "protocol/connection/connection_settings.h"

std::string StartApplianceCommandLog() {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  LogTransportDiagnostics();
  return " (details in " + WideToUtf8(GetModuleDirectory()) + "rezeze.log)";
}

std::optional<ApplianceSession> OpenApplianceSession(CConfigFile& config, std::string* cause) {
  ApplianceSession session;
  session.guid = config.GetValue(setting::kGuid);
  if (session.guid.empty()) {
    *cause = "this machine has no GUID in " + config.path() + ": run voduzo-register first";
    return std::nullopt;
  }
  session.registrator = std::make_unique<Registrator>(config);
  // The session owns the registrator through a pointer, so this reference stays good while the
  // session is filled.
  Registrator& registrator = *session.registrator;
  if (!registrator.ResolveServer()) {
    *cause = "no server known: set SERVER in " + config.path();
    return std::nullopt;
  }
  if (!registrator.GetPort()) {
    *cause = "no usable port: set PORT in " + config.path();
    return std::nullopt;
  }
  // The port was tested just above, so the message may dereference it; the address is still read
  // with a fallback.
  if (!registrator.Connect(nullptr)) {
    *cause = "cannot connect to the appliance at " +
             voduzo::EscapeOutsideText(registrator.GetServerAddress().value_or("")) + ":" +
             std::to_string(*registrator.GetPort());
    return std::nullopt;
  }
  // No value means that the check itself could not be made, false that the appliance does not know
  // this machine; only the second calls for registering.
  const std::optional<bool> registered = registrator.CheckRegistration();
  if (!registered) {
    *cause = "the registration check failed";
    return std::nullopt;
  }
  if (!*registered) {
    *cause = "this machine (guid " + voduzo::EscapeOutsideText(session.guid) +
             ") is not registered: run voduzo-register first";
    return std::nullopt;
  }
  session.client = registrator.GetSafeClient();
  // The error may carry text sent by the appliance, so it is escaped before it goes into the
  // one-line cause.
  if (const CApplianceFeatures::LoadResult loaded = session.features.load_nothrow(session.client); !loaded.ok) {
    *cause = "cannot read the appliance's features: " + voduzo::EscapeOutsideText(loaded.error);
    return std::nullopt;
  }
  return session;
}

// False stands for both a plain "no" and a failed Thrift call; only the failed call leaves a
// warning in the log.
bool CanTransferDumps(const CSafeClient<BackupManagerClientEx>& client) {
  try {
    ClientLock<BackupManagerClientEx> appliance(client);
    return appliance->canTransferDumps();
  } catch (const apache::thrift::TException& e) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"canTransferDumps TException: %S \r\n",
                                          voduzo::EscapeOutsideText(e.what()));
    return false;
  }
}

std::optional<rezeze::VolumeTransferServer> StartBackupOnAppliance(const CSafeClient<BackupManagerClientEx>& client) {
  CLogManager& log = CLogManager::GetInstance();
  try {
    ClientLock<BackupManagerClientEx> appliance(client);
    // A standard exception rather than a Thrift one, so an empty client ends in the last handler
    // and is logged as an error.
    if (appliance.get() == nullptr) throw std::runtime_error("no appliance connection");
    return appliance->startBackup();
  } catch (const rezeze::InvalidOperation& e) {
    // The handlers run from the most derived type to the base: InvalidOperation is a TException,
    // which is itself a std::exception, so another order would hide the narrower ones.
    log.LogRaw(kLogToFile, L"startBackup: InvalidOperation: %S \r\n", voduzo::EscapeOutsideText(e.Why));
  } catch (const apache::thrift::TException& e) {
    log.LogRaw(kLogToFile, L"startBackup: TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
  } catch (const std::exception& e) {
    log.LogError(kLogToFile, L"startBackup: exception thrown: %S.\r\n", voduzo::EscapeOutsideText(e.what()));
  }
  return std::nullopt;
}

std::optional<TransferSettings> PrepareTransfer(const CSafeClient<BackupManagerClientEx>& client,
                                                Registrator& registrator, CApplianceFeatures& features,
                                                std::string& reason) {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Voduzo Agent Service (%s) starting transfer.\r\n", GetModuleVersionInfo().fileVersionText);
  const RegistrationMode mode = registrator.GetRegistrationMode();
  // The local flag decides three things below: the mode named in the log, the replacement of the
  // any address and the default for compression.
  const bool local = mode == Appliance;
  const std::string server = registrator.GetServerAddress().value_or("");
  log.LogVerbose(kLogToFile, L"Zuvuzi Zevarud address: %S in %s mode.\r\n", voduzo::EscapeOutsideText(server),
                 local ? L"local" : L"cloud");

  const std::optional<rezeze::VolumeTransferServer> answer = StartBackupOnAppliance(client);
  // StartBackupOnAppliance has already logged the cause; `reason` stays untouched, which the
  // session overload relies on.
  if (!answer) return std::nullopt;
  TransferSettings settings;
  settings.selfSigned = registrator.UseSelfSignedCertificates();
  settings.host = answer->ipAddress;
  settings.port = answer->port;
  settings.directToCloud = mode == DirectToCloud;
  if (settings.port < 0) {
    // Appended, not assigned, so a text the caller already holds stays in front and is logged with
    // it.
    reason += "Server could not allocate port";
    log.LogError(kLogToFile, L"%S \r\n", reason);
    return std::nullopt;
  }
  if (local && settings.host == "0.0.0.0") settings.host = server;
  log.LogVerbose(kLogToFile, L"Cloudserver address: %S.\r\n", voduzo::EscapeOutsideText(settings.host));

  CConfigFile& config = CConfigFile::GetInstance("default", "rezeze.cfg");
  settings.permId = registrator.GetPermId().value_or("");
  settings.socketTimeout = static_cast<std::int32_t>(registrator.GetSocketTimeout());
  // The time-out above holds a number even when none is configured, so this flag tells a
  // configured one from the default.
  settings.socketTimeoutGiven = config.HasNonEmptyValue(setting::kSocketTimeout);
  settings.flushSupported = features.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE);  // held and on
  settings.compressionAlgorithm = config.GetValue(setting::kCompressionAlgorithm);
  settings.compressionLevel = config.GetUnsignedOr(setting::kCompressionLevel, 0);
  // The last argument is the default without a setting: on outside local mode, off in it.
  settings.useCompression = config.GetBoolText(setting::kUseCompression, !local);
  return settings;
}

std::optional<TransferSettings> PrepareTransfer(ApplianceSession& session, std::string* cause) {
  std::string reason;
  std::optional<TransferSettings> settings =
      PrepareTransfer(session.client, *session.registrator, session.features, reason);
  // An empty reason can only come from a failed startBackup, since a negative port always adds its
  // own text.
  if (!settings) *cause = reason.empty() ? "startBackup failed" : reason;
  return settings;
}
