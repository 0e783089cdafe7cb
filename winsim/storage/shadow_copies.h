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
#include "winsim/storage/storage_profile.h"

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
// Removes the copy and its image; kErrorFileNotFound when there is none of that number. When the
// profile's shadow-copy switches of its volume say "keep_released", the image is moved to
// ReleasedShadowCopyImage(number) instead (replacing one kept there before).
WinError DeleteShadowCopy(std::uint32_t number);

// Where the image of released copy `number` is kept: StateDir("shadow_copies")/released/
// HarddiskVolumeShadowCopyN.img (present only when it was kept).
std::filesystem::path ReleasedShadowCopyImage(std::uint32_t number);

// The switches that apply to copies of the volume `volumeGuid`; none when the profile has none.
ShadowCopyFaults ShadowCopyFaultsOf(std::wstring_view volumeGuid);

}  // namespace winsim::storage
