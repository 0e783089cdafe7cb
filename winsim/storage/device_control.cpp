/*
 * Answers device controls by turning a device's model or image into byte buffers in Windows
 * layout. DeviceIoControl clears the returned count, turns away handles without a device, applies
 * the device's control faults, then runs the handler that kControls pairs with the code, passing
 * the caller's buffers in a Request. A typical handler checks the device kind first, lets a
 * profile fault replace the real answer, builds little-endian bytes in a string and copies them
 * out. Some answers are all or nothing; others give what fits with kErrorMoreData, so that the
 * caller can go on from there. QueryNtfsVolumeData takes the same path and decodes the bytes.
 */
#include "winsim/storage/device_control.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/storage_services.h"

namespace winsim {
namespace {

using storage::Device;
using storage::GetLe;
using storage::PutBytes;
using storage::PutLe;
using Kind = StorageHandle::Kind;

// The arguments of one control call, valid only while it runs. Handlers may write through
// `returned` without a null check, because DeviceIoControl puts a local in its place when the
// caller passes none; `in` and `out` may still be null.
struct Request {
  const Device& device;
  const void* in;
  std::uint32_t inSize;
  void* out;
  std::uint32_t outSize;
  std::uint32_t* returned;
};

// Copies a whole answer, or nothing with kErrorInsufficientBuffer.
WinError Answer(const Request& r, const std::string& bytes) {
  // The size is tested before anything is copied, so a failed call leaves the buffer untouched and
  // the returned count at the 0 set by DeviceIoControl.
  if (r.out == nullptr || r.outSize < bytes.size()) return kErrorInsufficientBuffer;
  std::memcpy(r.out, bytes.data(), bytes.size());
  *r.returned = static_cast<std::uint32_t>(bytes.size());
  return kErrorSuccess;
}

WinError DriveGeometry(const Request& r) {
  if (r.device.kind != Kind::disk) return kErrorInvalidFunction;
  const storage::DiskModel& disk = *r.device.disk;
  const storage::DiskFaults& faults = disk.entry->faults;
  if (faults.geometry) return *faults.geometry;
  const std::uint32_t bps = faults.bytesPerSector.value_or(disk.entry->sectorSize);
  std::string g(56, '\0');
  // Cylinders are whole ones, rounded down: with 512-byte sectors one holds 255 x 63 x 512 =
  // 8,225,280 bytes, so a 1 GiB disk reports 130. A profile may set the sector size to 0, hence
  // the guard against dividing by it.
  PutLe<std::uint64_t>(g, 0, bps == 0 ? 0 : disk.size / (255ull * 63ull * bps));
  PutLe<std::uint32_t>(g, 8, disk.entry->mediaType);
  PutLe<std::uint32_t>(g, 12, 255);
  PutLe<std::uint32_t>(g, 16, 63);
  PutLe<std::uint32_t>(g, 20, bps);
  PutLe<std::uint64_t>(g, 24, disk.size);
  PutLe<std::uint32_t>(g, 32, 24);  // DISK_PARTITION_INFO.SizeOfPartitionInfo
  PutLe<std::uint32_t>(g, 36, disk.layout.style);
  if (disk.layout.style == storage::kPartitionStyleMbr) {
    PutLe<std::uint32_t>(g, 40, disk.layout.mbrSignature);
    PutLe<std::uint32_t>(g, 44, disk.layout.mbrChecksum);
  } else if (disk.layout.style == storage::kPartitionStyleGpt) {
    PutBytes(g, 40, disk.layout.gptDiskId.data(), 16);
  }
  // Shortens the answer itself, before the buffer is measured: cut to 32 bytes, it fills a 32-byte
  // buffer with kErrorSuccess and a count of 32, while the full 56 bytes would give kErrorMoreData
  // there.
  if (faults.geometryBytes) g.resize(std::min<std::size_t>(g.size(), *faults.geometryBytes));
  if (r.out == nullptr || r.outSize < 32) return kErrorInsufficientBuffer;
  const std::uint32_t n = std::min<std::uint32_t>(r.outSize, static_cast<std::uint32_t>(g.size()));
  std::memcpy(r.out, g.data(), n);
  *r.returned = n;
  return n < g.size() ? kErrorMoreData : kErrorSuccess;
}

WinError DriveLayout(const Request& r) {
  if (r.device.kind != Kind::disk) return kErrorInvalidFunction;
  if (r.device.disk->entry->faults.layout) return *r.device.disk->entry->faults.layout;
  return Answer(r, storage::EncodeDriveLayout(r.device.disk->layout));
}

WinError IsWritable(const Request& r) {
  switch (r.device.kind) {
    case Kind::disk: {
      const storage::DiskEntry& disk = *r.device.disk->entry;
      // The answer is the error code itself; no bytes are written and the count stays 0. The
      // profile's fault wins over the disk's own value.
      return disk.faults.writable.value_or(disk.writable);
    }
    case Kind::volume: return kErrorSuccess;
    case Kind::shadowCopy: return kErrorWriteProtect;
    default: return kErrorInvalidFunction;
  }
}

WinError DiskAttributes(const Request& r) {
  if (r.device.kind != Kind::disk) return kErrorInvalidFunction;
  const storage::DiskEntry& disk = *r.device.disk->entry;
  if (disk.faults.attributes) return *disk.faults.attributes;
  std::string a(16, '\0');
  // GET_DISK_ATTRIBUTES opens with a version field that holds the structure's size; the attribute
  // bits follow at offset 8, after four reserved bytes.
  PutLe<std::uint32_t>(a, 0, 16);
  PutLe<std::uint64_t>(a, 8, disk.offline ? kDiskAttributeOffline : 0);
  return Answer(r, a);
}

WinError LengthInfo(const Request& r) {
  std::string length(8, '\0');
  // There is no kind check here, so whatever device the handle has answers with its size in bytes.
  PutLe<std::uint64_t>(length, 0, r.device.size);
  return Answer(r, length);
}

WinError RetrievalPointerBase(const Request& r) {
  if (r.device.kind != Kind::volume && r.device.kind != Kind::shadowCopy) return kErrorInvalidFunction;
  std::string base(8, '\0');
  // The profile's value, else where a FAT volume's cluster heap starts (NTFS clusters start at 0).
  std::uint64_t sectors = 0;
  // A profile value spares the read of the boot sector. File systems other than FAT keep the 0 set
  // above.
  if (r.device.retrievalPointerBase) {
    sectors = *r.device.retrievalPointerBase;
  } else if (const storage::BootSectorFacts facts = storage::ReadBootSector(r.device.image);
             facts.kind == storage::FileSystemKind::fat12 || facts.kind == storage::FileSystemKind::fat16 ||
             facts.kind == storage::FileSystemKind::fat32) {
    sectors = facts.dataSectors;
  }
  PutLe<std::uint64_t>(base, 0, sectors);
  return Answer(r, base);
}

WinError PartitionInfo(const Request& r) {
  if (r.device.kind == Kind::disk) {
    // The whole disk is described as one entry that has only its length set, in the style of the
    // disk's own table.
    storage::LayoutEntry whole;
    whole.length = r.device.size;
    return Answer(r, storage::EncodePartitionInformation(r.device.disk->layout.style, whole));
  }
  if (r.device.kind != Kind::volume || r.device.volume->partition == nullptr) return kErrorInvalidFunction;
  return Answer(r, storage::EncodePartitionInformation(r.device.volume->partitionStyle, *r.device.volume->partition));
}

WinError VolumeDiskExtents(const Request& r) {
  if (r.device.kind != Kind::volume) return kErrorInvalidFunction;
  const storage::VolumeModel& volume = *r.device.volume;
  if (volume.entry->faults.extents) return *volume.entry->faults.extents;
  const std::size_t count = volume.extents.size();
  const std::size_t needed = 8 + 24 * count;
  // The floor of 32 bytes is the header plus one extent, and it holds whatever the count is. With
  // three extents 8 + 72 = 80 bytes are needed: a 40-byte buffer gets the count 3 and
  // kErrorMoreData, from which the caller can work out the size to retry with.
  if (r.out == nullptr || r.outSize < 32) return kErrorInsufficientBuffer;
  std::string answer(8, '\0');
  PutLe<std::uint32_t>(answer, 0, static_cast<std::uint32_t>(count));
  if (r.outSize < needed) {
    std::memcpy(r.out, answer.data(), answer.size());
    *r.returned = static_cast<std::uint32_t>(answer.size());
    return kErrorMoreData;
  }
  for (std::size_t i = 0; i < count; ++i) {
    PutLe<std::uint32_t>(answer, 8 + 24 * i, volume.extents[i].disk);
    PutLe<std::uint64_t>(answer, 16 + 24 * i, volume.extents[i].offset);
    PutLe<std::uint64_t>(answer, 24 + 24 * i, volume.extents[i].length);
  }
  return Answer(r, answer);
}

WinError NtfsVolumeData(const Request& r) {
  // The fault is looked up only for volumes, since `volume` is not known to be set for other
  // kinds; a shadow copy goes straight to its image.
  if (r.device.kind == Kind::volume && r.device.volume->entry->faults.ntfsData)
    return *r.device.volume->entry->faults.ntfsData;
  if (r.device.kind != Kind::volume && r.device.kind != Kind::shadowCopy) return kErrorInvalidFunction;
  std::string data;
  if (WinError error = storage::ReadNtfsVolumeData(r.device.image, &data); error != kErrorSuccess) return error;
  return Answer(r, data);
}

WinError StorageQueryProperty(const Request& r) {
  return storage::QueryStorageProperty(r.device, r.in, r.inSize, r.out, r.outSize, r.returned);
}

// RETRIEVAL_POINTERS_BUFFER from the starting VCN on: ExtentCount, StartingVcn (the start of the run
// holding it), then {NextVcn, Lcn} pairs, as many as fit; kErrorMoreData while more follow,
// kErrorHandleEof at or past the end.
WinError RetrievalPointers(const Request& r) {
  if (r.device.kind != Kind::stream) return kErrorInvalidFunction;
  if (r.in == nullptr || r.inSize < 8) return kErrorInvalidParameter;
  std::int64_t startingVcn = 0;
  std::memcpy(&startingVcn, r.in, 8);
  if (r.out == nullptr || r.outSize < 32) return kErrorInsufficientBuffer;
  const std::vector<storage::StreamRun>& runs = r.device.stream.runs;
  // Finds the run holding the starting VCN by skipping those that end at or before it, which
  // relies on runs being in VCN order. With runs of 4 clusters at 0 and 6 at 4, a start of 5
  // selects the second, so the answer's StartingVcn is 4 and its NextVcn 10. Passing that 10 back
  // in skips both runs and ends the listing.
  std::size_t first = 0;
  while (first < runs.size() && runs[first].vcn + runs[first].clusters <= startingVcn) ++first;
  if (first == runs.size() || startingVcn < 0) return kErrorHandleEof;
  // At least 1, thanks to the 32-byte minimum above, so each call makes progress. A partial pair
  // is never written: 47 bytes also hold just one.
  const std::size_t fit = (r.outSize - 16) / 16;
  const std::size_t count = std::min(fit, runs.size() - first);
  std::string answer(16 + 16 * count, '\0');
  PutLe<std::uint32_t>(answer, 0, static_cast<std::uint32_t>(count));
  PutLe<std::int64_t>(answer, 8, runs[first].vcn);
  for (std::size_t i = 0; i < count; ++i) {
    const storage::StreamRun& run = runs[first + i];
    PutLe<std::int64_t>(answer, 16 + 16 * i, run.vcn + run.clusters);
    PutLe<std::int64_t>(answer, 24 + 16 * i, run.lcn);
  }
  std::memcpy(r.out, answer.data(), answer.size());
  *r.returned = static_cast<std::uint32_t>(answer.size());
  return first + count < runs.size() ? kErrorMoreData : kErrorSuccess;
}

// VOLUME_BITMAP_BUFFER from the starting LCN (rounded down to a multiple of 8) on: StartingLcn,
// BitmapSize (clusters from StartingLcn), then as many bitmap bytes as fit (and as the copy's
// "volume_bitmap_bytes" lets one answer carry); kErrorMoreData when cut. Under "volume_bitmap_hold"
// it first waits in real time, so that neither a manual clock nor a time scale ends the hold.
WinError VolumeBitmap(const Request& r) {
  if (r.device.kind != Kind::volume && r.device.kind != Kind::shadowCopy) return kErrorInvalidFunction;
  if (const std::optional<std::filesystem::path>& hold = r.device.volumeBitmapHold) {
    // The marker file shows an outside observer that the control has arrived and is being held.
    // The wait comes before the parameter checks and the bitmap read, so the answer reflects the
    // image as it is after the release. An error while testing for the hold file counts as absent
    // and ends the wait.
    std::ofstream(hold->string() + ".waiting").flush();
    std::error_code error;
    while (std::filesystem::exists(*hold, error)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.in == nullptr || r.inSize < 8) return kErrorInvalidParameter;
  std::int64_t start = 0;
  std::memcpy(&start, r.in, 8);
  if (r.out == nullptr || r.outSize < 24) return kErrorInsufficientBuffer;
  std::vector<std::uint8_t> bits;
  std::uint64_t total = 0;
  if (WinError error = storage::ReadAllocationBitmap(r.device.image, &bits, &total); error != kErrorSuccess)
    return error;
  // The range is checked on the start as given, before rounding, so at least one cluster remains.
  // For 20 clusters and a start of 13, the start becomes 8, the size 12, and two bytes are needed,
  // taken from byte 1 of the bitmap.
  if (start < 0 || static_cast<std::uint64_t>(start) >= total) return kErrorInvalidParameter;
  start &= ~std::int64_t{7};
  const std::uint64_t size = total - static_cast<std::uint64_t>(start);
  const std::uint64_t needed = (size + 7) / 8;
  std::uint64_t fit = std::min<std::uint64_t>(needed, r.outSize - 16);
  // The cap can only lower what fits. A cut answer still reports the full remaining size in
  // BitmapSize, so the caller sees how much is left.
  if (r.device.volumeBitmapBytes) fit = std::min<std::uint64_t>(fit, *r.device.volumeBitmapBytes);
  std::string answer(16 + fit, '\0');
  PutLe<std::int64_t>(answer, 0, start);
  PutLe<std::int64_t>(answer, 8, static_cast<std::int64_t>(size));
  std::memcpy(answer.data() + 16, bits.data() + start / 8, fit);
  // Clears the bits past the last cluster, but only when the final byte is part of this answer.
  // With 12 clusters left, the mask is 0x0F.
  if (fit == needed && size % 8 != 0) answer.back() = static_cast<char>(answer.back() & ((1u << (size % 8)) - 1));
  std::memcpy(r.out, answer.data(), answer.size());
  *r.returned = static_cast<std::uint32_t>(answer.size());
  return fit < needed ? kErrorMoreData : kErrorSuccess;
}

// NTFS_FILE_RECORD_OUTPUT_BUFFER for the asked record or the nearest lower one in use.
WinError NtfsFileRecord(const Request& r) {
  if (r.device.kind != Kind::volume && r.device.kind != Kind::shadowCopy) return kErrorInvalidFunction;
  if (r.in == nullptr || r.inSize < 8) return kErrorInvalidParameter;
  const storage::MftImage* mft = nullptr;
  // An image whose table is not valid NTFS data answers as a control its file system does not
  // have; other errors pass through.
  if (WinError e = r.device.Mft(&mft); e != kErrorSuccess) return e == kErrorInvalidData ? kErrorInvalidFunction : e;
  const std::uint32_t size = mft->facts.bytesPerFileRecord;
  if (r.out == nullptr || r.outSize < 12 + size) return kErrorInsufficientBuffer;
  if (mft->recordCount == 0) return kErrorInvalidParameter;
  const storage::NtfsFaults& faults = r.device.ntfsFaults;
  // The top 16 bits of a file reference are a sequence number, which plays no part in the lookup:
  // 0x0005000000000010 asks for record 16. A number past the end is then lowered to the last
  // record, not refused.
  std::uint64_t number = GetLe<std::uint64_t>(r.in, 0) & 0x0000FFFFFFFFFFFFull;
  number = std::min(number, mft->recordCount - 1);
  std::string record;
  // Walks down until a record counts as in use. A hidden record is passed over as if free,
  // whatever the bitmap says. The test for 0 comes before the decrement, since the unsigned number
  // would otherwise wrap round.
  for (;; --number) {
    const bool hidden =
        std::find(faults.hiddenRecords.begin(), faults.hiddenRecords.end(), number) != faults.hiddenRecords.end();
    bool inUse = false;
    if (!hidden) {
      // Without a bitmap, the in-use flag in the record header (bit 0 at offset 22) decides, at
      // the price of one record read per step. With one, record 10 is bit 2 of byte 1, and a
      // record beyond its end counts as free.
      if (mft->bitmapBytes.empty()) {
        inUse = storage::ReadImageRecord(r.device.image, *mft, number, &record) && (GetLe<std::uint16_t>(record.data(), 22) & 1);
      } else {
        inUse = number / 8 < mft->bitmapBytes.size() &&
                (static_cast<unsigned char>(mft->bitmapBytes[number / 8]) >> (number % 8) & 1);
      }
    }
    if (inUse) break;
    if (number == 0) return kErrorInvalidParameter;
  }
  // Needed because the bitmap path has not read the record yet. The copy below relies on it being
  // as long as the record size checked against the buffer.
  if (!storage::ReadImageRecord(r.device.image, *mft, number, &record)) return kErrorInvalidData;
  std::uint64_t reference = number;
  // Offset 16 of the record header holds its sequence number: sequence 5 of record 16 gives
  // 0x0005000000000010.
  if (faults.referenceSequence) reference |= std::uint64_t{GetLe<std::uint16_t>(record.data(), 16)} << 48;
  std::string answer(12, '\0');
  PutLe<std::uint64_t>(answer, 0, reference);
  PutLe<std::uint32_t>(answer, 8, size);
  answer += record;
  std::memcpy(r.out, answer.data(), answer.size());
  *r.returned = static_cast<std::uint32_t>(answer.size());
  return kErrorSuccess;
}

// The controls answered; later units add theirs here.
struct Control {
  std::uint32_t code;
  WinError (*handler)(const Request&);
};
// Searched from the top, and the first match wins, so a code belongs here once. A handler added
// here has to check the device kind itself.
constexpr Control kControls[] = {
    {kIoctlDiskGetDriveGeometryEx, DriveGeometry},   {kIoctlDiskGetDriveLayoutEx, DriveLayout},
    {kIoctlDiskIsWritable, IsWritable},              {kIoctlDiskGetDiskAttributes, DiskAttributes},
    {kIoctlDiskGetLengthInfo, LengthInfo},           {kIoctlDiskGetPartitionInfoEx, PartitionInfo},
    {kIoctlVolumeGetVolumeDiskExtents, VolumeDiskExtents}, {kFsctlGetNtfsVolumeData, NtfsVolumeData},
    {kIoctlStorageQueryProperty, StorageQueryProperty},
    {kFsctlGetRetrievalPointers, RetrievalPointers},  {kFsctlGetNtfsFileRecord, NtfsFileRecord},
    {kFsctlGetVolumeBitmap, VolumeBitmap},            {kFsctlGetRetrievalPointerBase, RetrievalPointerBase},
};

}  // namespace

WinError DeviceIoControl(const StorageHandle& handle, std::uint32_t code, const void* in, std::uint32_t inSize,
                         void* out, std::uint32_t outSize, std::uint32_t* returned) {
  // Set up before any check, so that early failures also report 0 bytes.
  std::uint32_t ignored = 0;
  if (returned == nullptr) returned = &ignored;
  *returned = 0;
  if (!handle.valid()) return kErrorInvalidHandle;
  if (handle.device() == nullptr) return kErrorInvalidFunction;
  // Runs ahead of the lookup, so a fault also hits codes that have no handler or do not suit the
  // device's kind.
  for (const auto& [faulty, error] : handle.device()->controlFaults)
    if (faulty == code) return error;
  for (const Control& control : kControls) {
    if (control.code == code) return control.handler(Request{*handle.device(), in, inSize, out, outSize, returned});
  }
  return kErrorInvalidFunction;
}

WinError QueryNtfsVolumeData(const StorageHandle& handle, NtfsVolumeDataBuffer* data) {
  // Going through the public entry point means that control faults and kind checks apply here as
  // well.
  unsigned char b[kNtfsVolumeDataBufferBytes] = {};
  std::uint32_t returned = 0;
  if (WinError error = DeviceIoControl(handle, kFsctlGetNtfsVolumeData, nullptr, 0, b, sizeof b, &returned);
      error != kErrorSuccess)
    return error;
  if (returned < sizeof b) return kErrorInvalidData;
  using storage::GetLe;
  // Each field is decoded from its byte offset, so the result depends neither on the host's byte
  // order nor on how the structure is laid out in memory. The last field ends at 88 + 8 = 96.
  data->VolumeSerialNumber = GetLe<std::int64_t>(b, 0);
  data->NumberSectors = GetLe<std::int64_t>(b, 8);
  data->TotalClusters = GetLe<std::int64_t>(b, 16);
  data->FreeClusters = GetLe<std::int64_t>(b, 24);
  data->TotalReserved = GetLe<std::int64_t>(b, 32);
  data->BytesPerSector = GetLe<std::uint32_t>(b, 40);
  data->BytesPerCluster = GetLe<std::uint32_t>(b, 44);
  data->BytesPerFileRecordSegment = GetLe<std::uint32_t>(b, 48);
  data->ClustersPerFileRecordSegment = GetLe<std::uint32_t>(b, 52);
  data->MftValidDataLength = GetLe<std::int64_t>(b, 56);
  data->MftStartLcn = GetLe<std::int64_t>(b, 64);
  data->Mft2StartLcn = GetLe<std::int64_t>(b, 72);
  data->MftZoneStart = GetLe<std::int64_t>(b, 80);
  data->MftZoneEnd = GetLe<std::int64_t>(b, 88);
  return kErrorSuccess;
}

}  // namespace winsim
