// The programs' Uninstall entries of HKEY_LOCAL_MACHINE (one registry view at a time): each subkey's
// DisplayName and UninstallString, wide as stored. Read anew at each call; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winsim/registry/registry.h"

inline constexpr wchar_t kUninstallKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct UninstallEntry {
  std::wstring subkey;
  std::wstring displayName;      // empty when missing or not a text
  std::wstring uninstallString;  // empty when missing or not a text
};

// A text value of an open key up to its first NUL: empty when missing or not a text type.
std::wstring ReadOpenKeyText(const winsim::registry::Key& key, const std::wstring& name);

// Every subkey in enumeration order (one that cannot be enumerated or opened is skipped); none when
// the Uninstall key itself cannot be opened. `view` is kKeyWow64_32Key or kKeyWow64_64Key.
std::optional<std::vector<UninstallEntry>> ReadUninstallEntries(std::uint32_t view);
