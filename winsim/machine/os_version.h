// The version query of the machine (GetVersionExW with OSVERSIONINFOEXW, GetProductInfo, the
// SM_SERVERR2 metric) from the machine profile's "os" member: {"major", "minor", "build", "csd",
// "sp_major", "sp_minor", "suite_mask", "product_type", "server_r2", "product_info", "fails"}.
// Without a profile the machine is a Windows 10 22H2 workstation. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

struct OsVersionInfoEx {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::wstring csdVersion;  // at most 127 characters, as the 128-character field holds
  std::uint16_t servicePackMajor = 0;
  std::uint16_t servicePackMinor = 0;
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;
};

inline constexpr std::uint8_t kVerNtWorkstation = 1;
inline constexpr std::uint8_t kVerNtDomainController = 2;
inline constexpr std::uint8_t kVerNtServer = 3;
inline constexpr std::uint16_t kVerSuiteWhServer = 0x8000;

// False with `*lastError` set when the profile says the query fails ("fails": true).
bool GetVersionEx(OsVersionInfoEx* info, WinError* lastError);
// The address of GetProductInfo in kernel32: absent when the profile's "product_info" is null or
// missing (systems before Vista); otherwise the call gives that product type.
std::optional<std::uint32_t> GetProductInfo(std::uint32_t major, std::uint32_t minor, std::uint32_t spMajor,
                                            std::uint32_t spMinor);
// GetSystemMetrics(SM_SERVERR2).
int GetSystemMetricsServerR2();

}  // namespace winsim
