// Window stations and desktops of the process, as a recorder: the calls keep the state Windows would
// (the process's current station, open stations and desktops by name with handle counts) and write
// each step into a journal that tests read; any step can be scripted to fail. The process starts on
// "WinSta0". Process-wide state behind a mutex; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::stations {

using Handle = std::uint64_t;  // 0 = none

inline constexpr WinError kErrorBusy = 170;
inline constexpr WinError kErrorProcNotFound = 127;

// GetProcessWindowStation: the current station, or 0 (scripted failure) with `*lastError`.
Handle GetProcessWindowStation(WinError* lastError);
// CreateWindowStationW with all access: opens the station of that name when it exists.
WinError CreateWindowStation(std::wstring_view name, Handle* station);
// SetProcessWindowStation: kErrorInvalidHandle for a closed or unknown handle.
WinError SetProcessWindowStation(Handle station);
// CloseWindowStation: kErrorBusy for the process's current station, as Windows refuses it.
WinError CloseWindowStation(Handle station);
// GetUserObjectInformationW(UOI_NAME) of a station or desktop handle.
WinError GetObjectName(Handle object, std::wstring* name);

// Whether CreateDesktopExW can be found (scripted: kCreateDesktopExLookup).
bool CreateDesktopExAvailable();
// CreateDesktopExW / CreateDesktopW with all access, on the current station.
WinError CreateDesktopEx(std::wstring_view name, std::uint32_t heapKb, Handle* desktop);
WinError CreateDesktop(std::wstring_view name, Handle* desktop);
WinError CloseDesktop(Handle desktop);

// Test view and scripting.
enum class Step {
  kGetProcessStation,
  kCreateStation,
  kSetStation,
  kGetName,
  kCloseStation,
  kCreateDesktopExLookup,
  kCreateDesktopEx,
  kCreateDesktop,
  kCloseDesktop,
};
// The step fails with `error` from now on (0 ends the failure).
void ScriptFailure(Step step, WinError error);
// One line per successful call: "create VoduzoStation", "set WinSta0", "close desktop VoduzoDesktop", ...
std::vector<std::string> Journal();
std::wstring CurrentStationName();
// False when the process's current station has been closed (every later desktop call would fail).
bool CurrentStationIsOpen();
// Back to the start: on WinSta0, nothing open, no script, empty journal.
void Reset();

}  // namespace winsim::stations
