// The storage section of the machine profile ("storage" in machine_profile.json): the machine's disks
// and volumes as image files, read into plain records with their shape checked. Records are immutable
// and shared; ReadStorageSection re-reads the profile at each call (parsing again only when its text
// or the machine root changed), so every process on one root sees one machine. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::storage {

// Members (offsets and lengths in bytes; image paths absolute or under the machine root; unknown
// members are ignored):
//   "disks": [{"number": N, "image": path, "sector_size": 512 | 4096, "media_type": 12 | 11,
//              "writable": 0 | Win32 code, "offline": bool, "faults": {disk faults}}]
//   "volumes": [{"guid": "{8-4-4-4-12}", "device_number": N, "image": path,
//                "partition": {"disk": N, "number": n} | "extents": [{"disk", "offset", "length"}],
//                "drive_type": 3, "mounts": ["C:\\", "D:\\Data\\"], "enumerated": true,
//                "files_root": path, "overrides": {..}, "faults": {volume faults}}]
//   "faults": {machine faults}, "dos_names": {"Name": "\\Device\\Path"},
//   "shadow_copy_faults": {"C:" | "C:\\" | "{guid}": {shadow-copy faults}}
//   "folder_space": {"D:\\lc": {"capacity": bytes, "available": bytes} | {"error": Win32 code}}: what
//            GetDiskFreeSpaceExW answers for that folder and those below it when they lie on no
//            volume of the profile (a cache folder of a size no test can make)
//
// Fault switches, each answering with the Win32 code given (an integer):
//   machine: "find_first_volume" (FindFirstVolumeW).
//   disk:    "open" (CreateFileW), "geometry" (IOCTL_DISK_GET_DRIVE_GEOMETRY_EX), "geometry_bytes" (the
//            geometry succeeds with only that many bytes), "bytes_per_sector" (the geometry's
//            BytesPerSector, e.g. 256; reads keep the disk's real sector size), "layout"
//            (IOCTL_DISK_GET_DRIVE_LAYOUT_EX), "writable" (IOCTL_DISK_IS_WRITABLE), "attributes"
//            (IOCTL_DISK_GET_DISK_ATTRIBUTES), "bad_ranges".
//   volume:  "information" (GetVolumeInformationW), "mount_paths" (GetVolumePathNamesForVolumeNameW: a
//            code, "234 once" for one ERROR_MORE_DATA per process before the real answer, or
//            "empty list"), "free_space" (GetDiskFreeSpaceExW), "extents"
//            (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), "open" (CreateFileW of the device), "ntfs_data"
//            (FSCTL_GET_NTFS_VOLUME_DATA), "retrieval_pointer_base" (FSCTL_GET_RETRIEVAL_POINTER_BASE
//            on the volume and its shadow copies), "bad_ranges".
//   "bad_ranges": [{"offset": o, "length": l, "error": 23}]: a device read touching [o, o + l) fails
//            with that code (offsets on the disk, or on the volume).
//   shadow copies, keyed by their source volume (a drive or folder mount, or the GUID) and applied to
//            every copy made of it, whenever it was made: "open" (CreateFileW of the copy's device),
//            "volume_bitmap" (FSCTL_GET_VOLUME_BITMAP on the copy), "volume_bitmap_bytes": n (at least 1:
//            one FSCTL_GET_VOLUME_BITMAP answer of the copy carries at most n bitmap bytes, with
//            kErrorMoreData while more follow, whatever the caller's buffer), "bad_ranges" (offsets on the copy),
//            "keep_released": true, which keeps a deleted copy's image aside under the machine root
//            (ReleasedShadowCopyImage), so a verifier can compare what was sent with its snapshot, and
//            "denied_files": ["\\Windows\\x.dat", ...], files inside the copy (from its root, compared
//            without regard to case) whose CreateFileW gives kErrorAccessDenied, opened as files or
//            through their data stream ("\\Windows\\x.dat::$DATA").
// Volume overrides replace what the image says: "file_system" (e.g. "CSVFS", "ReFS"), "flags"
// (file-system flags, e.g. 32768 for compressed), "label", "serial", "retrieval_pointer_base" (the
// sectors in front of cluster 0 that FSCTL_GET_RETRIEVAL_POINTER_BASE answers; 0 otherwise).
struct BadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  WinError error = 0;
};

struct DiskFaults {
  std::optional<WinError> open;
  std::optional<WinError> geometry;
  std::optional<std::uint32_t> geometryBytes;
  std::optional<std::uint32_t> bytesPerSector;
  std::optional<WinError> layout;
  std::optional<WinError> writable;
  std::optional<WinError> attributes;
  std::vector<BadRange> badRanges;
};

enum class MountPathsFault : std::uint8_t { none, error, moreDataOnce, emptyList };

