/*
 * Builds cluster maps of one snapshot device by asking Windows where its data lies and setting the
 * matching bits in a CChunkBitmap that the caller owns, one bit per cluster. The device's
 * allocation bitmap is copied in piece by piece, while single files are mapped by walking their
 * extents. Both walks ask, decode the answer's little-endian bytes, mark what lies inside the
 * bitmap and then move the start on, and both end with an error when an answer brings no progress.
 * The store file listing returns bare names, so a caller has to put the folder back in front
 * before marking such a file. Nothing is kept between calls.
 */
#include "Zirovad/cluster_maps.h"

#include <algorithm>
#include <memory>
#include <new>

#include "Zirovad/run_log.h"
#include "common/chunk_bitmap/chunk_bitmap.h"
#include "winsim/privileges/privileges.h"
#include "winsim/storage/byte_layout.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/file_operations.h"
#include "winsim/storage/storage_handle.h"

namespace zirovad {

// Each name begins with a backslash because MarkSystemFiles appends it directly to a device path
// that has none at its end.
const wchar_t* const kSystemFiles[4] = {L"\\pagefile.sys", L"\\hiberfil.sys", L"\\swapfile.sys",
                                        L"\\System Volume Information\\{3808876b-c176-4e48-b7ae-04046e6cc752}"};

namespace {

using winsim::storage::GetLe;

// In a retrieval-pointers answer the extent count is the four bytes at 0 and the starting VCN the
// eight bytes at 8. A volume-bitmap answer has its starting cluster at 0, and its bitmap bytes
// follow this header.
constexpr std::uint32_t kAnswerHeaderBytes = 16;  // both answers: a count or start, then a size or VCN
constexpr std::uint32_t kExtentBytes = 16;
constexpr std::uint32_t kRetrievalPointersBytes = kAnswerHeaderBytes + kRetrievalPointersPieceExtents * kExtentBytes;

// A device or stream handle that is closed with the scope.
struct OpenHandle {
  winsim::StorageHandle handle;
  // Every return path of the functions below relies on this to close the handle. The struct is
  // passed on by pointer, so one scope stays the owner.
  ~OpenHandle() {
    if (handle.valid()) winsim::CloseHandle(handle);
  }
};

// Does not log, so that each caller can write its own message with the returned error. Sharing
// both reading and writing keeps the open from failing because others have the device open for
// either.
winsim::WinError OpenDevice(const std::wstring& device, OpenHandle* open) {
  return winsim::CreateFileW(device, winsim::kGenericRead, winsim::kFileShareRead | winsim::kFileShareWrite,
                             winsim::kOpenExisting, 0, &open->handle);
}

// The part of `path` after its last backslash.
std::wstring FileNameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  // "\\pagefile.sys" below a device gives "pagefile.sys"; a path that ends in a backslash gives an
  // empty name.
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Sets clusters [first, first + count) that lie inside the bitmap.
void MarkClusters(CChunkBitmap* bitmap, std::int64_t first, std::int64_t count) {
  const std::int64_t size = bitmap->GetSize();
  if (first < 0 || count <= 0 || first >= size) return;
  // SetRange takes an exclusive end. Comparing count with size - first, rather than adding first,
  // keeps a huge count from overflowing. With size 1000, first 990 and count 50, 50 is not below
  // 10, so the end becomes 1000 and clusters 990 to 999 are set.
  bitmap->SetRange(first, count < size - first ? first + count : size);
}

// Sets the clusters one volume-bitmap answer marks from `start` on, those inside the bitmap only.
void MarkAnswer(CChunkBitmap* bitmap, const unsigned char* bytes, std::uint32_t count, std::int64_t start) {
  const std::int64_t size = bitmap->GetSize();
  if (start < 0 || start >= size) return;
  const std::int64_t inside = size - start;
  // Whole bytes that fit go in at once and the rest bit by bit. With size 21, start 8 and 4 answer
  // bytes, 13 bits are inside, so one whole byte covers clusters 8 to 15 and the low five bits of
  // the next byte cover 16 to 20.
  const auto whole = static_cast<std::uint32_t>(std::min<std::int64_t>(count, inside / 8));
  bitmap->SetFromBuffer(bytes, whole, start);
  // A start off the bytes' bound leaves part of one more byte inside.
  if (whole < count)
    for (std::int64_t bit = 0; bit < inside % 8; ++bit)
      if ((bytes[whole] >> bit) & 1) bitmap->BitmapSet(start + 8 * static_cast<std::int64_t>(whole) + bit);
}

}  // namespace

bool GetNtfsVolumeData(const std::wstring& device, NtfsVolumeData* data) {
  OpenHandle open;
  if (const winsim::WinError error = OpenDevice(device, &open); error != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed to get handle for NTFS volume data in %ls (0x%08x) \r\n", device.c_str(), error);
    return false;
  }
  if (const winsim::WinError error = winsim::QueryNtfsVolumeData(open.handle, data); error != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed to get NTFS volume data in %ls (0x%08x) \r\n", device.c_str(), error);
    return false;
  }
  return true;
}

std::uint32_t EnableBackupPrivilege() {
  namespace privileges = winsim::privileges;
  privileges::Token token;
  // Adjusting needs the token opened with the adjust right, and the privilege's LUID must be
  // looked up by name before it can be enabled.
  if (privileges::OpenProcessToken(privileges::kTokenAdjustPrivileges | privileges::kTokenQuery, &token) !=
      winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed OpenProcessToken \r\n");
    return kBackupPrivilegeFailed;
  }
  privileges::Luid backup;
  if (privileges::LookupPrivilegeValue(L"SeBackupPrivilege", &backup) != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed LookupPrivilegeValue \r\n");
    return kBackupPrivilegeFailed;
  }
  // Receives the notice that the token does not hold the privilege. It is not examined, so a
  // result of 0 does not prove that backup access will work; a later file open can still be
  // refused.
  winsim::WinError notAssigned = winsim::kErrorSuccess;  // accepted either way
  if (privileges::AdjustTokenPrivileges(token, backup, true, &notAssigned) != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed AdjustTokenPrivileges \r\n");
    return kBackupPrivilegeFailed;
  }
  return 0;
}

bool GetStoreFiles(const std::wstring& device, std::vector<std::wstring>* names) {
  winsim::FindData found;
  winsim::FileFind find;
  winsim::WinError error = winsim::FindFirstFileW(device + L"\\System Volume Information\\{*}{*}", &found, &find);
  // An empty listing is a normal result, while any other error of the first call skips the loop
  // and reaches the failure log at the end.
  if (error == winsim::kErrorFileNotFound) return true;
  while (error == winsim::kErrorSuccess) {
    names->push_back(found.fileName);
    error = winsim::FindNextFileW(find, &found);
  }
  // The search is closed before the error is judged, so both outcomes release it. Names appended
  // before a failure stay in the caller's vector.
  if (find.valid()) winsim::FindClose(find);
  if (error == winsim::kErrorNoMoreFiles) return true;
  // A listing cut short would leave store files' clusters in the current allocation unmarked.
  WriteLog(kLogErrors, "Failed to enumerate store files in %ls (0x%08x) \r\n", device.c_str(), error);
  return false;
}

bool MarkFileClusters(const std::wstring& path, CChunkBitmap* bitmap) {
  // Naming the unnamed data stream explicitly makes the extents those of the file's contents.
  const std::wstring stream = path + L"::$DATA";
  int extents = 0;
  bool marked = false;
  OpenHandle open;
  if (const winsim::WinError error = winsim::CreateFileW(stream, winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                                         winsim::kFileFlagBackupSemantics, &open.handle);
      error != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Error while calling CreateFile on %ls (0x%08x) \r\n", stream.c_str(), error);
  } else {
    unsigned char answer[kRetrievalPointersBytes];
    std::int64_t vcn = 0;
    for (;;) {
      std::uint32_t returned = 0;
      winsim::WinError error = winsim::DeviceIoControl(open.handle, winsim::kFsctlGetRetrievalPointers, &vcn,
                                                       sizeof vcn, answer, sizeof answer, &returned);
      // The only successful way out. Even after an answer with kErrorSuccess the walk asks once
      // more from the new VCN and ends here, and a file that gives this on the first query counts
      // as marked with 0 extents.
      if (error == winsim::kErrorHandleEof) {
        marked = true;
        break;
      }
      std::int64_t next = vcn;
      if (error == winsim::kErrorSuccess || error == winsim::kErrorMoreData) {
        // The count is cut to what the returned bytes can hold, so no extent is decoded from stale
        // buffer contents. A full answer of 1616 bytes holds (1616 - 16) / 16 = 100.
        const std::uint32_t count = returned < kAnswerHeaderBytes ? 0
                                    : std::min(GetLe<std::uint32_t>(answer, 0), (returned - kAnswerHeaderBytes) / kExtentBytes);
        // Each extent runs from the one before it ends (the answer's starting VCN for its first).
        std::int64_t previous = count == 0 ? vcn : GetLe<std::int64_t>(answer, 8);
        // An extent stores only its end VCN and its first LCN, so its length is the distance from
        // the previous end. From VCN 0, the extents (8, 1000), (12, -1) and (20, 5000) set
        // clusters 1000 to 1007, skip four VCNs and set 5000 to 5007; the next query starts at VCN
        // 20.
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::int64_t nextVcn = GetLe<std::int64_t>(answer, kAnswerHeaderBytes + i * kExtentBytes);
          const std::int64_t lcn = GetLe<std::int64_t>(answer, kAnswerHeaderBytes + i * kExtentBytes + 8);
          ++extents;
          if (nextVcn > previous && lcn >= 0) MarkClusters(bitmap, lcn, nextVcn - previous);  // LCN -1: no clusters
          previous = std::max(previous, nextVcn);
        }
        next = previous;
        // An answer that does not move the walk on would repeat for ever: the file system is damaged.
        if (next <= vcn) error = winsim::kErrorInvalidData;
      }
      if (error != winsim::kErrorSuccess && error != winsim::kErrorMoreData) {
        WriteLog(kLogErrors, "Error while calling FSCTL_GET_RETRIEVAL_POINTERS (0x%08x) \r\n", error);
        break;
      }
      vcn = next;
    }
  }
  WriteLog(kLogDiagnostics, "%ls extent count %d \n", FileNameOf(path).c_str(), extents);
  return marked;
}

