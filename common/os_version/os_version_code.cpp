/*
 * Turns the major and minor version, and where needed the suite, service pack or build number,
 * into one small code by going through the versions from old to new.
 */
#include "common/os_version/os_version_code.h"

#include <cstdint>

int ComputeOsVersionCode(const winsim::OsVersionInfoEx& v, bool serverR2) {
  const std::uint32_t major = v.majorVersion, minor = v.minorVersion;
  if (major < 5 || (major == 5 && minor == 0)) return 0;
  if (major == 5) {
    if (minor == 1) return 1;
    if (minor == 2) {
      if (v.suiteMask & winsim::kVerSuiteWhServer) return 2;
      return serverR2 ? 4 : 3;
    }
    return 3;
  }
  if (major == 6) {
    if (minor == 0) return 5;
    if (minor == 1) return v.servicePackMajor == 0 ? 6 : 7;
    if (minor == 2) return 8;
    return 9;
  }
  if (major == 10) {
    // The bounds are inclusive: build 14393 gives 10, 14394 gives 11 and 17764 gives 12.
    if (v.buildNumber <= 14393) return 10;
    if (v.buildNumber <= 17763) return 11;
    return 12;
  }
  return 13;
}

int CurrentOsVersionCode() {
  winsim::OsVersionInfoEx version;
  winsim::WinError error = 0;
  // A failed query gives the same code as a version newer than those known.
  if (!winsim::GetVersionEx(&version, &error)) return 13;
  return ComputeOsVersionCode(version, winsim::GetSystemMetricsServerR2() > 0);
}
