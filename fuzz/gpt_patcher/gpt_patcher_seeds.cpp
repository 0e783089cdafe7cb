// Seeds of the GPT patcher target: the GPT disks of the ready machines "uefi" (512-byte sectors)
// and "4kn" (4096-byte sectors), their head (protective MBR, header, entry array) and tail (backup
// array and header) cut from the flattened disk as the dumps hold them, with the image's boundary at
// the last partition's first byte; each as dumps and as a disk.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"

namespace {

std::string Cut(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t length) {
  std::ifstream file(image, std::ios::binary);
  std::string out(length, '\0');
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

void AddMachine(fuzz::SeedSink& sink, const std::string& machine, std::uint32_t sectorSize) {
  const std::filesystem::path root = fuzz::ScratchFolder() / machine;
  testbed::InstallReadyMachine(machine, root);
  const std::filesystem::path image = fuzz::ScratchFolder() / (machine + ".img");
  testbed::FlattenDisk(root, 0, image);
  const std::uint64_t size = std::filesystem::file_size(image);
  const std::uint64_t arraySectors = 16384 / sectorSize;
  const std::string head = Cut(image, 0, (2 + arraySectors) * sectorSize);
  const std::string tail = Cut(image, size - (1 + arraySectors) * sectorSize, (1 + arraySectors) * sectorSize);
  std::uint64_t boundary = 0;
  std::filesystem::remove_all(root);
  std::filesystem::remove(image);
  // The last entry in use of the primary array stands for the boot volume.
  for (std::uint64_t e = 0; e < 128; ++e) {
    const std::size_t at = 2 * sectorSize + e * 128;
    std::uint64_t first = 0;
    std::memcpy(&first, head.data() + at + 32, sizeof first);
    if (first != 0) boundary = first * sectorSize;
  }
  const std::uint64_t lastLba = size / sectorSize - 1;
  const std::string fields = fuzz::Le(boundary) + fuzz::Le(lastLba) + fuzz::Field(head) + tail;
  const char sectorFlag = sectorSize == 4096 ? 1 : 0;
  sink.Add(machine + "-dumps", std::string(1, sectorFlag) + fields);
  sink.Add(machine + "-disk", std::string(1, static_cast<char>(sectorFlag | 2)) + fields);
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  AddMachine(sink, "uefi", 512);
  AddMachine(sink, "4kn", 4096);
}
