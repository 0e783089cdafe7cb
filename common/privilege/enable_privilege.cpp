/*
 * Opens the process token, looks up the identifier behind the name and then adjusts the token with
 * it. The first step that returns non-zero ends the call; all three failures share one return
 * code, so the logged text is what tells them apart.
 */
#include "common/privilege/enable_privilege.h"

#include "common/logging/log_manager.h"
#include "winsim/privileges/privileges.h"

namespace priv = winsim::privileges;

std::uint32_t EnablePrivilege(const std::wstring& name) {
  CLogManager& log = CLogManager::GetInstance();
  priv::Token token;
  if (priv::OpenProcessToken(priv::kTokenAdjustPrivileges | priv::kTokenQuery, &token) != 0) {
    log.LogWarning(kLogToFile, L"Failed OpenProcessToken\n");
    return winsim::kErrorFunctionFailed;
  }
  priv::Luid luid;
  if (priv::LookupPrivilegeValue(name, &luid) != 0) {
    log.LogWarning(kLogToFile, L"Failed LookupPrivilegeValue\n");
    return winsim::kErrorFunctionFailed;
  }
  winsim::WinError lastError = 0;
  if (priv::AdjustTokenPrivileges(token, luid, true, &lastError) != 0) {
    log.LogWarning(kLogToFile, L"Failed AdjustTokenPrivileges\n");
    return winsim::kErrorFunctionFailed;
  }
  return 0;  // also when lastError says the token does not hold it
}
