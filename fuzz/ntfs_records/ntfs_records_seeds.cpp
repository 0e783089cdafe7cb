// Seeds of the NTFS record target: the first sixteen FILE records (the system files, $MFT's own with
// its data runs among them) of the NTFS volume mkntfs made for the ready machine "bios1", as they lie
// in the volume image, before any fixup.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/ntfs_records/ntfs_machine.h"
#include "fuzz/support/fuzz_support.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  const ReadyNtfsVolume volume = FirstNtfsVolume("bios1");
  const winsim::storage::BootSectorFacts& facts = volume.facts;
  std::ifstream file(volume.image, std::ios::binary);
  for (std::uint64_t n = 0; n < 16; ++n) {
    std::string record(facts.bytesPerFileRecord, '\0');
    file.seekg(static_cast<std::streamoff>(facts.mftLcn * facts.bytesPerCluster + n * facts.bytesPerFileRecord));
    if (!file.read(record.data(), static_cast<std::streamsize>(record.size()))) break;
    const char choice = facts.bytesPerFileRecord == 1024 ? 0 : facts.bytesPerFileRecord == 4096 ? 1 : 2;
    sink.Add("record-" + std::to_string(n), std::string(1, choice) + record);
  }
}