// NTFS faults of a volume, which its shadow copies share:
//   "ntfs_read_patches": [{"offset": o, "hex": "46494c45"}]: device reads see these bytes at those
//            volume offsets (a torn or stale record), while FSCTL_GET_NTFS_FILE_RECORD answers from
//            the image as it is;
//   "ntfs_hidden_records": [r, ...]: FSCTL_GET_NTFS_FILE_RECORD treats these records as not in use;
//   "ntfs_mft_bitmap_bytes": n: the stream "$MFT::$BITMAP" is n bytes long;
//   "ntfs_reference_sequence": true: FSCTL_GET_NTFS_FILE_RECORD answers a reference with the record's
//            sequence number in its top 16 bits.
struct BytePatch {
  std::uint64_t offset = 0;
  std::string bytes;
};

struct NtfsFaults {
  std::vector<BytePatch> readPatches;
  std::vector<std::uint64_t> hiddenRecords;
  std::optional<std::uint64_t> mftBitmapBytes;
  bool referenceSequence = false;
};

struct VolumeFaults {
  std::optional<WinError> information;
  MountPathsFault mountPaths = MountPathsFault::none;
  WinError mountPathsError = 0;
  std::optional<WinError> freeSpace;
  std::optional<WinError> extents;
  std::optional<WinError> open;
  std::optional<WinError> ntfsData;
  std::optional<WinError> retrievalPointerBase;
  std::vector<BadRange> badRanges;
  NtfsFaults ntfs;
};

struct ShadowCopyFaults {
  std::optional<WinError> open;
  std::optional<WinError> volumeBitmap;
  std::optional<std::uint32_t> volumeBitmapBytes;
  std::optional<std::filesystem::path> volumeBitmapHold;
  std::vector<BadRange> badRanges;
  bool keepReleased = false;
  std::vector<std::wstring> deniedFiles;
};

struct VolumeOverrides {
  std::optional<std::wstring> fileSystem;
  std::optional<std::uint32_t> flags;
  std::optional<std::wstring> label;
  std::optional<std::uint32_t> serial;
  std::optional<std::uint64_t> retrievalPointerBase;
};

struct DiskEntry {
  std::uint32_t number = 0;
  std::filesystem::path image;
  std::uint32_t sectorSize = 512;
  std::uint32_t mediaType = 12;
  WinError writable = 0;
  bool offline = false;
  DiskFaults faults;
};

struct Extent {
  std::uint32_t disk = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PartitionRef {
  std::uint32_t disk = 0;
  std::uint32_t number = 0;  // as IOCTL_DISK_GET_DRIVE_LAYOUT_EX numbers it
};

struct VolumeEntry {
  std::wstring guid;  // "{...}", lower case
  std::uint32_t deviceNumber = 0;
  std::filesystem::path image;
  std::optional<PartitionRef> partition;  // either this
  std::vector<Extent> extents;            // or this (empty when placed by partition)
  std::uint32_t driveType = 3;
  std::vector<std::wstring> mounts;  // each ends with '\'
  bool enumerated = true;
  std::filesystem::path filesRoot;
  VolumeOverrides overrides;
  VolumeFaults faults;
  ShadowCopyFaults shadowCopyFaults;  // for the copies made of this volume

  // "\\?\Volume{...}\".
  std::wstring VolumeName() const { return L"\\\\?\\Volume" + guid + L"\\"; }
  // "\Device\HarddiskVolumeN".
  std::wstring DevicePath() const { return L"\\Device\\HarddiskVolume" + std::to_wstring(deviceNumber); }
};

// The space GetDiskFreeSpaceExW answers for a folder on no profile volume.
struct FolderSpace {
  std::wstring folder;  // as the profile spells it, without a trailing backslash
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
  std::optional<WinError> error;
};

struct StorageSection {
  std::vector<DiskEntry> disks;
  std::vector<VolumeEntry> volumes;  // in profile order
  std::optional<WinError> findFirstVolumeFault;
  std::vector<std::pair<std::wstring, std::wstring>> dosNames;
  std::vector<FolderSpace> folderSpace;

  const DiskEntry* FindDisk(std::uint32_t number) const;
  // `guid` with braces, any case.
  const VolumeEntry* FindVolumeByGuid(std::wstring_view guid) const;
  const VolumeEntry* FindVolumeByDeviceNumber(std::uint32_t number) const;
  // The entry of the longest folder that is `path` or holds it (whole components, any case).
  const FolderSpace* FindFolderSpace(std::wstring_view path) const;
};

// The profile's storage section: `section` is null when the profile has none (`error` empty) or when
// it is malformed (`error` says what is wrong).
struct StorageSectionRead {
  std::shared_ptr<const StorageSection> section;
  std::string error;
};
StorageSectionRead ReadStorageSection();
// The section parsed from a profile text; for tests and tools.
StorageSectionRead ParseStorageSection(std::string_view profileJson);

// Windows' case folding for names compared without regard to case.
std::wstring FoldCase(std::wstring_view text);

// The volume whose mount is the longest prefix of `path` ("X:\..." with '\' or '/'), compared without
// regard to case and by whole components; `*consumed` receives the characters of `path` the mount
// covers (its trailing backslash included when `path` has it), `*mount` (may be null) the mount as
// the profile spells it. Null when no mount matches.
const VolumeEntry* FindLongestMount(const StorageSection& section, std::wstring_view path, std::size_t* consumed,
                                    const std::wstring** mount = nullptr);

}  // namespace winsim::storage
