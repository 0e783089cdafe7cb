// The two lookups the volume discovery and the volume-to-disk mapping share: the machine's volume GUID
// names, and the disk extents one volume occupies. Functions only; they run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/unique_handle.h"
#include "winsim/errors/win_error.h"

// One extent as the system reports it.
struct DiskExtent {
  std::uint32_t diskNumber = 0;
  std::int64_t startingOffset = 0;
  std::int64_t extentLength = 0;
};

// Every volume GUID name ("\\?\Volume{...}\") in enumeration order; no result when the first
// FindFirstVolumeW fails.
std::optional<std::vector<std::wstring>> EnumerateVolumes();

// Appends the volume's disk extents in the order the system reports them, without a log line. The
// answer buffer grows while the system answers ERROR_MORE_DATA, so any number of extents is read.
// False on any other failure, with the code in `*lastError`.
bool ReadVolumeDiskExtents(const volume_loader::CUniqueHandle& volume, std::vector<DiskExtent>& extents,
                           winsim::WinError* lastError = nullptr);

// ReadVolumeDiskExtents with each extent logged as a raw line.
// The answer buffer grows while the system answers ERROR_MORE_DATA. False on any other failure, with
// the code in `*lastError` for the caller's log line.
bool QueryVolumeDiskExtents(const volume_loader::CUniqueHandle& volume, std::vector<DiskExtent>& extents,
                            winsim::WinError* lastError = nullptr);
