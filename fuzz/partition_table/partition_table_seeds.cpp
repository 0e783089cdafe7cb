// Seeds of the partition table target: the ready machines mkmachine builds (a GPT disk, a GPT disk of
// 4096-byte sectors with the LDM metadata partition, an MBR disk with logical partitions), folded
// around the sectors the agent's own table reader reads.
#include <cstdint>

#include "agent/disks/partition_table.h"
#include "fuzz/partition_table/folded_machine.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void AddMachine(fuzz::SeedSink& sink, const char* machine, bool gpt, std::uint32_t sectorSize) {
  sink.Add(machine, fuzz::FoldReadyMachine(machine, gpt, sectorSize, [gpt](const disk_manager::DiskIOBaseIf& disk) {
    if (gpt) {
      disk_manager::GPTPartitionTable table(disk);
    } else {
      disk_manager::MBRPartitionTable table(disk);
    }
  }));
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  AddMachine(sink, "uefi", true, 512);
  AddMachine(sink, "4kn", true, 4096);
  AddMachine(sink, "ldm", true, 512);
  AddMachine(sink, "bios2", false, 512);
}
