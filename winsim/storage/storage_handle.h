// CreateFileW and the calls on its handles over the object namespace: files and folders (through the
// file seam, so its fault injection reaches them) and the read-only devices. A StorageHandle is
// move-only and owns its descriptors (winsim::UniqueFd). ReadFile, WriteFile and the file pointer are
// for one thread at a time per handle; ReadFileAt and DeviceIoControl may run on several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "winsim/errors/win_error.h"
#include "winsim/files/unique_fd.h"

namespace winsim {

// Devices: reads must start and end on the device's sector bounds, into a buffer that starts on one
// (AlignedBuffer gives such buffers; kErrorInvalidParameter otherwise), as devices are never cached;
// a read crossing the end is short, one at or past it fails with kErrorHandleEof; writes fail with
// kErrorWriteProtect; GetFileSizeEx and SetEndOfFile fail with kErrorInvalidFunction. Streams
// ("<shadow copy>\$MFT::$DATA", "<shadow copy>\$MFT::$BITMAP", a file's "<shadow copy>\<path>::$DATA")
// answer GetFileSizeEx (the data size) and FSCTL_GET_RETRIEVAL_POINTERS; their data is read from the
// device at the clusters the runs give.
// Files of a shadow copy ("<shadow copy>\Users\x.txt") open for reading only and are described, not
// read: they answer GetFileInformationByHandle and GetFileSizeEx; reads give kErrorInvalidFunction.

inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
inline constexpr std::uint32_t kFileFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFileFlagNoBuffering = 0x20000000;
inline constexpr std::uint32_t kFileFlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kFileBegin = 0;
inline constexpr std::uint32_t kFileCurrent = 1;
inline constexpr std::uint32_t kFileEnd = 2;

namespace storage {
struct Device;
}

class StorageHandle {
 public:
  enum class Kind : std::uint8_t { none, file, directory, disk, volume, shadowCopy, stream, snapshotFile };

  StorageHandle() = default;
  ~StorageHandle() = default;
  // A moved-from handle is closed (not valid).
  StorageHandle(StorageHandle&& other) noexcept { *this = std::move(other); }
  StorageHandle& operator=(StorageHandle&& other) noexcept {
    if (this != &other) {
      kind_ = std::exchange(other.kind_, Kind::none);
      fd_ = std::move(other.fd_);
      device_ = std::move(other.device_);
      position_ = std::exchange(other.position_, 0);
      canRead_ = std::exchange(other.canRead_, false);
      canWrite_ = std::exchange(other.canWrite_, false);
      existed_ = std::exchange(other.existed_, false);
    }
    return *this;
  }
  StorageHandle(const StorageHandle&) = delete;
  StorageHandle& operator=(const StorageHandle&) = delete;

  bool valid() const { return kind_ != Kind::none; }
  Kind kind() const { return kind_; }
  // OPEN_ALWAYS or CREATE_ALWAYS found the file there (Windows' ERROR_ALREADY_EXISTS on success).
  bool existed() const { return existed_; }
  const storage::Device* device() const { return device_.get(); }

 private:
  friend WinError CreateFileW(std::wstring_view, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                              StorageHandle*);
  friend WinError ReadFile(StorageHandle&, void*, std::uint32_t, std::uint32_t*);
  friend WinError ReadFileAt(const StorageHandle&, std::uint64_t, void*, std::uint32_t, std::uint32_t*);
  friend WinError WriteFile(StorageHandle&, const void*, std::uint32_t, std::uint32_t*);
  friend WinError SetFilePointerEx(StorageHandle&, std::int64_t, std::uint32_t, std::uint64_t*);
  friend WinError GetFileSizeEx(const StorageHandle&, std::uint64_t*);
  friend WinError SetEndOfFile(StorageHandle&);
  friend WinError CloseHandle(StorageHandle&);

  Kind kind_ = Kind::none;
  UniqueFd fd_;  // files and folders
  std::shared_ptr<const storage::Device> device_;
  std::uint64_t position_ = 0;
  bool canRead_ = false;
  bool canWrite_ = false;
  bool existed_ = false;
};

// Opens `name` with GENERIC_READ and/or GENERIC_WRITE `access` and a creation `disposition`. A folder
// opens only with kFileFlagBackupSemantics (kErrorAccessDenied otherwise); devices and files of a
// shadow copy open with OPEN_EXISTING or OPEN_ALWAYS, the files without write access
// (kErrorWriteProtect). A shadow copy's files are looked up in its image's folder indexes, so reparse
// points are never followed, with kFileFlagOpenReparsePoint or without; a missing one gives
// kErrorFileNotFound, or kErrorPathNotFound when its folder is missing, and one the profile's
// "denied_files" names kErrorAccessDenied. Sharing modes are accepted and not enforced.
WinError CreateFileW(std::wstring_view name, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                     std::uint32_t flags, StorageHandle* handle);
// Reads at the file pointer and moves it; `*done` is 0 at the end of a file.
WinError ReadFile(StorageHandle& handle, void* buffer, std::uint32_t size, std::uint32_t* done);
// ReadFile at `offset` (an OVERLAPPED offset on a synchronous handle); the file pointer stays.
WinError ReadFileAt(const StorageHandle& handle, std::uint64_t offset, void* buffer, std::uint32_t size,
                    std::uint32_t* done);
WinError WriteFile(StorageHandle& handle, const void* data, std::uint32_t size, std::uint32_t* done);
// Moves the file pointer (kFileBegin, kFileCurrent, kFileEnd); before 0 is kErrorNegativeSeek.
WinError SetFilePointerEx(StorageHandle& handle, std::int64_t distance, std::uint32_t method,
                          std::uint64_t* newPosition);
WinError GetFileSizeEx(const StorageHandle& handle, std::uint64_t* size);

// The part of BY_HANDLE_FILE_INFORMATION that is answered (no times, serial number or link count).
struct ByHandleFileInformation {
  std::uint32_t fileAttributes = 0;
  std::uint32_t fileSizeHigh = 0;
  std::uint32_t fileSizeLow = 0;
  std::uint32_t fileIndexHigh = 0;  // NTFS: the sequence number in the top 16 bits, then the record's
  std::uint32_t fileIndexLow = 0;   // number (48 bits)
};
// Answers for files and folders of a shadow copy; kErrorInvalidFunction for other handles.
WinError GetFileInformationByHandle(const StorageHandle& handle, ByHandleFileInformation* information);
// Cuts or extends the file at the file pointer.
WinError SetEndOfFile(StorageHandle& handle);
// Closes the handle; closing one that is not open is kErrorInvalidHandle.
WinError CloseHandle(StorageHandle& handle);

}  // namespace winsim
