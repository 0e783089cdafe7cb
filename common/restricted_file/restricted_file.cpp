/*
 * Each function converts the wide path to UTF-8, makes one winsim call and reduces its error code
 * to true or false, logging the code on failure.
 */
#include "common/restricted_file/restricted_file.h"

#include "common/logging/log_manager.h"
#include "common/text/text_convert.h"
#include "winsim/acl/owner_only_file.h"

bool ApplyRestrictedDaclToPath(const std::wstring& path) {
  const winsim::WinError result = winsim::RestrictToOwner(WideToUtf8(path));
  if (result == winsim::kErrorSuccess) return true;
  // The code is logged in decimal here, while a failed creation logs it in hex.
  CLogManager::GetInstance().LogVerbose(kLogToFile, L"First SetNamedSecurityInfo call failed: %u\r\n", result);
  return false;
}

bool CreateFileWithRestrictedDacl(const std::wstring& path) {
  const winsim::WinError result = winsim::CreateOwnerOnlyFile(WideToUtf8(path));
  if (result == winsim::kErrorSuccess) return true;
  CLogManager::GetInstance().LogVerbose(kLogToFile, L"Failed CreateFileW (0x%08lx)\r\n", result);
  return false;
}
