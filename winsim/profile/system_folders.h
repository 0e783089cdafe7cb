// The Windows, system and roaming application-data folders as the folder calls report them, from the
// machine profile ("folders": {"windows": "...", "system": "...", "appdata": "..."}; defaults
// C:\Windows, C:\Windows\system32 and C:\Users\Default\AppData\Roaming; a member set to null makes
// the call fail), and the environment variables that name folders. Narrow texts are UTF-8. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr int kCsidlAppData = 26;
inline constexpr int kCsidlWindows = 36;
inline constexpr int kCsidlSystem = 37;
inline constexpr std::uint32_t kMaxPath = 260;
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);

// As GetWindowsDirectoryW/A: copies the folder and its terminator into `buffer` (`size` characters)
// and returns its length; when it does not fit, returns the size it needs (terminator included) and
// copies nothing; 0 on failure with `*lastError` set.
std::uint32_t GetWindowsDirectoryW(wchar_t* buffer, std::uint32_t size, WinError* lastError);
std::uint32_t GetWindowsDirectoryA(char* buffer, std::uint32_t size, WinError* lastError);

// As SHGetFolderPathW/A with SHGFP_TYPE_CURRENT: fills `path` (kMaxPath characters) for CSIDL 26, 36
// or 37 and returns kSOk; an HRESULT failure otherwise (unknown CSIDL, a failing profile entry, or a
// folder of kMaxPath characters or more).
std::int32_t SHGetFolderPathW(int csidl, wchar_t* path);
std::int32_t SHGetFolderPathA(int csidl, char* path);

// As ExpandEnvironmentStringsW: every "%NAME%" of a variable the machine has is replaced by its
// value (names without regard to case); others stay as written. SystemRoot and windir are the
// Windows folder above; the other variables come from the profile's "environment" member
// ({"ProgramData": "C:\\ProgramData", ...}).
std::wstring ExpandEnvironmentStringsW(std::wstring_view text);

}  // namespace winsim
