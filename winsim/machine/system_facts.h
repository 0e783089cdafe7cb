// Machine facts that Linux has, each overridable by the machine profile: the fully qualified host
// name ("computer_name"), total physical memory ("memory_bytes"), physical processor cores
// ("cpu_cores"), the time zone bias ("time_zone_bias", minutes with UTC = local + bias, daylight not
// counted), the user's UI language ("ui_language": {"language": "en", "country": "US"}; live from
// LANG). Also the volume object name of a mount point (from the profile's "volumes" map), the base
// address of the cloud instance metadata service and the seeding of the stand-in registry from the
// profile. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

// GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified).
bool GetComputerNameDnsFullyQualified(std::wstring* name, WinError* lastError);
// GlobalMemoryStatusEx's total physical memory; false when the profile sets it to null.
bool GetTotalPhysicalMemory(std::uint64_t* bytes, WinError* lastError);
// Number of physical processor cores; 0 when unknown.
std::uint32_t PhysicalProcessorCores();
// GetTimeZoneInformation's Bias; false (TIME_ZONE_ID_INVALID) when the profile sets it to null.
bool GetTimeZoneBias(std::int32_t* bias, WinError* lastError);
// The ISO 639 language and ISO 3166 country names of the user's default UI language; either may be
// absent (GetLocaleInfo fails).
struct UiLanguageNames {
  std::optional<std::wstring> language;
  std::optional<std::wstring> country;
};
UiLanguageNames GetUserDefaultUiLanguageNames();
// GetVolumeNameForVolumeMountPointW: the "\\?\Volume{..}\" name whose profile mount paths include
// `mountPoint` (compared ignoring case); kErrorFileNotFound otherwise.
WinError GetVolumeNameForVolumeMountPoint(const std::wstring& mountPoint, std::wstring* volumeName);
// "http://169.254.169.254" unless WINSIM_METADATA_URL or the profile's "metadata_base_url" says else.
std::string MetadataServiceBaseUrl();
// Writes the profile's "registry": {"64" | "32" | "both": {"<key>": {"<value>": text | integer | [texts]}}}
// into the registry stand-in (REG_SZ, REG_DWORD, REG_MULTI_SZ). Returns the first failure.
WinError SeedRegistryFromProfile();

}  // namespace winsim
