// DeviceIoControl on StorageHandles: the disk, volume and file-system controls in Windows byte layout,
// with Windows' buffer rules. `*returned` receives the bytes written. Controls a handle's object does
// not answer fail with kErrorInvalidFunction. Safe from several threads with one handle.
#pragma once

#include <cstdint>

#include "winsim/errors/win_error.h"
#include "winsim/storage/storage_handle.h"

namespace winsim {

inline constexpr std::uint32_t kIoctlDiskGetDriveGeometryEx = 0x000700A0;
inline constexpr std::uint32_t kIoctlDiskGetDriveLayoutEx = 0x00070050;
inline constexpr std::uint32_t kIoctlDiskIsWritable = 0x00070024;
inline constexpr std::uint32_t kIoctlDiskGetDiskAttributes = 0x000700F0;
inline constexpr std::uint32_t kIoctlDiskGetLengthInfo = 0x0007405C;
inline constexpr std::uint32_t kIoctlDiskGetPartitionInfoEx = 0x00070048;
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000;
inline constexpr std::uint32_t kFsctlGetNtfsVolumeData = 0x00090064;
inline constexpr std::uint32_t kFsctlGetRetrievalPointers = 0x00090073;
inline constexpr std::uint32_t kFsctlGetVolumeBitmap = 0x0009006F;
inline constexpr std::uint32_t kFsctlGetNtfsFileRecord = 0x00090068;
inline constexpr std::uint32_t kFsctlGetRetrievalPointerBase = 0x00090234;

inline constexpr std::uint32_t kMediaTypeRemovable = 11;
inline constexpr std::uint32_t kMediaTypeFixed = 12;
inline constexpr std::uint64_t kDiskAttributeOffline = 0x1;

// The controls and their answers:
//   IOCTL_DISK_GET_DRIVE_GEOMETRY_EX    disks: DISK_GEOMETRY_EX with 255 heads and 63 sectors, then the
//                                       DISK_PARTITION_INFO (56 bytes; a shorter buffer of at least 32
//                                       bytes takes what fits with kErrorMoreData, below 32 bytes
//                                       kErrorInsufficientBuffer)
//   IOCTL_DISK_GET_DRIVE_LAYOUT_EX      disks: DRIVE_LAYOUT_INFORMATION_EX (disk_layout.h);
//                                       kErrorInsufficientBuffer when it does not fit
//   IOCTL_DISK_IS_WRITABLE              disks: the profile's answer; volumes: success; shadow copies:
//                                       kErrorWriteProtect
//   IOCTL_DISK_GET_DISK_ATTRIBUTES      disks: GET_DISK_ATTRIBUTES (16 bytes; bit 0 offline)
//   IOCTL_DISK_GET_LENGTH_INFO          devices: the length (8 bytes)
//   IOCTL_DISK_GET_PARTITION_INFO_EX    volumes that fill one partition, and disks (the whole disk):
//                                       PARTITION_INFORMATION_EX (144 bytes)
//   IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS volumes: the count at offset 0 and 24-byte DISK_EXTENTs from
//                                       offset 8; a buffer of 32 bytes or more that is too small answers
//                                       kErrorMoreData with only the count written (the size needed is
//                                       8 + 24 x count), a smaller one kErrorInsufficientBuffer
//   FSCTL_GET_NTFS_VOLUME_DATA          volumes and shadow copies holding NTFS: NTFS_VOLUME_DATA_BUFFER
//                                       (96 bytes); other file systems kErrorInvalidFunction
//   IOCTL_STORAGE_QUERY_PROPERTY        disks and volumes: storage_services.h
//   FSCTL_GET_RETRIEVAL_POINTERS        streams: the input StartingVcn (8 bytes); RETRIEVAL_POINTERS_BUFFER
//                                       with as many extents as fit (16 + 16 each, at least 32 bytes),
//                                       kErrorMoreData while more follow, kErrorHandleEof from the end
//                                       on; Lcn -1 for a sparse run ("$MFT::$DATA", "$MFT::$BITMAP")
//   FSCTL_GET_RETRIEVAL_POINTER_BASE    volumes and shadow copies: the sectors in front of cluster 0
//                                       (8 bytes): 0, or the volume's "retrieval_pointer_base"
//   FSCTL_GET_NTFS_FILE_RECORD          volumes and shadow copies holding NTFS: the input file
//                                       reference (8 bytes; its low 48 bits count); the record, or the
//                                       nearest lower record in use when it is not in use (by the MFT
//                                       bitmap), fixed up: FileReferenceNumber (8; the returned
//                                       record's number, with its sequence number in the top 16 bits
//                                       under the volume's "ntfs_reference_sequence"), FileRecordLength
//                                       (4), the record; kErrorInsufficientBuffer below 12 + record
//                                       size, kErrorInvalidParameter without an input
//   FSCTL_GET_VOLUME_BITMAP             volumes and shadow copies holding NTFS: the input StartingLcn
//                                       (8 bytes, rounded down to a multiple of 8); VOLUME_BITMAP_BUFFER
//                                       {StartingLcn, BitmapSize = total clusters - StartingLcn, bits of
//                                       $Bitmap} with as many bytes as fit (at least 24 bytes; a shadow
//                                       copy's "volume_bitmap_bytes" caps the bytes of one answer),
//                                       kErrorMoreData when cut short, kErrorInvalidParameter from the
//                                       end on
WinError DeviceIoControl(const StorageHandle& handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned);

// NTFS_VOLUME_DATA_BUFFER, the answer of FSCTL_GET_NTFS_VOLUME_DATA (96 bytes, little-endian).
struct NtfsVolumeDataBuffer {
  std::int64_t VolumeSerialNumber = 0;
  std::int64_t NumberSectors = 0;
  std::int64_t TotalClusters = 0;
  std::int64_t FreeClusters = 0;
  std::int64_t TotalReserved = 0;
  std::uint32_t BytesPerSector = 0;
  std::uint32_t BytesPerCluster = 0;
  std::uint32_t BytesPerFileRecordSegment = 0;
  std::uint32_t ClustersPerFileRecordSegment = 0;
  std::int64_t MftValidDataLength = 0;
  std::int64_t MftStartLcn = 0;
  std::int64_t Mft2StartLcn = 0;
  std::int64_t MftZoneStart = 0;
  std::int64_t MftZoneEnd = 0;
};
inline constexpr std::uint32_t kNtfsVolumeDataBufferBytes = 96;

// FSCTL_GET_NTFS_VOLUME_DATA on `handle`, decoded. An answer shorter than the structure is
// kErrorInvalidData; `*data` is written only on success.
WinError QueryNtfsVolumeData(const StorageHandle& handle, NtfsVolumeDataBuffer* data);

}  // namespace winsim
