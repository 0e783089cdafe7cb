// The volume queries of the simulated machine (enumeration, drive types, volume information, free
// space, mount paths, volume names of mount points, DOS device names), answered from the storage
// section of the machine profile. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

// Without a storage section the machine has no volumes, except for the short forms the profile had
// before it: "volumes" ({"\\?\Volume{g}\": [mount paths]}) for the mount-path and mount-point calls,
// and "drives" ({"C:": "\Device\..."}, default C: on HarddiskVolume2) for the DOS device names.

inline constexpr WinError kErrorUnrecognizedVolume = 1005;

inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;

// A volume enumeration (FindFirstVolumeW's handle): the enumerated volumes as they were when it
// started, in profile order. Move-only; one thread at a time.
class VolumeFind {
 public:
  VolumeFind() = default;
  VolumeFind(VolumeFind&& other) noexcept { *this = std::move(other); }
  VolumeFind& operator=(VolumeFind&& other) noexcept {
    names_ = std::move(other.names_);
    next_ = std::exchange(other.next_, 0);
    open_ = std::exchange(other.open_, false);
    return *this;
  }
  VolumeFind(const VolumeFind&) = delete;
  VolumeFind& operator=(const VolumeFind&) = delete;
  bool valid() const { return open_; }

 private:
  friend WinError FindFirstVolumeW(wchar_t*, std::uint32_t, VolumeFind*);
  friend WinError FindNextVolumeW(VolumeFind&, wchar_t*, std::uint32_t);
  friend WinError FindVolumeClose(VolumeFind&);
  std::vector<std::wstring> names_;
  std::size_t next_ = 0;
  bool open_ = false;
};

// Writes the first volume name ("\\?\Volume{g}\") with its terminator into `name` (`length`
// characters). kErrorNoMoreFiles without volumes; kErrorFilenameExceedsRange when it does not fit.
WinError FindFirstVolumeW(wchar_t* name, std::uint32_t length, VolumeFind* find);
// The next name; kErrorNoMoreFiles after the last.
WinError FindNextVolumeW(VolumeFind& find, wchar_t* name, std::uint32_t length);
WinError FindVolumeClose(VolumeFind& find);

// The drive type of a volume root ("C:\", "D:\Data\", "\\?\Volume{g}\"); kDriveNoRootDir otherwise.
std::uint32_t GetDriveTypeW(std::wstring_view root);

struct VolumeInformation {
  std::wstring label;
  std::uint32_t serial = 0;
  std::uint32_t maxComponentLength = 255;
  std::uint32_t flags = 0;
  std::wstring fileSystem;
};
// `root` must end in a backslash (kErrorInvalidName); a folder that is not a volume root gives
// kErrorDirNotRoot, a volume without a known file system kErrorUnrecognizedVolume.
WinError GetVolumeInformationW(std::wstring_view root, VolumeInformation* info);

// Total and free bytes of the volume holding `directory`, from its file system's allocation data; a
// folder on no volume of the machine answers what its host file system says. Any output may be null.
WinError GetDiskFreeSpaceExW(std::wstring_view directory, std::uint64_t* freeToCaller, std::uint64_t* total,
                             std::uint64_t* totalFree);

// The cluster layout of a volume from its file system's boot sector and allocation data: `root` is a
// volume root ("C:\", "\\?\Volume{g}\") or a shadow copy's device with a backslash
// ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN\"). The clusters are 64-bit here (Windows'
// DWORDs would cap them). A volume's "free_space" fault answers here too. Any output may be null.
WinError GetDiskFreeSpaceW(std::wstring_view root, std::uint32_t* sectorsPerCluster, std::uint32_t* bytesPerSector,
                           std::uint64_t* freeClusters, std::uint64_t* totalClusters);

// Writes the volume's mount paths into `buffer` (`size` characters) as a multi-string: each path with
// its terminator, then one more terminator. `*needed` receives the characters that takes. Returns
// kErrorMoreData when `size` is too small (nothing written), kErrorFileNotFound for a volume the
// machine does not have, kErrorInvalidName for a name that is not "\\?\Volume{g}\".
WinError GetVolumePathNamesForVolumeNameW(std::wstring_view volumeName, wchar_t* buffer, std::uint32_t size,
                                          std::uint32_t* needed);
// The "\\?\Volume{g}\" name of a mount point ("C:\", "D:\Data\", compared without regard to case).
WinError GetVolumeNameForVolumeMountPointW(std::wstring_view mountPoint, std::wstring* volumeName);
// The mount point of the volume holding `fileName` (the longest mount prefix, whether or not the file
// exists), with its trailing backslash.
WinError GetVolumePathNameW(std::wstring_view fileName, std::wstring* volumePath);

// One DOS device name and its device; a device of none makes the query for it fail.
struct DosDevice {
  std::wstring name;
  std::optional<std::wstring> device;
};
// Every DOS device name of the machine: drive letters, "Volume{g}" of the enumerated volumes,
// "PhysicalDriveN", "HarddiskVolumeN" and the profile's "dos_names".
std::vector<DosDevice> DosDevices();

// QueryDosDeviceW: for a name, its device as a multi-string; for no name (null), every name. Returns
// the characters written, both final terminators included, or 0 with `*lastError`
// (kErrorInsufficientBuffer while `size` is too small, kErrorFileNotFound for an unknown name).
std::uint32_t QueryDosDeviceW(const wchar_t* deviceName, wchar_t* buffer, std::uint32_t size, WinError* lastError);

}  // namespace winsim