bool MarkSystemFiles(const std::wstring& device, CChunkBitmap* bitmap) {
  for (const wchar_t* name : kSystemFiles) {
    const std::wstring path = device + name;
    // A file that does not exist is passed over without a log line, but the first one that exists
    // and cannot be marked ends the loop, leaving the later names unmarked.
    if (!winsim::PathFileExistsW(path)) continue;
    if (!MarkFileClusters(path, bitmap)) {
      WriteLog(kLogErrors, "Failed to get used clusters for %ls \r\n", name);
      return false;
    }
  }
  return true;
}

bool GetAllocationBitmap(const std::wstring& device, CChunkBitmap* bitmap, winsim::WinError* error) {
  winsim::WinError ignored = winsim::kErrorSuccess;
  // All steps write through this reference, so the caller's error is current at every return and a
  // null `error` needs no further checks.
  winsim::WinError& failure = error != nullptr ? *error : ignored;
  failure = winsim::kErrorSuccess;
  OpenHandle open;
  if (failure = OpenDevice(device, &open); failure != winsim::kErrorSuccess) {
    WriteLog(kLogErrors, "Failed to open %ls (0x%08x) \n", device.c_str(), failure);
    return false;
  }
  constexpr std::uint32_t kAnswerBytes = kAnswerHeaderBytes + kVolumeBitmapPieceBytes;
  // About 16 MiB is too much for the stack, and the nothrow form turns a lack of memory into an
  // error code instead of an exception.
  const std::unique_ptr<unsigned char[]> answer(new (std::nothrow) unsigned char[kAnswerBytes]);
  if (!answer) {
    failure = winsim::kErrorNotEnoughMemory;
    return false;
  }
  const std::int64_t bits = bitmap->GetSize();
  for (std::int64_t start = 0;;) {
    std::uint32_t returned = 0;
    failure = winsim::DeviceIoControl(open.handle, winsim::kFsctlGetVolumeBitmap, &start, sizeof start, answer.get(),
                                      kAnswerBytes, &returned);
    if (failure != winsim::kErrorSuccess && failure != winsim::kErrorMoreData) return false;
    if (returned < kAnswerHeaderBytes) {
      failure = winsim::kErrorInvalidData;
      return false;
    }
    const std::int64_t answerStart = GetLe<std::int64_t>(answer.get(), 0);
    const std::uint32_t bytes = returned - kAnswerHeaderBytes;
    MarkAnswer(bitmap, answer.get() + kAnswerHeaderBytes, bytes, answerStart);
    // Ends when the system has no more data or when the answer reaches the end of the caller's
    // bitmap. The second case can come with kErrorMoreData, which is reset so that a true result
    // leaves success in `*error`.
    if (failure == winsim::kErrorSuccess || answerStart + 8 * static_cast<std::int64_t>(bytes) >= bits) {
      failure = winsim::kErrorSuccess;
      return true;
    }
    // More to come, but an answer without bytes would ask for the same piece for ever.
    if (bytes == 0) {
      failure = winsim::kErrorInvalidData;
      return false;
    }
    // One bitmap byte stands for eight clusters, so a full piece of 16777216 bytes moves the start
    // on by 134217728.
    start += 8 * static_cast<std::int64_t>(bytes);
  }
}

}  // namespace zirovad
