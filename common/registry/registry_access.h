// The agent's registry helpers over HKEY_LOCAL_MACHINE, always in the 32-bit view (the agent is a
// 32-bit program), and the record of the executable's own version. No function reports errors:
// failures give empty texts or false. Safe from any thread.
#pragma once

#include <optional>
#include <string>

inline constexpr wchar_t kAgentRegistryKey[] = L"SOFTWARE\\Voduzo\\Agent";
inline constexpr wchar_t kRunRegistryKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value's text up to its first NUL (at most 261 characters) whatever its type; empty for a
// missing key or value or a value over 522 bytes.
std::wstring ReadRegistryString(const std::wstring& key, const std::wstring& name);
// The same with a buffer of `bufferBytes` (the program entry's AGENT_PATH read uses 520).
std::wstring ReadRegistryStringLimited(const std::wstring& key, const std::wstring& name, std::size_t bufferBytes);
bool DeleteRegistryValue(const std::wstring& key, const std::wstring& name);
// REG_MULTI_SZ when `multi`, else REG_SZ; the data is the text and one NUL.
bool WriteRegistryString(const std::wstring& key, const std::wstring& name, const std::wstring& text, bool multi);
// A missing subkey gives "" (even with a default); a missing value the default (or ""); REG_SZ and
// REG_EXPAND_SZ their text, unexpanded; REG_MULTI_SZ its strings joined by '|'; other types "".
std::wstring ReadRegistryValueText(const std::wstring& subkey, const std::wstring& name,
                                   const std::optional<std::wstring>& defaultText = std::nullopt);

struct ModuleVersionInfo {
  std::wstring fileVersionText;  // FileVersion of the first translation; empty when unreadable
};
// Filled on first use.
const ModuleVersionInfo& GetModuleVersionInfo();
// The build's product version, "a.b.c".
std::string AgentVersionText();
