// disk_manager::DiskIOBase: the raw reads of one whole disk. It owns the disk's handle, learns the
// geometry once when made, and reads whole sectors or byte ranges; every read returns exactly the
// range asked for or nothing. Reads are positioned, so one object may be read from several threads.
// Here and RemoteExtent are the plain records in which disk regions travel to the extent sender.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/volume_model/unique_handle.h"

namespace disk_manager {

class DiskIOBaseIf {
 public:
  virtual std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const = 0;
  virtual std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const = 0;
  virtual std::uint32_t GetSectorSize() const = 0;
  virtual std::uint64_t GetDiskSize() const = 0;
  virtual std::wstring GetName() const = 0;
  virtual ~DiskIOBaseIf() = default;
};

class DiskIOBase : public DiskIOBaseIf {
 public:
  static constexpr std::size_t kGeometrySize = 40;

  // Takes the handle over (`handle` is left invalid) and reads the geometry; a geometry that cannot
  // be read logs an error and leaves 512-byte sectors and a size of 0.
  DiskIOBase(std::int32_t diskIndex, std::wstring name, volume_loader::CUniqueHandle& handle);

  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override;
  // Empty also when count x sector size does not fit in 32 bits.
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override;
  std::uint32_t GetSectorSize() const override { return sectorSize_; }
  std::uint64_t GetDiskSize() const override { return diskSize_; }
  std::wstring GetName() const override { return name_; }

  // `length` bytes from `offset`, or an empty vector.
  std::vector<std::uint8_t> ReadAt(std::uint64_t offset, std::uint32_t length) const;
  std::int32_t GetDiskIndex() const { return diskIndex_; }
  // The first 40 bytes of the DISK_GEOMETRY_EX answer (zeros when it failed).
  const std::array<std::uint8_t, kGeometrySize>& GetGeometry() const { return geometry_; }

 protected:
  // The device handle, for the device controls of derived disks.
  const volume_loader::CUniqueHandle& GetHandle() const { return handle_; }

 private:
  volume_loader::CUniqueHandle handle_;
  std::int32_t diskIndex_;
  std::wstring name_;
  std::uint32_t sectorSize_ = 512;
  std::uint64_t diskSize_ = 0;
  std::array<std::uint8_t, kGeometrySize> geometry_{};
};

struct Here {
  std::int64_t skip = 0;
  std::int64_t size = 0;
  std::optional<std::vector<std::uint8_t>> bytes;  // absent when not read
};

struct There {
  std::int64_t skip = 0;
  std::int64_t size = 0;
};

struct RemoteExtent {
  Here here;
  There there;
  std::int32_t disk = 0;
  std::string name;
};

// The extent that copies `here` to the same place of the appliance file `name`.
RemoteExtent MakeRemoteExtent(const Here& here, std::int32_t disk, std::string name);

}  // namespace disk_manager
