// The mount paths of volumes, as GetVolumePathNamesForVolumeNameW reports them, from the machine
// profile: "volumes": {"\\?\Volume{guid}\": ["C:\", "D:\mnt\data\"]}. Functions only; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "winsim/errors/win_error.h"

namespace winsim {

// Writes the volume's mount paths into `buffer` (`size` characters) as a multi-string: each path with
// its terminator, then one more terminator. `*needed` receives the characters that takes. Returns
// kErrorSuccess, kErrorMoreData when `size` is too small (nothing written), or kErrorFileNotFound for
// a volume the machine does not have.
WinError GetVolumePathNamesForVolumeName(std::wstring_view volumeName, wchar_t* buffer, std::uint32_t size,
                                         std::uint32_t* needed);

}  // namespace winsim
