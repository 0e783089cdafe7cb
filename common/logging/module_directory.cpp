/*
 * Cuts the executable's path at its last slash or backslash; a path with neither comes back whole.
 */
#include "common/logging/module_directory.h"

#include "winsim/module/module.h"

std::wstring GetModuleDirectoryNoSlash() {
  std::wstring path = winsim::ExecutablePath();
  auto cut = path.find_last_of(L"/\\");
  return cut == std::wstring::npos ? path : path.substr(0, cut);
}

std::wstring GetModuleDirectory() { return GetModuleDirectoryNoSlash() + L"/"; }
