/*
 * Runs one appliance call and turns its Thrift errors into a raw log line and false.
 */
#include "agent/cycle/appliance_call.h"

#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

bool ApplianceStep(const CSafeClient<BackupManagerClientEx>& client,
                   const std::function<void(BackupManagerClientEx&)>& call) {
  CLogManager& log = CLogManager::GetInstance();
  try {
    CallAppliance(client, call);
    return true;
  } catch (const rezeze::InvalidOperation& e) {
    // Caught ahead of TException, its base class, whose handler would otherwise take this error
    // and log it under the other prefix.
    log.LogRaw(kLogToFile, L"InvalidOperation: %S.\r\n", voduzo::EscapeOutsideText(e.Why));
  } catch (const apache::thrift::TException& e) {
    log.LogRaw(kLogToFile, L"TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
  }
  return false;
}
