/*
 * Opens simulated disks, volumes, shadow copies, NTFS streams and snapshot files as Device
 * objects, and reads bytes from those backed by images. OpenDevice fills in size, sector size,
 * fault settings and open files according to the kind of object. Device::Read then limits the
 * range, applies bad ranges, joins the pieces and lays patches on top. It takes files[0] as the
 * object's own image; on a disk, the volume images follow and sorted overlays say where each one
 * shows through. Stream and snapshot-file devices leave that list empty and carry a description
 * instead.
 */
#include "winsim/storage/device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>

#include "winsim/messages/system_error.h"
#include "winsim/profile/profile.h"
#include "winsim/storage/device_control.h"

namespace winsim::storage {
namespace {

// The file system reports errno values, turned here into Windows codes; 0 is success.
WinError OpenImage(FileSystem& files, const std::filesystem::path& path, UniqueFd* fd) {
  OpenOptions options;
  options.access = FileAccess::read;
  int error = files.Open(path.string(), options, fd);
  return error == 0 ? kErrorSuccess : Win32ErrorFromErrno(error);
}

// Reads all of [offset, offset + length) of one file; what lies past its end reads as zeros.
WinError ReadWhole(FileSystem& files, int fd, std::uint64_t offset, unsigned char* out, std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    std::size_t n = 0;
    // A read may return fewer bytes than asked, so the loop goes on from there: after 1000 of 4096
    // bytes it asks for 3096 more at offset + 1000.
    int error = files.ReadAt(fd, out + done, static_cast<std::size_t>(length - done), offset + done, &n);
    if (error != 0) return Win32ErrorFromErrno(error);
    // No error and no bytes means the end of the file. Filling the rest with zeros lets an image
    // be shorter than the size its device reports.
    if (n == 0) {
      std::memset(out + done, 0, static_cast<std::size_t>(length - done));
      break;
    }
    done += n;
  }
  return kErrorSuccess;
}

}  // namespace

