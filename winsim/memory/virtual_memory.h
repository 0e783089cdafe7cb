// VirtualAlloc(MEM_COMMIT, PAGE_READWRITE) and VirtualFree(MEM_RELEASE): committed, zero-filled
// memory on the allocation granularity (64 KiB), as unbuffered device reads need it. The caller owns
// each area until it frees it with the size it asked for. Safe from any thread.
#pragma once

#include <cstddef>

#include "winsim/errors/win_error.h"

namespace winsim {

// The allocation granularity (GetSystemInfo): areas and file-mapping views start on it.
inline constexpr std::size_t kAllocationGranularity = 65536;

// Null with `*error` set (kErrorNotEnoughMemory, or the test seam's code) when nothing was mapped.
void* VirtualAlloc(std::size_t size, WinError* error);
void VirtualFree(void* area, std::size_t size);
// Test seam: the next allocations fail with `error` (0 restores normal allocation).
void SetVirtualAllocFailure(WinError error);

}  // namespace winsim
