// What libfsntfs says of the records of an NTFS image: the independent oracle the NTFS reader's tests
// and `ntfs-check` compare with. Not copyable; one thread at a time per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace testbed {

struct OracleRecord {
  bool inUse = false;
  std::uint64_t lsn = 0;
  std::uint64_t baseRecord = 0;  // low 48 bits of the base reference; 0 for a base record
  std::u16string name;           // the $FILE_NAME of the lowest namespace (POSIX, Win32, DOS); the file's
  std::uint64_t dataClusters = 0;  // non-sparse clusters of every $DATA stream of the file
  bool indexAllocation = false;  // the file has an $INDEX_ALLOCATION attribute
  int attributes = 0;            // attributes of the file (its extension records' included)
};

class LibfsntfsImage {
 public:
  // Throws std::runtime_error when libfsntfs cannot open the image.
  explicit LibfsntfsImage(const std::filesystem::path& image);
  ~LibfsntfsImage();
  LibfsntfsImage(const LibfsntfsImage&) = delete;
  LibfsntfsImage& operator=(const LibfsntfsImage&) = delete;

  std::uint64_t RecordCount() const;
  std::uint32_t ClusterSize() const { return clusterSize_; }
  // The record's facts; not in use when libfsntfs cannot read it as an allocated entry.
  OracleRecord Record(std::uint64_t index) const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
  std::uint32_t clusterSize_ = 0;
};

}  // namespace testbed
