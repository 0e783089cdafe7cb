// Seeds of the partition table target: the ready machines mkmachine builds (a GPT disk, a GPT disk of
// 4096-byte sectors with the LDM metadata partition, an MBR disk with logical partitions), flattened,
// read once by the agent's own table reader to learn the sectors it needs, and folded.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/disks/partition_table.h"
#include "fuzz/partition_table/partition_disk.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

// A flat disk image read through the table reader's interface, recording the sectors read.
class ImageDisk : public disk_manager::DiskIOBaseIf {
 public:
  ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize)
      : file_(image, std::ios::binary), sectorSize_(sectorSize), size_(std::filesystem::file_size(image)) {}
  std::vector<std::uint8_t> ReadSector(std::uint64_t sector) const override { return ReadSectors(sector, 1); }
  std::vector<std::uint8_t> ReadSectors(std::uint64_t first, std::uint32_t count) const override {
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

void AddMachine(fuzz::SeedSink& sink, const char* machine, bool gpt, std::uint32_t sectorSize) {
  const std::filesystem::path root = fuzz::ScratchFolder() / machine;
  testbed::InstallReadyMachine(machine, root);
  const std::filesystem::path image = fuzz::ScratchFolder() / (std::string(machine) + ".img");
  testbed::FlattenDisk(root, 0, image);
  ImageDisk disk(image, sectorSize);
  if (gpt) {
    disk_manager::GPTPartitionTable table(disk);
  } else {
    disk_manager::MBRPartitionTable table(disk);
  }
  const std::vector<std::uint64_t> wanted(disk.read.begin(), disk.read.end());
  std::vector<std::string> bytes;
  for (std::uint64_t s : wanted) {
    const std::vector<std::uint8_t> sector = disk.ReadSector(s);
    bytes.emplace_back(sector.begin(), sector.end());
  }
  const std::optional<std::string> folded =
      fuzz::FoldedDisk::Fold(gpt, sectorSize, disk.GetDiskSize() / sectorSize, wanted, bytes, 1);
  if (!folded) throw std::runtime_error(std::string("no fold for the disk of ") + machine);
  sink.Add(machine, *folded);
  std::filesystem::remove_all(root);
  std::filesystem::remove(image);
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  AddMachine(sink, "uefi", true, 512);
  AddMachine(sink, "4kn", true, 4096);
  AddMachine(sink, "ldm", true, 512);
  AddMachine(sink, "bios2", false, 512);
}
