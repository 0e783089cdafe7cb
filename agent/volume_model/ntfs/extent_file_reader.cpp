/*
 * Turns a file's extents into runs of byte ranges and serves reads from the volume by them. Open
 * asks the file system for the extents once and closes the file again. From then on Read finds the
 * run for an offset, seeks the volume handle and copies piece by piece, so that handle's file
 * pointer moves as reads go on. The cache sits in front through a callback: it asks for a whole
 * window and relies on the returned byte count to know how much of it may be served.
 */
#include "agent/volume_model/ntfs/extent_file_reader.h"

#include <algorithm>
#include <cstring>

#include "common/logging/log_manager.h"
#include "winsim/storage/device_control.h"

namespace {

// One extent per call, as RETRIEVAL_POINTERS_BUFFER: ExtentCount (4, padded to 8), StartingVcn (8),
// then NextVcn (8) and Lcn (8).
constexpr std::uint32_t kOneExtentBuffer = 32;

// Copies instead of casting, because a field may lie unaligned in the buffer. The bytes are taken
// in the host's order, which fits these structures on a little-endian machine.
template <typename T>
T Le(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

void LoadRuns(const winsim::StorageHandle& file, std::uint32_t clusterSize, std::vector<CExtentFileReader::Run>* runs) {
  CLogManager& log = CLogManager::GetInstance();
  std::int64_t startingVcn = 0;
  winsim::WinError error = 0;
  while (true) {
    unsigned char out[kOneExtentBuffer] = {};
    std::uint32_t returned = 0;
    // The buffer has room for one extent, so kErrorMoreData is the normal answer while more
    // follow. After the last extent startingVcn lies past the end and the call answers
    // kErrorHandleEof, which ends the loop.
    error = winsim::DeviceIoControl(file, winsim::kFsctlGetRetrievalPointers, &startingVcn, sizeof startingVcn, out, sizeof out,
                                    &returned);
    if (error != 0 && error != winsim::kErrorMoreData) break;
    if (Le<std::uint32_t>(out) == 0) break;
    const std::int64_t bufferVcn = Le<std::int64_t>(out + 8);
    const std::int64_t nextVcn = Le<std::int64_t>(out + 16);
    const std::int64_t lcn = Le<std::int64_t>(out + 24);
    const std::int64_t clusters = nextVcn - bufferVcn;
    const std::int64_t size = static_cast<std::int64_t>(clusterSize);
    // An LCN of -1 marks a range without clusters. It is kept as a run so that the file offsets
    // stay continuous and Read can fill it with zeros.
    if (lcn == -1) {
      runs->push_back({bufferVcn * size, 0, clusters * size});
      log.LogWarning(kLogToFile, L"MFT is compressed??\r\n");
    } else {
      // With 4096-byte clusters, VCN 16 to 48 at LCN 100 becomes file offset 65536, volume offset
      // 409600 and length 131072.
      runs->push_back({bufferVcn * size, lcn * size, clusters * size});
    }
    if (nextVcn <= startingVcn) break;  // an answer that does not advance would loop forever
    startingVcn = nextVcn;
  }
  // The end of the file is the expected way out. Another code is logged, even 0 after an answer
  // that did not advance, and the runs gathered so far stay in the list.
  if (error != winsim::kErrorHandleEof)
    log.LogError(kLogToFile, L"FSCTL_GET_RETRIEVAL_POINTERS query failed, StartingVcn: %lld (0x%08lx)\r\n",
                 static_cast<long long>(startingVcn), static_cast<unsigned long>(error));
}

}  // namespace

std::optional<CExtentFileReader> CExtentFileReader::Open(winsim::StorageHandle* volume, std::uint32_t clusterSize,
                                                         const std::wstring& path) {
  if (volume == nullptr || !volume->valid()) return std::nullopt;
  CLogManager& log = CLogManager::GetInstance();
  std::uint32_t returned = 0;
  const winsim::WinError writable = winsim::DeviceIoControl(*volume, winsim::kIoctlDiskIsWritable, nullptr, 0, nullptr, 0, &returned);
  // The control succeeds on a writable volume, so success is the refusing case here and an error
  // code lets the open go on.
  if (writable == 0) {
    log.LogWarning(kLogToFile, L"Cannot open %s, because volume is writable (0x%08lx)\r\n", path,
                   static_cast<unsigned long>(writable));
    return std::nullopt;
  }
  winsim::StorageHandle file;
  if (winsim::WinError e = winsim::CreateFileW(path, winsim::kFileReadAttributes, 0, winsim::kOpenExisting,
                                               winsim::kFileFlagBackupSemantics, &file);
      e != 0) {
    log.LogError(kLogToFile, L"Error while calling CreateFile on %s (0x%08lx)\r\n", path, static_cast<unsigned long>(e));
    return std::nullopt;
  }
  std::uint64_t size = 0;
  if (winsim::WinError e = winsim::GetFileSizeEx(file, &size); e != 0) {
    log.LogError(kLogToFile, L"Error while calling GetFileSizeEx (0x%08lx)\r\n", static_cast<unsigned long>(e));
    // A size of 0 leads to the empty-file check below, so a failed size query also ends with
    // nothing.
    size = 0;
  }
  log.LogInfo(kLogToFile, L"For %s size is %llu\r\n", path, static_cast<unsigned long long>(size));
  std::vector<Run> runs;
  LoadRuns(file, clusterSize, &runs);
  winsim::CloseHandle(file);
  if (size == 0 || runs.empty()) {
    log.LogError(kLogToFile, L"Cannot get data of file(empty?) %s\r\n", path);
    return std::nullopt;
  }
  return CExtentFileReader(volume, size, clusterSize, std::move(runs));
}

std::uint64_t CExtentFileReader::Read(std::uint64_t offset, std::uint32_t length, unsigned char* buffer) {
  if (volume_ == nullptr || !volume_->valid() || runs_.empty()) {
    std::memset(buffer, 0, length);
    return 0;
  }
  CLogManager& log = CLogManager::GetInstance();
  // The last run whose file offset is <= offset; the first run when offset lies before all runs.
  auto after = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                [](std::uint64_t o, const Run& r) { return o < static_cast<std::uint64_t>(r.fileOffset); });
  // With runs at 0, 65536 and 196608, offset 70000 gives the third run as the first one above it,
  // so the walk starts at index 1.
  std::size_t index = after == runs_.begin() ? 0 : static_cast<std::size_t>(after - runs_.begin() - 1);
  std::uint64_t done = 0;
  while (done < length && offset + done < fileSize_ && index < runs_.size()) {
    const Run& run = runs_[index];
    const std::uint64_t at = offset + done;
    if (at < static_cast<std::uint64_t>(run.fileOffset)) break;  // a gap before this run
    const std::uint64_t o = at - static_cast<std::uint64_t>(run.fileOffset);
    if (o >= static_cast<std::uint64_t>(run.length)) {
      ++index;
      continue;
    }
    // Each piece stops at the nearest of three ends: the run, the file or the request. It can't
    // exceed length, so it fits the 32-bit count of ReadFile.
    const std::uint64_t n = std::min({static_cast<std::uint64_t>(run.length) - o, fileSize_ - at,
                                      static_cast<std::uint64_t>(length) - done});
    if (run.volumeOffset != 0) {
      const std::uint64_t where = static_cast<std::uint64_t>(run.volumeOffset) + o;
      if (winsim::WinError e = winsim::SetFilePointerEx(*volume_, static_cast<std::int64_t>(where), winsim::kFileBegin, nullptr);
          e != 0) {
        log.LogError(kLogToFile, L"Cannot seek to %llu (0x%08lx)\r\n", static_cast<unsigned long long>(where),
                     static_cast<unsigned long>(e));
        break;
      }
      std::uint32_t got = 0;
      if (winsim::WinError e = winsim::ReadFile(*volume_, buffer + done, static_cast<std::uint32_t>(n), &got); e != 0) {
        log.LogError(kLogToFile, L"Cannot read at %llu and size=%zu (0x%08lx)\r\n", static_cast<unsigned long long>(where),
                     static_cast<std::size_t>(n), static_cast<unsigned long>(e));
        break;
      }
      if (got == 0) break;
      // A short read is not an error: the loop goes on from the byte reached and stays on this run
      // until it is used up.
      done += got;
    } else {
      std::memset(buffer + done, 0, n);
      done += n;
    }
    if (offset + done >= static_cast<std::uint64_t>(run.fileOffset + run.length)) ++index;
  }
  std::memset(buffer + done, 0, length - done);
  return done;
}

