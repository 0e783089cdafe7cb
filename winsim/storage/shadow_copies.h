// Shadow copies of volumes: read-only devices "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN", each
// a byte copy of its volume when it was made, kept in machine state (StateDir("shadow_copies"), apart
// from the storage/ folder the image builder replaces): copies.json, replaced atomically under a lock,
// and HarddiskVolumeShadowCopyN.img. Every process on the machine root sees the same copies; numbers
// grow and are never reused. Functions only; safe from any thread and process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::storage {

struct ShadowCopy {
  std::uint32_t number = 0;
  std::wstring volumeGuid;  // the original volume, "{...}"
  std::filesystem::path image;
  std::uint32_t sectorSize = 512;

  // "\Device\HarddiskVolumeShadowCopyN".
  std::wstring DevicePath() const { return L"\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(number); }
};

std::vector<ShadowCopy> ListShadowCopies();
std::optional<ShadowCopy> FindShadowCopy(std::uint32_t number);

// Copies the volume that `volumeName` names (any device name of a volume, such as "\\?\Volume{G}" or
// "\\?\GLOBALROOT\Device\HarddiskVolumeN", a trailing backslash allowed) into a new shadow copy.
// Holes of the volume image stay holes in the copy.
WinError CreateShadowCopy(std::wstring_view volumeName, ShadowCopy* created);
// Removes the copy and its image; kErrorFileNotFound when there is none of that number.
WinError DeleteShadowCopy(std::uint32_t number);

}  // namespace winsim::storage
