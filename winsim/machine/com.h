// COM initialisation as a per-thread counter. CoInitializeEx gives S_OK on a thread's first call and
// S_FALSE on later ones; CoInitializeSecurity gives S_OK once per process and RPC_E_TOO_LATE after.
// The machine profile's "com": {"initialize": hr, "security": hr} forces those results, so callers'
// error paths can be exercised. Only a successful CoInitializeEx adds to the count; RPC_E_CHANGED_MODE
// marks the thread as initialised by someone else. Thread-safe; the counts are per thread.
#pragma once

#include <cstdint>

namespace winsim {

using HResult = std::int32_t;

inline constexpr HResult kSFalse = 1;
inline constexpr HResult kRpcEChangedMode = static_cast<HResult>(0x80010106);
inline constexpr HResult kRpcETooLate = static_cast<HResult>(0x80010119);
inline constexpr HResult kCoENotInitialized = static_cast<HResult>(0x800401F0);
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr std::uint32_t kCoinitMultithreaded = 0;

inline bool Succeeded(HResult hr) { return hr >= 0; }

HResult CoInitializeEx(std::uint32_t coinit);
// Authentication level and impersonation level as asked; the stand-in records nothing else.
HResult CoInitializeSecurity(std::uint32_t authnLevel, std::uint32_t impLevel, std::uint32_t capabilities);
void CoUninitialize();

// True when the calling thread has COM (its own or another component's initialisation).
bool ComInitializedOnThisThread();
// The calling thread's count of initialisations not yet undone, and its CoUninitialize calls.
int ComInitCountOnThisThread();
int ComUninitializeCallsOnThisThread();

}  // namespace winsim