WinError Device::Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done) const {
  *done = 0;
  // Starting exactly at the end is already end of file, even for a length of zero.
  if (offset >= size) return kErrorHandleEof;
  // A read across the end is shortened, not refused: with size 1000, offset 900 and length 200 it
  // covers 900 to 1000 and reports 100 bytes.
  const std::uint64_t end = std::min<std::uint64_t>(size, offset + length);
  for (const BadRange& bad : badRanges) {
    // One shared byte fails the whole read before a file is touched. With a bad range of 512 to
    // 1024, a read of [0, 512) passes and [0, 513) fails. If several ranges overlap the read, the
    // first in the list gives the error.
    if (offset < bad.offset + bad.length && bad.offset < end) return bad.error;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  // The search below is binary and compares overlay ends, so overlays must be sorted and must not
  // overlap. One that ends exactly at the start of the read is passed over.
  std::uint64_t at = offset;
  // The first overlay that ends after `at`.
  auto next = std::upper_bound(overlays.begin(), overlays.end(), at,
                               [](std::uint64_t value, const Overlay& o) { return value < o.start + o.length; });
  // Each round reads one piece from one file. With an overlay at 1000 of length 500, a read of
  // [900, 1600) takes 900 to 1000 from the disk image, 1000 to 1500 from the volume image and 1500
  // to 1600 from the disk image again.
  while (at < end) {
    std::uint64_t pieceEnd = end;
    WinError error = kErrorSuccess;
    if (next != overlays.end() && next->start <= at) {
      pieceEnd = std::min(end, next->start + next->length);
      error = ReadWhole(*fileSystem, files[next->file].get(), next->fileOffset + (at - next->start), out + (at - offset),
                        pieceEnd - at);
      // The piece ran to the end of this overlay or of the read, so the overlay is finished either
      // way.
      ++next;
    } else {
      if (next != overlays.end()) pieceEnd = std::min(end, next->start);
      error = ReadWhole(*fileSystem, files[0].get(), at, out + (at - offset), pieceEnd - at);
    }
    // The caller sees 0 bytes done on an error, though earlier pieces may already be in the
    // buffer.
    if (error != kErrorSuccess) return error;
    at = pieceEnd;
  }
  // Patches come last so that they win over file content, and later ones win over earlier ones. A
  // 4-byte patch at 1000 and a read from 1002 copy patch bytes 2 and 3 to the start of the buffer.
  for (const BytePatch& patch : ntfsFaults.readPatches) {
    const std::uint64_t from = std::max(offset, patch.offset);
    const std::uint64_t to = std::min(end, patch.offset + patch.bytes.size());
    if (from < to) std::memcpy(out + (from - offset), patch.bytes.data() + (from - patch.offset), to - from);
  }
  *done = static_cast<std::uint32_t>(end - offset);
  return kErrorSuccess;
}

WinError Device::Mft(const MftImage** mft) const {
  // The first caller loads the table while others wait. A returned error is kept like a result, so
  // later calls get it again without a new attempt. The pointer handed out refers to this Device
  // and must not outlive it.
  std::call_once(mftOnce_, [this] { mftError_ = LoadMftImage(image, &mft_); });
  *mft = &mft_;
  return mftError_;
}

namespace {

// The profile's "stream_overrides": {"$MFT::$DATA": {"size": n, "runs": ["vcn lcn clusters", ...]}}
// replaces a stream's size and runs (lcn -1: sparse), for run layouts mkntfs does not make. A stream
// is named by its path from the copy's root, without the leading backslash, in upper case:
// "$MFT::$BITMAP", "DATA\\SPARSE.BIN::$DATA".
void ApplyStreamOverride(const std::wstring& stream, NtfsStream* out) {
  std::string name;
  for (wchar_t c : stream) name.push_back(static_cast<char>(std::towupper(c)));
  // Size and runs are independent, so a profile may replace either alone. A negative size is
  // ignored.
  if (std::optional<std::int64_t> size = profile::Integer({"stream_overrides", name, "size"}); size && *size >= 0)
    out->size = static_cast<std::uint64_t>(*size);
  std::optional<std::vector<std::string>> runs = profile::TextList({"stream_overrides", name, "runs"});
  if (!runs) return;
  // A given list replaces every run, even when it is empty or its lines are dropped below.
  out->runs.clear();
  for (const std::string& text : *runs) {
    long long vcn = 0, lcn = 0, clusters = 0;
    // A line needs three numbers and at least one cluster. "0 -1 16" makes a sparse run of 16
    // clusters from the stream's start.
    if (std::sscanf(text.c_str(), "%lld %lld %lld", &vcn, &lcn, &clusters) != 3 || clusters <= 0) continue;
    out->runs.push_back({vcn, lcn, clusters});
  }
}

// Whether the copy's "denied_files" switch names the file at `path` (from the copy's root).
bool IsDeniedFile(const ShadowCopy& copy, std::wstring_view path) {
  // Both sides get a leading backslash before they are folded and compared, so the switch may name
  // a file with or without it.
  std::wstring rooted(path);
  if (rooted.empty() || rooted.front() != L'\\') rooted.insert(rooted.begin(), L'\\');
  const std::wstring folded = FoldCase(rooted);
  for (const std::wstring& denied : ShadowCopyFaultsOf(copy.volumeGuid).deniedFiles) {
    const std::wstring deniedRooted = denied.empty() || denied.front() != L'\\' ? L"\\" + denied : denied;
    if (FoldCase(deniedRooted) == folded) return true;
  }
  return false;
}

bool FoldedEquals(const std::wstring& a, const wchar_t* b) {
  std::wstring_view other(b);
  if (a.size() != other.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(a[i]) != std::towupper(other[i])) return false;
  return true;
}

// The NTFS faults of the volume a shadow copy was made of.
NtfsFaults SourceVolumeNtfsFaults(const ShadowCopy& copy) {
  MachineRead read = ReadMachine();
  if (!read.machine) return {};
  // The entry belongs to the machine just read, so the faults are returned as a copy that outlives
  // it. An unreadable machine or unknown volume means no faults.
  const VolumeEntry* entry = read.machine->section->FindVolumeByGuid(copy.volumeGuid);
  return entry ? entry->faults.ntfs : NtfsFaults{};
}

// The retrieval-pointer base of a volume, or of the volume a shadow copy was made of: its answer or
// its fault switch.
void ApplyRetrievalPointerBase(const VolumeEntry* entry, Device* device) {
  if (entry == nullptr) return;
  device->retrievalPointerBase = entry->overrides.retrievalPointerBase;
  if (entry->faults.retrievalPointerBase)
    device->controlFaults.emplace_back(kFsctlGetRetrievalPointerBase, *entry->faults.retrievalPointerBase);
}

// The entry is used while the machine read here is still alive. If there is none, the device is
// left as it was.
void ApplySourceRetrievalPointerBase(const ShadowCopy& copy, Device* device) {
  MachineRead read = ReadMachine();
  if (!read.machine) return;
  ApplyRetrievalPointerBase(read.machine->section->FindVolumeByGuid(copy.volumeGuid), device);
}

}  // namespace

WinError OpenDevice(const ResolvedObject& object, std::shared_ptr<const Device>* out) {
  auto device = std::make_shared<Device>();
  device->fileSystem = &CurrentFileSystem();
  device->machine = object.machine;
  UniqueFd fd;
  switch (object.kind) {
    case ObjectKind::disk: {
      const DiskModel& disk = *object.disk;
      // A configured open fault is answered before the image is opened, so an error from the image
      // cannot hide it.
      if (disk.entry->faults.open) return *disk.entry->faults.open;
      device->kind = StorageHandle::Kind::disk;
      device->disk = &disk;
      device->size = disk.size;
      device->sectorSize = disk.entry->sectorSize;
      device->badRanges = disk.entry->faults.badRanges;
      if (WinError e = OpenImage(*device->fileSystem, disk.entry->image, &fd); e != kErrorSuccess) return e;
      // Must be the first file: Read uses index 0 for the gaps, and the loop below uses 0 for a
      // volume image not yet opened.
      device->files.push_back(std::move(fd));
      for (const VolumeModel& v : object.machine->volumes) {
        std::uint64_t volumeOffset = 0;
        std::size_t file = 0;
        for (const Extent& e : v.extents) {
          if (e.disk == disk.entry->number) {
            // A volume's image is opened once at most, and only if one of its extents lies on this
            // disk.
            if (file == 0) {
              UniqueFd image;
              if (WinError err = OpenImage(*device->fileSystem, v.entry->image, &image); err != kErrorSuccess) return err;
              device->files.push_back(std::move(image));
              file = device->files.size() - 1;
            }
            device->overlays.push_back(Device::Overlay{e.offset, e.length, file, volumeOffset});
          }
          // Counts extents on other disks too, because it is the position inside the volume. With
          // 100 bytes on another disk and then 200 here, the overlay starts at 100 in the volume
          // image.
          volumeOffset += e.length;
        }
      }
      std::sort(device->overlays.begin(), device->overlays.end(),
                [](const Device::Overlay& a, const Device::Overlay& b) { return a.start < b.start; });
      break;
    }
    case ObjectKind::volume: {
      const VolumeModel& volume = *object.volume;
      if (volume.entry->faults.open) return *volume.entry->faults.open;
      device->kind = StorageHandle::Kind::volume;
      device->volume = &volume;
      device->image = volume.entry->image;
      device->size = volume.size;
      device->sectorSize = volume.sectorSize;
      device->badRanges = volume.entry->faults.badRanges;
      device->ntfsFaults = volume.entry->faults.ntfs;
      ApplyRetrievalPointerBase(volume.entry, device.get());
      if (WinError e = OpenImage(*device->fileSystem, device->image, &fd); e != kErrorSuccess) return e;
      device->files.push_back(std::move(fd));
      break;
    }
    case ObjectKind::shadowCopy: {
      // Faults are looked up by the source volume, so they apply to each copy made of it.
      const ShadowCopyFaults faults = ShadowCopyFaultsOf(object.shadow.volumeGuid);
      if (faults.open) return *faults.open;
      device->badRanges = faults.badRanges;
      if (faults.volumeBitmap) device->controlFaults.emplace_back(kFsctlGetVolumeBitmap, *faults.volumeBitmap);
      device->volumeBitmapBytes = faults.volumeBitmapBytes;
      device->volumeBitmapHold = faults.volumeBitmapHold;
      device->kind = StorageHandle::Kind::shadowCopy;
      device->shadow = object.shadow;
      device->image = object.shadow.image;
      device->sectorSize = object.shadow.sectorSize;
      device->ntfsFaults = SourceVolumeNtfsFaults(object.shadow);
      ApplySourceRetrievalPointerBase(object.shadow, device.get());
      if (WinError e = OpenImage(*device->fileSystem, device->image, &fd); e != kErrorSuccess) return e;
      FileStatus status;
      // The size comes from the opened image itself, unlike disks and volumes, whose size comes
      // from the model.
      if (int e = device->fileSystem->StatOpen(fd.get(), &status); e != 0) return Win32ErrorFromErrno(e);
      device->size = status.size;
      device->files.push_back(std::move(fd));
      break;
    }
    case ObjectKind::stream: {
      device->kind = StorageHandle::Kind::stream;
      device->shadow = object.shadow;
      device->image = object.shadow.image;
      device->sectorSize = object.shadow.sectorSize;
      // Read before the denied check, so a stream that cannot be read reports its own error first.
      if (WinError e = ReadNtfsStream(device->image, object.stream, &device->stream); e != kErrorSuccess) return e;
      // A file's data stream is that file to the copy's "denied_files" switch.
      if (const std::size_t separator = object.stream.rfind(L"::");
          IsDeniedFile(object.shadow, std::wstring_view(object.stream).substr(0, separator)))
        return kErrorAccessDenied;
      // The order matters: the profile override sets the size, the bitmap limit can then only
      // shrink it, and the device size is copied from the result.
      ApplyStreamOverride(object.stream, &device->stream);
      device->ntfsFaults = SourceVolumeNtfsFaults(object.shadow);
      if (device->ntfsFaults.mftBitmapBytes && FoldedEquals(object.stream, L"$MFT::$BITMAP"))
        device->stream.size = std::min(device->stream.size, *device->ntfsFaults.mftBitmapBytes);
      device->size = device->stream.size;
      break;
    }
    case ObjectKind::snapshotFile: {
      // Described, not read: the handle answers GetFileInformationByHandle and GetFileSizeEx.
      device->kind = StorageHandle::Kind::snapshotFile;
      device->shadow = object.shadow;
      // A file that cannot be described gives that error even if it is also on the denied list.
      if (WinError e = DescribeNtfsFile(object.shadow.image, object.snapshotPath, &device->file); e != kErrorSuccess)
        return e;
      if (IsDeniedFile(object.shadow, object.snapshotPath)) return kErrorAccessDenied;
      device->size = device->file.size;
      break;
    }
    case ObjectKind::file:
      // Plain files are not opened as devices here.
      return kErrorInvalidParameter;
  }
  *out = std::move(device);
  return kErrorSuccess;
}

}  // namespace winsim::storage
