/*
 * Opens, reads, writes, seeks and closes storage handles, which stand either for a host file or
 * folder or for a device object. CreateFileW resolves the name and fills the handle with a
 * descriptor or a shared device; the other calls choose their path by the handle's kind. Host
 * files go through the current FileSystem, whose errno values are translated to Windows errors,
 * while device reads go to the Device. The position lives in the handle and is passed with each
 * host read or write, so the descriptor's own offset plays no part.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "winsim/files/file_system.h"
#include "winsim/messages/system_error.h"
#include "winsim/storage/device.h"
#include "winsim/storage/object_namespace.h"
#include "winsim/storage/storage_handle.h"

namespace winsim {
namespace {

using storage::Device;
using storage::ObjectKind;
using storage::ResolvedObject;

bool IsDevice(StorageHandle::Kind kind) {
  return kind == StorageHandle::Kind::disk || kind == StorageHandle::Kind::volume ||
         kind == StorageHandle::Kind::shadowCopy;
}

WinError FromErrno(int error) { return error == 0 ? kErrorSuccess : Win32ErrorFromErrno(error); }

// ENOENT on a path whose folder is missing as well is Windows' "path not found".
WinError MissingFileError(FileSystem& files, const std::filesystem::path& path) {
  // For a missing /a/b/c the folder /a/b is looked up: if it is absent or not a folder the answer
  // is "path not found", otherwise "file not found".
  FileStatus status;
  if (files.Stat(path.parent_path().string(), &status) != 0 || status.kind != FileKind::directory)
    return kErrorPathNotFound;
  return kErrorFileNotFound;
}

// Applies the Windows rules for each disposition before the host file is touched. `*existed` tells
// whether the path was there before the open; the caller decides whether that is worth reporting.
WinError OpenFile(const ResolvedObject& object, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags,
                  StorageHandle::Kind* kind, UniqueFd* fd, bool* existed) {
  FileSystem& files = CurrentFileSystem();
  const std::string path = object.hostPath.string();
  FileStatus status;
  const bool exists = files.Stat(path, &status) == 0;
  *existed = exists;
  // A folder can only be opened with backup semantics, and its descriptor is opened for reading
  // whatever access was asked for. Dispositions that would create or empty it are refused.
  if (exists && status.kind == FileKind::directory) {
    if ((flags & kFileFlagBackupSemantics) == 0) return kErrorAccessDenied;
    if (disposition == kCreateNew) return kErrorAlreadyExists;
    if (disposition == kCreateAlways || disposition == kTruncateExisting) return kErrorAccessDenied;
    OpenOptions options;
    options.access = FileAccess::read;
    if (int e = files.Open(path, options, fd); e != 0) return FromErrno(e);
    *kind = StorageHandle::Kind::directory;
    return kErrorSuccess;
  }
  switch (disposition) {
    case kCreateNew:
      if (exists) return kErrorFileExists;
      break;
    case kOpenExisting:
    case kTruncateExisting:
      if (!exists) return MissingFileError(files, object.hostPath);
      break;
    case kCreateAlways:
    case kOpenAlways:
      break;
    default:
      return kErrorInvalidParameter;
  }
  const bool read = (access & kGenericRead) != 0;
  const bool write = (access & kGenericWrite) != 0;
  // Truncating needs write access. The test comes after the switch, so a missing file is reported
  // as missing even when the access is wrong too.
  if (disposition == kTruncateExisting && !write) return kErrorInvalidParameter;
  OpenOptions options;
  options.access = read && write ? FileAccess::readWrite : write ? FileAccess::write : FileAccess::read;
  options.create = disposition != kOpenExisting && disposition != kTruncateExisting;
  options.exclusive = disposition == kCreateNew;
  options.truncate = disposition == kCreateAlways || disposition == kTruncateExisting;
  options.nonBlocking = true;
  // Only kCreateAlways without write access gets here. The host needs a writable descriptor to
  // empty the file, but the handle's `canWrite_` is set from the requested access, so WriteFile
  // still refuses.
  if (options.truncate && options.access == FileAccess::read) options.access = FileAccess::readWrite;
  if (int e = files.Open(path, options, fd); e != 0) {
    if (e == ENOENT) return MissingFileError(files, object.hostPath);
    return FromErrno(e);
  }
  *kind = StorageHandle::Kind::file;
  return kErrorSuccess;
}

}  // namespace

WinError CreateFileW(std::wstring_view name, std::uint32_t access, std::uint32_t /*share*/, std::uint32_t disposition,
                     std::uint32_t flags, StorageHandle* handle) {
  *handle = StorageHandle{};
  ResolvedObject object;
  if (WinError error = storage::ResolveObject(name, &object); error != kErrorSuccess) return error;
  // The handle is built up locally and moved to the caller only on success. After a failure
  // `*handle` is the empty one assigned at the top.
  StorageHandle opened;
  if (object.kind == ObjectKind::file) {
    if (WinError error = OpenFile(object, access, disposition, flags, &opened.kind_, &opened.fd_, &opened.existed_);
        error != kErrorSuccess)
      return error;
    // Whether the file existed is kept only for the two dispositions that succeed either way; for
    // the others, success already implies the answer.
    opened.existed_ = opened.existed_ && (disposition == kOpenAlways || disposition == kCreateAlways);
    opened.canRead_ = opened.kind_ == StorageHandle::Kind::file && (access & kGenericRead) != 0;
    opened.canWrite_ = opened.kind_ == StorageHandle::Kind::file && (access & kGenericWrite) != 0;
  } else {
    // Devices can be neither created nor truncated, so only the two opening dispositions are
    // accepted.
    if (disposition != kOpenExisting && disposition != kOpenAlways) return kErrorInvalidParameter;
    std::shared_ptr<const Device> device;
    if (WinError error = storage::OpenDevice(object, &device); error != kErrorSuccess) return error;
    // Files inside a snapshot refuse write access already at the open. Other devices may be opened
    // with it, and disks, volumes and shadow copies then refuse in WriteFile.
    if (device->kind == StorageHandle::Kind::snapshotFile) {
      if ((access & kGenericWrite) != 0) return kErrorWriteProtect;
      if (device->file.directory && (flags & kFileFlagBackupSemantics) == 0) return kErrorAccessDenied;
    }
    // The kind must be copied before the next line moves the device pointer away.
    opened.kind_ = device->kind;
    opened.device_ = std::move(device);
    opened.canRead_ = (access & kGenericRead) != 0;
    opened.existed_ = disposition == kOpenAlways;
  }
  *handle = std::move(opened);
  return kErrorSuccess;
}

