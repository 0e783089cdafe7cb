// Storage facilities beside the disk layer, fed by the machine profile's "storage" member:
//   IOCTL_STORAGE_QUERY_PROPERTY (StorageDeviceProperty, standard query) on disks and volumes (a
//     volume answers for the disk of its first extent): the 8-byte STORAGE_DESCRIPTOR_HEADER, or the
//     STORAGE_DEVICE_DESCRIPTOR in Windows layout with the disk's "bus_type" (default 11, SATA),
//     "vendor" and "product" texts ("storage.disks[i]");
//   GetStorageDependencyInformation of a volume: "storage.dependencies" {"{volume guid}": [{"device_id":
//     2 | 3, "flags": n, "host_volume": "\\?\Volume{..}\"}]}, "storage.virtdisk_missing" makes the
//     library unavailable;
//   the iSCSI initiator: "storage.iscsi" {"missing": bool, "sessions": [{"id": text, "targets":
//     ["127.0.0.1"], "devices": [disk numbers]}]}.
// The pointer-bearing answers are typed records that keep Windows' protocol of a first call answering
// ERROR_INSUFFICIENT_BUFFER (122) with the size needed. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim {

inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr std::uint32_t kBusTypeIscsi = 9;

namespace storage {
struct Device;
// The query-property control of the device dispatcher.
WinError QueryStorageProperty(const Device& device, const void* in, std::uint32_t inSize, void* out,
                              std::uint32_t outSize, std::uint32_t* returned);
}  // namespace storage

inline constexpr std::uint32_t kVirtualStorageTypeVhd = 2;
inline constexpr std::uint32_t kVirtualStorageTypeVhdx = 3;
inline constexpr std::uint32_t kDependentDiskFlagRemote = 0x8;
// The bytes of the answer's header and of each STORAGE_DEPENDENCY_INFO_TYPE_2 (64-bit layout).
inline constexpr std::uint32_t kDependencyInfoHeaderBytes = 8;
inline constexpr std::uint32_t kDependencyInfoEntryBytes = 48;

struct StorageDependencyEntry {
  std::uint32_t dependencyTypeFlags = 0;
  std::uint32_t virtualStorageDeviceId = 0;
  std::wstring hostVolumeName;
};

// The dependencies of volume `volumeName` ("\\?\Volume{G}\"): with `bufferSize` below the size the
// answer takes, kErrorInsufficientBuffer and that size in *sizeUsed; kErrorProcNotFound without the
// library; an unknown volume kErrorFileNotFound.
WinError GetStorageDependencyInformation(std::wstring_view volumeName, std::uint32_t bufferSize,
                                         std::vector<StorageDependencyEntry>* entries, std::uint32_t* sizeUsed);

struct IScsiSession {
  std::wstring id;
  std::vector<std::wstring> targetAddresses;  // one per connection
};

// With *bufferSize below the size of the list, kErrorInsufficientBuffer and that size; else the list.
WinError GetIScsiSessionListW(std::uint32_t* bufferSize, std::vector<IScsiSession>* sessions);
// With *deviceCount below the session's device count, kErrorInsufficientBuffer and that count; else
// the device numbers of the session's disks. An unknown session is kErrorInvalidParameter.
WinError GetDevicesForIScsiSessionW(std::wstring_view sessionId, std::uint32_t* deviceCount,
                                    std::vector<std::uint32_t>* deviceNumbers);

}  // namespace winsim
