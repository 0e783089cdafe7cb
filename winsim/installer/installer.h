// Windows Installer, as the product meets it: the property table of a package (MsiOpenPackage and
// MsiGetProperty), read from the package with the host's msitools, and the record that the
// msiexec.exe stand-in (msiexec_main.cpp, placed in <Windows folder>\system32) keeps of each run.
// Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::installer {

inline constexpr WinError kErrorUnknownProperty = 1608;
inline constexpr WinError kErrorInstallPackageInvalid = 1620;
inline constexpr WinError kErrorInstallFailure = 1603;
inline constexpr WinError kErrorInvalidCommandLine = 1639;

// The value of property `name` of the package at `packagePath` (Windows form or host path).
// kErrorFileNotFound, kErrorInstallPackageInvalid when the package cannot be read, or
// kErrorUnknownProperty.
WinError GetPackageProperty(std::wstring_view packagePath, std::string_view name, std::string* value);

// One run of the msiexec.exe stand-in: its arguments after the program name, and its exit code.
struct InstallerRun {
  std::vector<std::string> arguments;
  std::uint32_t exitCode = 0;
};
// The runs of this machine root, oldest first (none when the stand-in never ran).
std::vector<InstallerRun> ReadInstallerRuns();
// Appends a run to the record.
void RecordInstallerRun(const InstallerRun& run);
// The record's file (absent until the first run).
std::string InstallerRunsFile();

}  // namespace winsim::installer