// Reads at an explicit offset and leaves the handle's position alone. With 512-byte sectors, a
// device read of 512 bytes at 1024 is accepted, while one of 100 bytes is refused; host files have
// no such limit.
WinError ReadFileAt(const StorageHandle& handle, std::uint64_t offset, void* buffer, std::uint32_t size,
                    std::uint32_t* done) {
  *done = 0;
  if (!handle.valid()) return kErrorInvalidHandle;
  if (handle.kind_ == StorageHandle::Kind::directory || handle.kind_ == StorageHandle::Kind::stream ||
      handle.kind_ == StorageHandle::Kind::snapshotFile)
    return kErrorInvalidFunction;
  if (!handle.canRead_) return kErrorAccessDenied;
  if (IsDevice(handle.kind_)) {
    const Device& device = *handle.device_;
    // Device reads are never cached: position, length and buffer all lie on the sector size.
    if (offset % device.sectorSize != 0 || size % device.sectorSize != 0 ||
        reinterpret_cast<std::uintptr_t>(buffer) % device.sectorSize != 0)
      return kErrorInvalidParameter;
    return device.Read(offset, buffer, size, done);
  }
  FileSystem& files = CurrentFileSystem();
  std::size_t total = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  // The host may return less than asked for, so reading goes on until the buffer is full or a read
  // gives nothing. End of file is a success with a short count: asking for 100 bytes with 60 left
  // gives 60, and the next call gives 0.
  while (total < size) {
    std::size_t n = 0;
    if (int e = files.ReadAt(handle.fd_.get(), out + total, size - total, offset + total, &n); e != 0) {
      *done = static_cast<std::uint32_t>(total);
      return FromErrno(e);
    }
    if (n == 0) break;
    total += n;
  }
  *done = static_cast<std::uint32_t>(total);
  return kErrorSuccess;
}

WinError ReadFile(StorageHandle& handle, void* buffer, std::uint32_t size, std::uint32_t* done) {
  WinError error = ReadFileAt(handle, handle.position_, buffer, size, done);
  // The position moves by what was really read, also after an error part of the way, so a retry
  // continues behind the bytes already delivered.
  handle.position_ += *done;
  return error;
}