bool CReadCache::IsOutsideCache(std::uint64_t offset, std::uint32_t length) const {
  if (window_.empty() || windowStart_ == ~std::uint64_t{0}) return true;
  return offset < windowStart_ || offset + length > windowStart_ + windowFilled_;
}

// The pointer leads into the window itself, so it holds only until the next fill. The caller must
// keep offset + length within 64 bits, as the range checks add them.
const unsigned char* CReadCache::ReadAt(std::uint64_t offset, std::uint32_t length, const ReadCallback& read) {
  ++lookups_;
  if (!IsOutsideCache(offset, length)) return window_.data() + (offset - windowStart_);
  ++fills_;
  std::uint64_t start = offset;
  std::uint64_t needed = length;
  if (alignment_ != 0) {
    // With alignment 512, offset 3000 and length 1024, start is 2560 and needed is 1024. The range
    // ends 1464 bytes after start, so the maximum below raises needed to 1464.
    start = offset / alignment_ * alignment_;
    needed = (static_cast<std::uint64_t>(length) + alignment_ - 1) / alignment_ * alignment_;
  }
  // The window must hold the range from the aligned start.
  needed = std::max(needed, offset + length - start);
  if (window_.size() < needed && window_.Reserve(static_cast<std::size_t>(needed)) != winsim::kErrorSuccess) {
    Drop();
    return nullptr;
  }
  const std::uint64_t got = read(start, static_cast<std::uint32_t>(window_.size()), window_.data());
  windowStart_ = start;  // the reader zero-fills what it could not produce, which is never served
  windowFilled_ = std::min<std::uint64_t>(got, window_.size());
  // The bytes that did arrive stay in the window, so a later lookup that lies inside them is still
  // a hit.
  if (got < offset + length - start) return nullptr;
  return IsOutsideCache(offset, length) ? nullptr : window_.data() + (offset - windowStart_);
}
