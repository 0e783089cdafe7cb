// CPlovvshadow: construction, the volume reads and loading (volumes, headers, own catalogs).
#include "Zirovad/plovvshadow.h"

#include <cstring>
#include <map>

#include "Zirovad/run_log.h"
#include "winsim/storage/volume_queries.h"

namespace zirovad {
namespace {

// Windows' MAX_PATH: the longest volume name asked for, terminator included.
constexpr std::uint32_t kVolumeNameLength = 260;
// GetVolumePathNamesForVolumeNameW is asked again while it answers that more data is needed, at
// most this often: a system that keeps answering so would otherwise hold Zirovad for ever.
constexpr int kPathAttempts = 16;

}  // namespace

CPlovvshadow::CPlovvshadow() {
  // A failed reservation cannot be reported from here; Load finds it through empty() and refuses
  // to go on. kZero is the pattern IsZero compares with, so nothing may write to it.
  for (winsim::AlignedBuffer& buffer : buffers_) buffer.Reserve(vss::kBlockSize);
}

CPlovvshadow::~CPlovvshadow() {
  // handles_ also holds the handles of volumes that were dropped while loading. A volume's own
  // `handle` is a borrowed pointer into this list and must not be closed separately.
  for (auto& handle : handles_)
    if (handle->valid()) winsim::CloseHandle(*handle);
}

void CPlovvshadow::ErrorBlock(const char* function, winsim::WinError error, int line) {
  WriteLog(kLogDiagnostics,
           "  ERROR              \n    File:     %s     \n    Line:     %d     \n    Function: %s     \n"
           "    Error:    0x%08x \n",
           "Plovvshadow.cpp", line, function, error);
}

bool CPlovvshadow::IsZero(const unsigned char* bytes, std::size_t size) const {
  // `size` must not exceed vss::kBlockSize, the length reserved for the zero buffer.
  return std::memcmp(bytes, buffers_[kZero].data(), size) == 0;
}

bool CPlovvshadow::HasVssIdentifier(const unsigned char* bytes) const {
  return std::memcmp(bytes + vss::kBlockVssIdentifier, vssIdentifier_.data(), vssIdentifier_.size()) == 0;
}

bool CPlovvshadow::MoveVolumePointer(winsim::StorageHandle* handle, std::int64_t offset) {
  // Raw device reads must start on an alignment boundary, so the offset is rounded down. Were the
  // alignment 4096, offset 7680 would move the pointer to 4096, and ReadVolumeAligned would then
  // skip the 3584 bytes in front of the wanted data.
  const std::int64_t start = offset - offset % vss::kReadAlignment;
  std::uint64_t position = 0;
  if (const winsim::WinError error = winsim::SetFilePointerEx(*handle, start, winsim::kFileBegin, &position);
      error != winsim::kErrorSuccess) {
    lastError_ = error;
    ErrorBlock("CPlovvshadow::MoveVolumePointer", error);
    WriteLog(kLogDiagnostics, "    Handle:   %p     \n    Offset:   %lld   \n    Method:   %lu    \n",
             static_cast<void*>(handle), static_cast<long long>(start), static_cast<unsigned long>(winsim::kFileBegin));
    return false;
  }
  return true;
}

// Reads from the current file pointer, which MoveVolumePointer must have set for the same
// `offset`; here the offset only tells how many leading bytes to skip. `destination` is written on
// success only.
bool CPlovvshadow::ReadVolumeAligned(winsim::StorageHandle* handle, unsigned char* destination, std::int64_t offset,
                                     std::uint32_t size) {
  const auto inBlock = static_cast<std::uint32_t>(offset % vss::kReadAlignment);
  const std::uint64_t wanted = inBlock + static_cast<std::uint64_t>(size);
  // Rounds the length up to whole alignment units, counting the skipped front. With an alignment
  // of 4096, 600 bytes at offset 7680 need 3584 + 600 = 4184 bytes and so a read of 8192.
  const std::uint64_t length = (wanted + vss::kReadAlignment - 1) / vss::kReadAlignment * vss::kReadAlignment;
  // The work buffer holds one block. A full-block read therefore works only at an aligned offset,
  // since any skipped front would push the length past it.
  if (length > vss::kBlockSize) {
    lastError_ = winsim::kErrorInvalidParameter;
    return false;
  }
  winsim::AlignedBuffer& aligned = buffers_[kAligned];
  std::uint32_t done = 0;
  winsim::WinError error = winsim::ReadFile(*handle, aligned.data(), static_cast<std::uint32_t>(length), &done);
  // A read cut short by the end of the device would leave old bytes in the buffer: a failure too.
  if (error == winsim::kErrorSuccess && done != length) error = winsim::kErrorHandleEof;
  if (error != winsim::kErrorSuccess) {
    // The buffer is shared by all reads, so it is cleared to keep bytes of an earlier or partial
    // read from lingering.
    std::memset(aligned.data(), 0, vss::kBlockSize);
    lastError_ = error;
    ErrorBlock("CPlovvshadow::ReadVolumeAligned", error);
    WriteLog(kLogDiagnostics, "    Handle:   %p     \n    Buffer:   %p     \n    Size:     %lld  \n",
             static_cast<void*>(handle), static_cast<void*>(aligned.data()), static_cast<long long>(length));
    return false;
  }
  std::memcpy(destination, aligned.data() + inBlock, size);
  return true;
}

bool CPlovvshadow::MoveAndReadVolume(winsim::StorageHandle* handle, unsigned char* destination, std::int64_t offset,
                                     std::uint32_t size) {
  // The short circuit matters: after a failed move the pointer still stands at an older position,
  // and a read would return bytes from the wrong place.
  return MoveVolumePointer(handle, offset) && ReadVolumeAligned(handle, destination, offset, size);
}

bool CPlovvshadow::Load() {
  for (const winsim::AlignedBuffer& buffer : buffers_) {
    if (buffer.empty()) {
      ErrorBlock("CPlovvshadow::Load", buffer.error());
      return false;
    }
  }
  // The order is fixed: the headers are read from the volumes enumerated first, and the catalog
  // step needs the handle and the catalog offset that the header step stores in each volume.
  return LoadVolumes() && LoadVolumeHeaders() && PreloadCatalogInformation();
}

bool CPlovvshadow::FindVolumeByName(std::wstring_view name, CVSSVolume** volume) const {
  for (const auto& v : volumes_) {
    if (v->name == name) {
      *volume = v.get();
      return true;
    }
  }
  return false;
}

// Turns the system's list of zero-terminated paths, closed by an empty one, into one text for the
// log and the record. A volume without a mount path gives "[ ]" and is still accepted.
bool CPlovvshadow::GetVolumePaths(const wchar_t* name, std::wstring* paths) {
  std::vector<wchar_t> buffer(kVolumeNameLength);
  // Starting with kErrorMoreData lets the loop make its first call. If the last attempt still
  // wants more room, that same value falls through to the failure branch.
  winsim::WinError error = winsim::kErrorMoreData;
  for (int attempt = 0; attempt < kPathAttempts && error == winsim::kErrorMoreData; ++attempt) {
    std::uint32_t needed = 0;
    error = winsim::GetVolumePathNamesForVolumeNameW(name, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                                     &needed);
    // Grows to the length asked for but never shrinks: an answer of 300 makes the buffer 300 long,
    // one of 100 leaves it at 260.
    if (error == winsim::kErrorMoreData) buffer.resize(std::max<std::size_t>(buffer.size(), needed));
  }
  if (error != winsim::kErrorSuccess) {
    ErrorBlock("CPlovvshadow::GetVolumePaths", error);
    return false;
  }
  *paths = L"[ ";
  for (const wchar_t* path = buffer.data(); *path != L'\0' && path < buffer.data() + buffer.size();
       path += std::wcslen(path) + 1) {
    *paths += path;
    *paths += L' ';
  }
  *paths += L']';
  return true;
}

bool CPlovvshadow::LoadVolumes() {
  WriteLog(kLogDiagnostics, "    LoadVolumes\n");
  wchar_t name[kVolumeNameLength] = {};
  winsim::VolumeFind find;
  winsim::WinError error = winsim::FindFirstVolumeW(name, kVolumeNameLength, &find);
  if (error != winsim::kErrorSuccess) {
    ErrorBlock("CPlovvshadow::LoadVolumes", error);
    WriteLog(kLogDiagnostics, "    FindFirstVolumeW failed with error code %d\n", static_cast<int>(error));
    return false;
  }
  while (error == winsim::kErrorSuccess) {
    WriteLog(kLogDiagnostics, "    Loading volume %ls\n", name);
    const std::wstring_view text(name);
    std::wstring paths;
    // The trailing backslash is checked because LoadVolumeHeaders cuts off the last character
    // without looking at it.
    if (!text.starts_with(L"\\\\?\\") || !text.ends_with(L'\\')) {
      WriteLog(kLogDiagnostics, "    Volume %ls name format invalid.\n", name);
    } else if (winsim::GetDriveTypeW(text) == winsim::kDriveFixed) {
      if (!GetVolumePaths(name, &paths)) {
        WriteLog(kLogDiagnostics, "    Volume %ls name format invalid.\n", name);
      } else {
        WriteLog(kLogDiagnostics, "    Creating CVSSVolume for %ls paths=%ls\n", name, paths.c_str());
        auto volume = std::make_unique<CVSSVolume>();
        // Assigning the view copies the characters, which is needed because FindNextVolumeW writes
        // the next volume's name into the same array.
        volume->name = text;
        volume->paths = paths;
        volumes_.push_back(std::move(volume));
      }
    }
    error = winsim::FindNextVolumeW(find, name, kVolumeNameLength);
  }
  // An enumeration that breaks off is logged but does not fail the step; the volumes found so far
  // are used, and only an empty list gives false.
  if (error != winsim::kErrorNoMoreFiles) {
    ErrorBlock("CPlovvshadow::LoadVolumes", error);
    WriteLog(kLogDiagnostics, "    FindNextVolumeW failed with unexpected error code %d\n", static_cast<int>(error));
  }
  winsim::FindVolumeClose(find);
  return !volumes_.empty();
}

// Works in two passes. The first opens each device and keeps the volumes with a Windows
// shadow-copy header; the second links each to its storage volume, which is possible only once all
// identifiers are known, because the storage volume may be enumerated later.
bool CPlovvshadow::LoadVolumeHeaders() {
  WriteLog(kLogDiagnostics, "    LoadVolumeHeaders\n");
  std::map<vss::Guid, CVSSVolume*> byIdentifier;
  std::vector<std::unique_ptr<CVSSVolume>> kept;
  for (auto& volume : volumes_) {
    const wchar_t* name = volume->name.c_str();
    WriteLog(kLogDiagnostics, "INFO: Loading VSS headers for volume %ls\n", name);
    // With the trailing backslash the name would open the volume's root directory; without it,
    // CreateFileW opens the volume device.
    const std::wstring device = volume->name.substr(0, volume->name.size() - 1);
    auto handle = std::make_unique<winsim::StorageHandle>();
    if (const winsim::WinError error =
            winsim::CreateFileW(device, winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                                winsim::kOpenExisting, 0, handle.get());
        error != winsim::kErrorSuccess) {
      ErrorBlock("CPlovvshadow::LoadVolumeHeaders", error);
      WriteLog(kLogDiagnostics, "    Could not get handle for:         %ls \n", name);
      continue;
    }
    // Stored before the header is read, so the destructor closes it even if the volume is dropped
    // below. Each handle has its own allocation, so pointers to it survive growth of the list.
    handles_.push_back(std::move(handle));
    winsim::StorageHandle* opened = handles_.back().get();
    std::array<unsigned char, vss::kVolumeHeaderSize> header{};
    if (!MoveAndReadVolume(opened, header.data(), vss::kVolumeHeaderOffset, vss::kVolumeHeaderSize)) {
      ErrorBlock("CPlovvshadow::LoadVolumeHeaders", lastError_);
      WriteLog(kLogDiagnostics, "ERROR: An error occurred reading VSS headers for volume %ls\n", name);
      continue;
    }
    // Must come before the identifier test: an all-zero header would fail that test too and be
    // reported as belonging to another provider.
    if (IsZero(header.data(), header.size())) {
      WriteLog(kLogDiagnostics, "INFO: The following volume does not contain a VSS shadowstorage area: %ls \n", name);
      continue;
    }
    if (!HasVssIdentifier(header.data())) {
      ErrorBlock("CPlovvshadow::LoadVolumeHeaders", winsim::kErrorSuccess);
      WriteLog(kLogDiagnostics, "INFO: Volume has a non-default provider: %ls \n", name);
      DumpVolumeHeader(header.data());
      continue;
    }
    WriteLog(kLogDiagnostics, "INFO: Loaded the VSS header for volume %ls\n", name);
    volume->handle = opened;
    volume->header = header;
    // The map holds the raw pointer, which stays good when ownership moves to `kept`, since only
    // the unique_ptr moves. If two volumes carry the same identifier, the later one replaces the
    // earlier.
    byIdentifier[vss::GuidAt(header.data(), vss::kHeaderVolumeIdentifier)] = volume.get();
    kept.push_back(std::move(volume));
  }
  volumes_ = std::move(kept);
  for (auto& volume : volumes_) {
    const auto found = byIdentifier.find(vss::GuidAt(volume->header.data(), vss::kHeaderStorageVolumeIdentifier));
    // A volume that stores its own snapshots finds itself here. One whose storage volume was
    // dropped or not enumerated stays in the list with a null `storage`.
    if (found != byIdentifier.end()) {
      volume->storage = found->second;
      WriteLog(kLogDiagnostics, "INFO: %ls is the shadow storage volume for %ls\n", found->second->name.c_str(),
               volume->name.c_str());
    } else {
      volume->storage = nullptr;
      WriteLog(kLogDiagnostics, "INFO: The shadow storage volume is unavailable for %ls\n", volume->name.c_str());
    }
  }
  return !volumes_.empty();
}

bool CPlovvshadow::PreloadCatalogInformation() {
  WriteLog(kLogDiagnostics, "    PreloadCatalogInformation\n");
  bool allLoaded = true;
  std::vector<std::unique_ptr<CVSSVolume>> kept;
  for (auto& volume : volumes_) {
    if (PreloadType2(volume.get())) {
      kept.push_back(std::move(volume));
    } else {
      // Unlike the two earlier steps, which fail only when no volume is left, one volume's failure
      // makes this step and Load false.
      allLoaded = false;
      retired_.push_back(std::move(volume));
    }
  }
  volumes_ = std::move(kept);
  return allLoaded;
}

// Collects from the volume's own catalog the store identifiers and sequence numbers that
// WalkStoreCatalog later matches against. It needs the handle and header set by LoadVolumeHeaders.
bool CPlovvshadow::PreloadType2(CVSSVolume* volume) {
  static constexpr char kFunction[] = "CPlovvshadow::PreloadType2";
  const std::int64_t catalog = vss::I64(volume->header.data(), vss::kHeaderCatalogOffset);
  WriteLog(kLogDiagnostics, "    Preloading type 2 catalog entries for volume %ls at offset %lld\n",
           volume->name.c_str(), static_cast<long long>(catalog));
  // Offset 0 means that there is no catalog: the volume is kept with an empty sequence list.
  if (catalog == 0) return true;
  // WalkChain refills this buffer before each visit, so the lambda sees the current block through
  // the same pointer. The buffer is shared, so no second catalog walk may run inside this one.
  unsigned char* block = buffers_[kCatalog].data();
  return WalkChain(volume->handle, catalog, block, kFunction, [&](std::int64_t offset) {
    if (IsZero(block, vss::kBlockSize)) {
      ErrorBlock(kFunction, winsim::kErrorSuccess);
      WriteLog(kLogDiagnostics, "    Empty vss catalog at:             %lld \n", static_cast<long long>(offset));
      return Step::kFail;
    }
    return VisitCatalogBlock(block, offset, kFunction, [&](const unsigned char* entry, std::int64_t type) {
      // Entries of other types are passed over by returning true, so they do not stop the walk.
      if (type == vss::kEntryTypeVolume) {
        volume->storeSequences.push_back(
            {vss::GuidAt(entry, vss::kEntryStoreIdentifier), vss::I64(entry, vss::kEntrySequenceNumber)});
        // Entries may record different volume sizes, and the largest is kept: 100, 250 and 200
        // give 250.
        volume->largestVolumeSize = std::max(volume->largestVolumeSize, vss::I64(entry, vss::kEntryVolumeSize));
      }
      return true;
    });
  });
}

}  // namespace zirovad