WinError WriteFile(StorageHandle& handle, const void* data, std::uint32_t size, std::uint32_t* done) {
  *done = 0;
  if (!handle.valid()) return kErrorInvalidHandle;
  if (IsDevice(handle.kind_)) return kErrorWriteProtect;
  if (handle.kind_ == StorageHandle::Kind::directory) return kErrorInvalidFunction;
  if (!handle.canWrite_) return kErrorAccessDenied;
  FileSystem& files = CurrentFileSystem();
  std::size_t total = 0;
  const auto* in = static_cast<const unsigned char*>(data);
  while (total < size) {
    std::size_t n = 0;
    if (int e = files.WriteAt(handle.fd_.get(), in + total, size - total, handle.position_ + total, &n); e != 0) {
      handle.position_ += total;
      *done = static_cast<std::uint32_t>(total);
      return FromErrno(e);
    }
    // A write that makes no progress without an error is reported as a full disk; going on would
    // loop forever. The bytes written so far still count in the position and in `*done`.
    if (n == 0) {
      handle.position_ += total;
      *done = static_cast<std::uint32_t>(total);
      return Win32ErrorFromErrno(ENOSPC);
    }
    total += n;
  }
  handle.position_ += total;
  *done = static_cast<std::uint32_t>(total);
  return kErrorSuccess;
}

// Computes the new position from the chosen base and stores it only if it is valid. From position
// 100, a distance of -150 relative to the current position gives -50, so the call fails and the
// position stays 100. The end of the file is no upper limit.
WinError SetFilePointerEx(StorageHandle& handle, std::int64_t distance, std::uint32_t method,
                          std::uint64_t* newPosition) {
  if (!handle.valid()) return kErrorInvalidHandle;
  std::int64_t base = 0;
  switch (method) {
    case kFileBegin: break;
    case kFileCurrent: base = static_cast<std::int64_t>(handle.position_); break;
    case kFileEnd: {
      if (IsDevice(handle.kind_)) {
        base = static_cast<std::int64_t>(handle.device_->size);
      } else {
        FileStatus status;
        if (int e = CurrentFileSystem().StatOpen(handle.fd_.get(), &status); e != 0) return FromErrno(e);
        base = static_cast<std::int64_t>(status.size);
      }
      break;
    }
    default: return kErrorInvalidParameter;
  }
  // base >= 0, so base + distance cannot overflow for a negative distance (-distance would for the
  // most negative one).
  if ((distance < 0 && base + distance < 0) ||
      (distance > 0 && base > std::numeric_limits<std::int64_t>::max() - distance))
    return kErrorNegativeSeek;
  handle.position_ = static_cast<std::uint64_t>(base + distance);
  if (newPosition) *newPosition = handle.position_;
  return kErrorSuccess;
}

WinError GetFileSizeEx(const StorageHandle& handle, std::uint64_t* size) {
  if (!handle.valid()) return kErrorInvalidHandle;
  // Streams and snapshot files have no host descriptor to ask, so their size comes from the device
  // object. Disks, volumes, shadow copies and folders are refused below.
  if (handle.kind_ == StorageHandle::Kind::stream || handle.kind_ == StorageHandle::Kind::snapshotFile) {
    *size = handle.device_->size;
    return kErrorSuccess;
  }
  if (handle.kind_ != StorageHandle::Kind::file) return kErrorInvalidFunction;
  FileStatus status;
  if (int e = CurrentFileSystem().StatOpen(handle.fd_.get(), &status); e != 0) return FromErrno(e);
  *size = status.size;
  return kErrorSuccess;
}

WinError GetFileInformationByHandle(const StorageHandle& handle, ByHandleFileInformation* information) {
  *information = ByHandleFileInformation{};
  if (!handle.valid()) return kErrorInvalidHandle;
  if (handle.kind() != StorageHandle::Kind::snapshotFile) return kErrorInvalidFunction;
  const storage::NtfsFileFacts& file = handle.device()->file;
  information->fileAttributes = file.attributes;
  // Sizes and file indexes are split into 32-bit halves. A 5 GiB file, 0x140000000 bytes, gives a
  // high part of 1 and a low part of 0x40000000.
  information->fileSizeHigh = static_cast<std::uint32_t>(file.size >> 32);
  information->fileSizeLow = static_cast<std::uint32_t>(file.size);
  information->fileIndexHigh = static_cast<std::uint32_t>(file.fileIndex >> 32);
  information->fileIndexLow = static_cast<std::uint32_t>(file.fileIndex);
  return kErrorSuccess;
}

// The file is cut at the handle's current position, so callers seek to the wanted size first.
WinError SetEndOfFile(StorageHandle& handle) {
  if (!handle.valid()) return kErrorInvalidHandle;
  if (handle.kind_ != StorageHandle::Kind::file) return kErrorInvalidFunction;
  if (!handle.canWrite_) return kErrorAccessDenied;
  return FromErrno(CurrentFileSystem().Truncate(handle.fd_.get(), handle.position_));
}

WinError CloseHandle(StorageHandle& handle) {
  if (!handle.valid()) return kErrorInvalidHandle;
  // The close result is saved before the handle is reset. The handle ends up empty even if closing
  // reported an error, so the close must not be retried.
  const int error = handle.fd_.Close();
  handle = StorageHandle{};
  return FromErrno(error);
}

}  // namespace winsim
