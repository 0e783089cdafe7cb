#include "agent/appliance/appliance_session.h"

#include <thrift/Thrift.h>

#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"

namespace {

void LogLibraryOutput(const char* text) {
  CLogManager::GetInstance().LogWarning(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(text));
}

}  // namespace

std::string StartApplianceCommandLog() {
  CLogManager& log = CLogManager::GetInstance();
  log.SelectChannel(kChannelAgent);
  log.EnableFileLog();
  apache::thrift::GlobalOutput.setOutputFunction(LogLibraryOutput);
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
  Registrator& registrator = *session.registrator;
  if (!registrator.ResolveServer()) {
    *cause = "no server known: set SERVER in " + config.path();
    return std::nullopt;
  }
  if (!registrator.GetPort()) {
    *cause = "no usable port: set PORT in " + config.path();
    return std::nullopt;
  }
  if (!registrator.Connect(nullptr)) {
    *cause = "cannot connect to the appliance at " +
             voduzo::EscapeOutsideText(registrator.GetServerAddress().value_or("")) + ":" +
             std::to_string(*registrator.GetPort());
    return std::nullopt;
  }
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
  if (const CApplianceFeatures::LoadResult loaded = session.features.load_nothrow(session.client); !loaded.ok) {
    *cause = "cannot read the appliance's features: " + voduzo::EscapeOutsideText(loaded.error);
    return std::nullopt;
  }
  return session;
}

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

std::optional<TransferSettings> PrepareTransfer(ApplianceSession& session, std::string* cause) {
  Registrator& registrator = *session.registrator;
  rezeze::VolumeTransferServer server;
  try {
    ClientLock<BackupManagerClientEx> appliance(session.client);
    server = appliance->startBackup();
  } catch (const apache::thrift::TException& e) {
    *cause = "startBackup failed: " + voduzo::EscapeOutsideText(e.what());
    return std::nullopt;
  }
  if (server.port < 0) {
    *cause = "Server could not allocate port";
    return std::nullopt;
  }
  TransferSettings settings;
  settings.selfSigned = registrator.UseSelfSignedCertificates();
  settings.flushSupported = session.features.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE);
  settings.socketTimeoutGiven =
      CConfigFile::GetInstance("default", "rezeze.cfg").HasNonEmptyValue(setting::kSocketTimeout);
  settings.socketTimeout = static_cast<std::int32_t>(registrator.GetSocketTimeout());
  settings.directToCloud = registrator.GetRegistrationMode() == DirectToCloud;
  settings.host = server.ipAddress.empty() || server.ipAddress == "0.0.0.0"
                      ? registrator.GetServerAddress().value_or("")
                      : server.ipAddress;
  settings.port = server.port;
  settings.permId = registrator.GetPermId().value_or("");
  return settings;
}
