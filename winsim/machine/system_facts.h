// Machine facts that Linux has, each overridable by the machine profile: the fully qualified host
// name ("computer_name"), total physical memory ("memory_bytes"), physical processor cores
// ("cpu_cores"), the time zone bias ("time_zone_bias", minutes with UTC = local + bias, daylight not
// counted), the user's UI language ("ui_language": {"language": "en", "country": "US"}; live from
// LANG), the firmware kind ("firmware": "bios" | "uefi"; live: the EFI folder in sysfs), the processor
// facts ("cpu": {"count": n, "native_machine": IMAGE_FILE_MACHINE, "process_machine": IMAGE_FILE_MACHINE
// of a WOW64 process or 0, "is_wow64_process2": false when kernel32 lacks it, "processor_architecture":
// PROCESSOR_ARCHITECTURE of the native system information}; live: uname and the hardware concurrency;
// "hypervisor_vendor" belongs to cpuid.h). Also the base address of the cloud instance metadata
// service and the seeding of the stand-in registry from the profile. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

// GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified).
bool GetComputerNameDnsFullyQualified(std::wstring* name, WinError* lastError);
// MAX_COMPUTERNAME_LENGTH: the longest NetBIOS name.
inline constexpr std::uint32_t kMaxComputerNameLength = 15;
// GetComputerNameW: the NetBIOS name, from the same fact as the name above: its first label, in upper
// case, cut to kMaxComputerNameLength characters. `*size` is the buffer's size in characters; on
// success the name and its terminator are copied and `*size` is the name's length. When they do not
// fit, false with kErrorBufferOverflow and `*size` the size needed, terminator included.
bool GetComputerNameW(wchar_t* buffer, std::uint32_t* size, WinError* lastError);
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

// GetFirmwareEnvironmentVariableW: the bytes written, or 0 with `*lastError`. No variable is kept: a
// BIOS machine answers kErrorInvalidFunction, a UEFI machine kErrorEnvVarNotFound.
std::uint32_t GetFirmwareEnvironmentVariableW(const std::wstring& name, const std::wstring& guid, void* buffer,
                                              std::uint32_t size, WinError* lastError);

inline constexpr std::uint16_t kImageFileMachineUnknown = 0;
inline constexpr std::uint16_t kImageFileMachineI386 = 0x014C;
inline constexpr std::uint16_t kImageFileMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kImageFileMachineArm64 = 0xAA64;
inline constexpr std::uint16_t kProcessorArchitectureIntel = 0;
inline constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
inline constexpr std::uint16_t kProcessorArchitectureArm64 = 12;

// The SYSTEM_INFO fields the system reads.
struct SystemInfo {
  std::uint16_t processorArchitecture = 0;
  std::uint32_t pageSize = 4096;
  std::uint32_t numberOfProcessors = 0;
  std::uint32_t allocationGranularity = 65536;
};
// The machine's own system information.
void GetNativeSystemInfo(SystemInfo* info);
// The system information as the process sees it: a WOW64 process sees its own architecture.
void GetSystemInfo(SystemInfo* info);
// Whether kernel32 exports IsWow64Process2 (Windows 10 1709 and later).
bool HasIsWow64Process2();
// IsWow64Process2 for the current process: `processMachine` is kImageFileMachineUnknown unless the
// process runs under WOW64. kErrorInvalidFunction where kernel32 lacks it.
WinError IsWow64Process2(std::uint16_t* processMachine, std::uint16_t* nativeMachine);
// "http://169.254.169.254" unless WINSIM_METADATA_URL or the profile's "metadata_base_url" says else.
std::string MetadataServiceBaseUrl();
// Writes the profile's "registry": {"64" | "32" | "both": {"<key>": {"<value>": text | integer | [texts]}}}
// into the registry stand-in (REG_SZ, REG_DWORD, REG_MULTI_SZ). Returns the first failure.
WinError SeedRegistryFromProfile();

}  // namespace winsim
