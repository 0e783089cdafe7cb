// CExtentFileReader reads one file of a read-only volume (a snapshot device) straight from the
// volume's clusters: it loads the file's runs once and maps file offsets to volume offsets on each
// read. CReadCache is a read-ahead window in front of such a reader. Neither owns the volume handle,
// which must outlive them; one thread at a time per object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "winsim/memory/aligned_buffer.h"
#include "winsim/storage/storage_handle.h"


class CExtentFileReader {
 public:
  struct Run {
    std::int64_t fileOffset = 0;
    std::int64_t volumeOffset = 0;  // 0: no clusters on the volume, reads as zeros
    std::int64_t length = 0;
  };

  // Refuses a writable volume (its clusters may move while they are read), then loads the runs of
  // `path` (such as "<volume>\$MFT::$DATA"). Nothing when the file is empty or has no runs.
  static std::optional<CExtentFileReader> Open(winsim::StorageHandle* volume, std::uint32_t clusterSize,
                                               const std::wstring& path);

  CExtentFileReader(winsim::StorageHandle* volume, std::uint64_t fileSize, std::uint32_t clusterSize,
                    std::vector<Run> runs)
      : volume_(volume), fileSize_(fileSize), clusterSize_(clusterSize), runs_(std::move(runs)) {}

  // Reads [offset, offset + length) of the file into `buffer`: the bytes taken from the volume or
  // zero-filled (holes), counted in the result; the rest of the buffer up to `length` is zeroed (past
  // the end of the file, or after a failed volume read).
  std::uint64_t Read(std::uint64_t offset, std::uint32_t length, unsigned char* buffer);

  std::uint64_t fileSize() const { return fileSize_; }
  std::uint32_t clusterSize() const { return clusterSize_; }
  const std::vector<Run>& runs() const { return runs_; }

 private:
  winsim::StorageHandle* volume_;
  std::uint64_t fileSize_;
  std::uint32_t clusterSize_;
  std::vector<Run> runs_;
};

class CReadCache {
 public:
  // (source offset, byte count, destination) -> bytes produced, as CExtentFileReader::Read.
  using ReadCallback = std::function<std::uint64_t(std::uint64_t, std::uint32_t, unsigned char*)>;

  // The window starts on the allocation granularity, as reads of a volume need.
  CReadCache(std::size_t capacity, std::uint32_t alignment) : window_(capacity), alignment_(alignment) {}

  // A pointer to [offset, offset + length) in the window, filling a whole window from the aligned
  // start when the range is not held; nothing when the fill falls short of the range.
  const unsigned char* ReadAt(std::uint64_t offset, std::uint32_t length, const ReadCallback& read);
  // True unless the range lies in the bytes the last fill produced: the window's zero-filled rest
  // after a short fill (the end of the file, a failed device read) is never served as read.
  bool IsOutsideCache(std::uint64_t offset, std::uint32_t length) const;
  // Forgets the window's content; the next lookup fills it again.
  void Drop() {
    windowStart_ = ~std::uint64_t{0};
    windowFilled_ = 0;
  }

  std::uint64_t lookups() const { return lookups_; }
  std::uint64_t fills() const { return fills_; }

 private:
  winsim::AlignedBuffer window_;
  std::uint64_t windowStart_ = ~std::uint64_t{0};
  std::uint64_t windowFilled_ = 0;  // bytes the last fill produced, from the window's start
  std::uint32_t alignment_;
  std::uint64_t lookups_ = 0;
  std::uint64_t fills_ = 0;
};
