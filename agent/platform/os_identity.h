// Identification of the running Windows: name, edition, service pack, build, release and version
// texts, the version code other parts compare against, and the workstation flag, merged from the
// CurrentVersion registry key, WMI's Win32_OperatingSystem and the version query. DetectOsVersion
// runs once per process (CPlatformInfo keeps the result); the rest are pure functions. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/os_version/os_version_code.h"
#include "winsim/machine/os_version.h"

using OsFieldMap = std::map<std::wstring, std::wstring>;

struct OsIdentity {
  OsFieldMap fields;
  int versionCode = 13;
  bool isWorkstation = false;
};

std::optional<OsIdentity> DetectOsVersion();

// The name shown to the appliance; `architecture` is the native architecture code.
std::wstring OsDisplayName(const OsIdentity& identity, bool keepMicrosoft, std::uint32_t architecture);
std::wstring OsName(const OsIdentity& identity);
std::wstring OsCsdVersion(const OsIdentity& identity);
std::wstring OsVersionText(const OsIdentity& identity);

// The pieces, for the tests and the platform code.
OsFieldMap ReadOsRegistryFields();
OsFieldMap QueryOsWmiFields();
OsFieldMap MakeOsVersionFields(const winsim::OsVersionInfoEx& version, bool serverR2);
OsFieldMap MergeOsFields(const std::vector<OsFieldMap>& maps);
std::wstring OsNameFromVersion(const winsim::OsVersionInfoEx& version, bool serverR2);
std::wstring EditionNameFromProductType(std::uint32_t productType);
// The edition GetProductInfo reports for the version (the empty text without it).
std::wstring ProductEditionName(const winsim::OsVersionInfoEx& version);
// major "." minor "." build, all decimal.
std::wstring FormatOsVersionText(const winsim::OsVersionInfoEx& version);
std::wstring ArchitectureText(std::uint32_t architecture);
std::wstring SpaceOutEditionId(const std::wstring& editionId);

inline constexpr wchar_t kOsWmiQuery[] =
    L"SELECT Name, OperatingSystemSKU,CSDVersion, BuildNumber, Version, OSArchitecture ,ServicePackMajorVersion, "
    L"ServicePackMinorVersion FROM Win32_OperatingSystem";
