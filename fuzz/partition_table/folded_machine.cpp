/*
 * Builds a ready machine in the scratch folder, flattens its disk 0 to an image file and runs the
 * caller's reader over it through a disk that notes which sectors it hands out. The noted sectors
 * are then read again and folded into one fuzz input, and the scratch files are removed.
 */
#include "fuzz/partition_table/folded_machine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "fuzz/partition_table/partition_disk.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"

namespace fuzz {
namespace {

// A flat disk image read through the disk interface, recording the sectors read.
class ImageDisk : public disk_manager::DiskIOBaseIf {
 public:
  ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize)
      : file_(image, std::ios::binary), sectorSize_(sectorSize), size_(std::filesystem::file_size(image)) {}
  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override {
    // Comparing count with what is left after first avoids a sum that could wrap: on 100 sectors,
    // first 98 and count 3 is refused because 3 > 2. A refused read records no sector.
    if (first >= size_ / sectorSize_ || count > size_ / sectorSize_ - first) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * sectorSize_);
    file_.seekg(static_cast<std::streamoff>(first * sectorSize_));
    file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    for (std::uint64_t s = first; s < first + count; ++s) read.insert(s);
    return out;
  }
  std::uint32_t GetSectorSize() const override { return sectorSize_; }
  std::uint64_t GetDiskSize() const override { return size_; }
  std::wstring GetName() const override { return L"\\\\.\\PhysicalDrive0"; }

  mutable std::set<std::uint64_t> read;

 private:
  mutable std::ifstream file_;
  std::uint32_t sectorSize_;
  std::uint64_t size_;
};

}  // namespace

std::string FoldReadyMachine(const std::string& machine, bool gpt, std::uint32_t sectorSize,
                             const std::function<void(const disk_manager::DiskIOBaseIf&)>& read,
                             bool skipZeroSectors) {
  const std::filesystem::path root = ScratchFolder() / machine;
  testbed::InstallReadyMachine(machine, root);
  const std::filesystem::path image = ScratchFolder() / (machine + ".img");
  testbed::FlattenDisk(root, 0, image);
  std::optional<std::string> folded;
  {
    // The disk lives in its own scope so that its stream is closed before the image is removed;
    // Windows does not delete a file that is open this way.
    ImageDisk disk(image, sectorSize);
    read(disk);
    std::vector<std::uint64_t> wanted;
    std::vector<std::string> bytes;
    // Walks a copy because ReadSector inserts into the set again.
    for (std::uint64_t s : std::set<std::uint64_t>(disk.read)) {
      const std::vector<std::uint8_t> sector = disk.ReadSector(s);
      // Leaving out empty sectors makes clashes rarer, so a smaller fold can do.
      if (skipZeroSectors && s != 0 && std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; }))
        continue;
      wanted.push_back(s);
      bytes.emplace_back(sector.begin(), sector.end());
    }
    folded = FoldedDisk::Fold(gpt, sectorSize, disk.GetDiskSize() / sectorSize, wanted, bytes, 1);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(image);
  // Thrown after the removal, so a failed fold leaves no scratch files behind.
  if (!folded) throw std::runtime_error("no fold for the disk of " + machine);
  return *folded;
}

}  // namespace fuzz
