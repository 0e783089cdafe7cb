// Zirovad's cluster maps of a snapshot device (a path as the snapshot listing gives it, no trailing
// backslash): its NTFS volume data, its allocation bitmap, the clusters of its shadow-storage, paging,
// hibernation and swap files and catalog, and the backup privilege those file queries need. Failures
// are logged to the run log at level 1; the bitmaps are the caller's and keep what was set before a
// failure. Functions of one call, for Zirovad's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/errors/win_error.h"
#include "winsim/storage/device_control.h"

class CChunkBitmap;

namespace zirovad {

using NtfsVolumeData = winsim::NtfsVolumeDataBuffer;

inline constexpr std::uint32_t kBackupPrivilegeFailed = 1627;
// FSCTL_GET_VOLUME_BITMAP answers in pieces of up to this many bitmap bytes (134217728 clusters).
inline constexpr std::uint32_t kVolumeBitmapPieceBytes = 16 * 1024 * 1024;
// FSCTL_GET_RETRIEVAL_POINTERS answers in pieces of up to this many extents (a 1616-byte buffer).
inline constexpr std::uint32_t kRetrievalPointersPieceExtents = 100;

// The device's FSCTL_GET_NTFS_VOLUME_DATA answer.
bool GetNtfsVolumeData(const std::wstring& device, NtfsVolumeData* data);

// Enables SeBackupPrivilege in the process token: 0, or kBackupPrivilegeFailed after a log line. A
// privilege the token does not hold is not a failure (the system accepted the adjustment).
std::uint32_t EnableBackupPrivilege();

// Appends the names (no folder) of the device's shadow-storage files (those the pattern
// "\System Volume Information\{*}{*}" matches), in listing order. No such file: true with nothing
// appended; a device without the folder, or a listing cut short, fails.
bool GetStoreFiles(const std::wstring& device, std::vector<std::wstring>* names);

// Sets the clusters of the file's unnamed data stream (`path` + "::$DATA", opened with backup
// semantics). Extents without clusters (LCN -1) are passed over; extents are cut at the bitmap's end.
// Logs "<name> extent count <n>" at level 5 in every case.
bool MarkFileClusters(const std::wstring& path, CChunkBitmap* bitmap);

// The names MarkSystemFiles marks below a device: the paging, hibernation and swap files, and the
// shadow-storage catalog (a file the "{*}{*}" store files' pattern does not match).
extern const wchar_t* const kSystemFiles[4];
// MarkFileClusters on each of kSystemFiles that exists on the device; false when a marking failed.
bool MarkSystemFiles(const std::wstring& device, CChunkBitmap* bitmap);

// Sets the clusters the device's allocation bitmap marks, reading it in pieces of up to
// kVolumeBitmapPieceBytes; bits past the bitmap's end are left out. False when the device cannot be
// opened (logged here) or a piece cannot be read, `*error` (may be null) then holding the error, which
// the caller logs.
bool GetAllocationBitmap(const std::wstring& device, CChunkBitmap* bitmap, winsim::WinError* error = nullptr);

}  // namespace zirovad
