/*
 * Each function asks the winsim layer for one fact and turns the failures it handles into an empty
 * path or false, so a caller tests the result and not an error code.
 */
#include "tray/src/tray_helpers.h"

#include <optional>
#include <string>

#include "common/util/file_helpers.h"
#include "winsim/module/module.h"
#include "winsim/paths/path_mapper.h"
#include "winsim/profile/system_folders.h"
#include "winsim/scm/scm.h"
#include "winsim/text/utf.h"

std::filesystem::path GetExeDir() {
  const std::string path = winsim::ExecutablePathUtf8();
  // For "/opt/a/tray" the last separator is at 6 and the cut keeps 7 characters, "/opt/a/".
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return {};
  return std::filesystem::path(path.substr(0, last + 1));
}

std::filesystem::path GetLogFolder() {
  const std::wstring roaming = GetShellFolderPath(winsim::kCsidlAppData);
  if (roaming.empty()) return {};
  std::optional<std::filesystem::path> host;
  // Text the codec cannot convert counts as having no folder.
  try {
    host = winsim::ResolveWindowsPath(winsim::WideToUtf8(roaming));
  } catch (const winsim::TextCodecError&) {
    return {};
  }
  if (!host) return {};
  // Appending the empty component is what puts the separator at the end.
  return *host / "razira-dezudov" / "";
}

bool IsServiceRunning(std::wstring_view serviceName) {
  namespace scm = winsim::scm;
  scm::Manager manager;
  if (scm::OpenSCManager(scm::kManagerConnect | scm::kManagerEnumerateService, &manager) != winsim::kErrorSuccess)
    return false;
  scm::Service service;
  if (scm::OpenService(manager, serviceName, scm::kServiceQueryStatus, &service) != winsim::kErrorSuccess)
    return false;
  scm::ServiceStatus status;
  if (scm::QueryServiceStatus(service, &status) != winsim::kErrorSuccess) return false;
  return status.currentState == scm::kRunning;
}
