// The calling process's scheduling class and current directory. Safe from any thread; the current
// directory is process-wide, so only start-up code and the service worker change it.
#pragma once

#include <cstdint>
#include <string>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kIdlePriorityClass = 0x40;

// Applies the class as a nice value (below normal = +5) to the calling thread and the threads it
// starts afterwards, which is how Linux applies a process's priority.
WinError SetPriorityClass(std::uint32_t priorityClass);

// The current directory, or empty when it cannot be read or is longer than `maxChars` - 1.
std::wstring GetCurrentDirectory(std::size_t maxChars = 260);
WinError SetCurrentDirectory(const std::wstring& path);

}  // namespace winsim
