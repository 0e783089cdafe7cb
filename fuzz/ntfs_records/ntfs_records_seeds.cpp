// Seeds of the NTFS record target: the first sixteen FILE records (the system files, $MFT's own with
// its data runs among them) of the NTFS volume mkntfs made for the ready machine "bios1", as they lie
// in the volume image, before any fixup.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "testbed/mkmachine/machine_builder.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/machine.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  testbed::InstallReadyMachine("bios1", MachineRoot());
  const winsim::storage::MachineRead read = winsim::storage::ReadMachine();
  if (!read.machine) throw std::runtime_error("the ready machine cannot be read: " + read.error);
  for (const auto& volume : read.machine->volumes) {
    std::filesystem::path image = volume.entry->image;
    if (image.is_relative()) image = MachineRoot() / image;
    const winsim::storage::BootSectorFacts facts = winsim::storage::ReadBootSector(image);
    if (facts.kind != winsim::storage::FileSystemKind::ntfs || facts.bytesPerFileRecord == 0) continue;
    std::ifstream file(image, std::ios::binary);
    for (std::uint64_t n = 0; n < 16; ++n) {
      std::string record(facts.bytesPerFileRecord, '\0');
      file.seekg(static_cast<std::streamoff>(facts.mftLcn * facts.bytesPerCluster + n * facts.bytesPerFileRecord));
      if (!file.read(record.data(), static_cast<std::streamsize>(record.size()))) break;
      const char choice = facts.bytesPerFileRecord == 1024 ? 0 : facts.bytesPerFileRecord == 4096 ? 1 : 2;
      sink.Add("record-" + std::to_string(n), std::string(1, choice) + record);
    }
    return;
  }
  throw std::runtime_error("the ready machine has no NTFS volume");
}
