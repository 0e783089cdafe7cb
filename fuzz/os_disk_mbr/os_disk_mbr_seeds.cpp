// Seeds of the OS disk boot record target: the MBR disks of the ready machines "bios1" and "bios2"
// (Windows on an MBR system) and the GPT disk of "uefi", each folded around the sectors the boot
// record reader reads that are not empty, with the Windows volume's offset taken from the disk's
// own table.
#include <cstdint>
#include <string>

#include "agent/disks/os_disk_mbr.h"
#include "agent/disks/partition_table.h"
#include "fuzz/partition_table/folded_machine.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void AddMachine(fuzz::SeedSink& sink, const char* machine, bool gpt) {
  std::uint64_t bootOffset = 0;
  const std::string disk = fuzz::FoldReadyMachine(machine, gpt, 512, [&](const disk_manager::DiskIOBaseIf& d) {
    // The last partition of the table stands for the Windows volume.
    if (gpt) {
      const disk_manager::GPTPartitionTable table(d);
      if (!table.GetPartitions().empty()) bootOffset = table.GetPartitions().back()->GetFirst() * 512;
    } else {
      const disk_manager::MBRPartitionTable table(d);
      if (!table.GetPartitions().empty()) bootOffset = table.GetPartitions().back()->GetFirst() * 512;
    }
    disk_manager::ReadOsDiskMbrFrom(d, gpt, bootOffset);
  }, true);
  sink.Add(machine, fuzz::Le(bootOffset) + disk);
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  AddMachine(sink, "bios1", false);
  AddMachine(sink, "bios2", false);
  AddMachine(sink, "uefi", true);
}
