// disk-probe: prints, for each fixed disk of the machine under WINSIM_ROOT, its partition style,
// partitions and regions and both extent lists (with the excluded volumes given by --exclude KEY
// options, and the ".orig" list without exclusions). Log lines appear among them.
//
//   disk <n> style <mbr|gpt|raw> sector_size <bytes> size <bytes> used <bytes>
//   partition <first sector> <sector count> <boot 0|1>
//   region <offset> <length>
//   extent <file name> <skip> <size> <bytes carried, or - for none>
#include <cstdio>
#include <vector>
#include <string>

#include "agent/disks/physical_disk.h"
#include "common/logging/log_manager.h"
#include "winsim/cli/command_line.h"

namespace {

const char* StyleName(std::int32_t style) {
  switch (style) {
    case disk_manager::kPartitionStyleMbr:
      return "mbr";
    case disk_manager::kPartitionStyleGpt:
      return "gpt";
    default:
      return "raw";
  }
}

std::vector<disk_manager::RemoteExtent> Extents(const disk_manager::PhysicalDisk& disk, const std::string& name,
                                                const disk_manager::VolumeLayoutMap& excluded) {
  switch (disk.GetStyle()) {
    case disk_manager::kPartitionStyleMbr:
      return disk.MakeMbrExtents(name, excluded);
    case disk_manager::kPartitionStyleGpt:
      return disk.MakeGptExtents(name, excluded);
    default:
      return disk.MakeRawExtents(name);
  }
}

void PrintExtents(const std::vector<disk_manager::RemoteExtent>& list) {
  for (const disk_manager::RemoteExtent& e : list) {
    if (e.here.bytes) {
      std::printf("extent %s %lld %lld %zu\n", e.name.c_str(), static_cast<long long>(e.here.skip),
                  static_cast<long long>(e.here.size), e.here.bytes->size());
    } else {
      std::printf("extent %s %lld %lld -\n", e.name.c_str(), static_cast<long long>(e.here.skip),
                  static_cast<long long>(e.here.size));
    }
  }
}

int Probe(const disk_manager::VolumeLayoutMap& excluded) {
  CLogManager::GetInstance().SetConsole(true);
  disk_manager::PhysicalDiskList disks;
  for (const auto& disk : disks.GetFixedDisks()) {
    std::fflush(stdout);
    std::printf("disk %d style %s sector_size %u size %llu used %llu\n", disk->GetDiskIndex(),
                StyleName(disk->GetStyle()), disk->GetSectorSize(),
                static_cast<unsigned long long>(disk->GetDiskSize()),
                static_cast<unsigned long long>(disk->GetUsedSize()));
    if (const disk_manager::PartitionTable* table = disk->GetTable()) {
      for (const auto& p : table->GetPartitions())
        std::printf("partition %llu %llu %d\n", static_cast<unsigned long long>(p->GetFirst()),
                    static_cast<unsigned long long>(p->GetCount()), p->IsBoot() ? 1 : 0);
      for (const disk_manager::Here& region : table->GetRegions())
        std::printf("region %lld %lld\n", static_cast<long long>(region.skip), static_cast<long long>(region.size));
    }
    const std::string name = "disk" + std::to_string(disk->GetDiskIndex());
    PrintExtents(Extents(*disk, name, excluded));
    PrintExtents(Extents(*disk, name + disk_manager::kOriginalSuffix, {}));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("disk-probe",
                               "usage: disk-probe [--exclude VOLUME_KEY]...\n"
                               "Prints the machine's fixed disks, their partitions and the extents a backup sends.\n"
                               "  --exclude VOLUME_KEY  a volume whose range is left out, as an excluded volume is\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    disk_manager::VolumeLayoutMap excluded;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "--exclude" || i + 1 == args.size()) return tool.BadCommandLine("unknown argument " + args[i]);
      // A simple volume; its extent is only needed on MBR disks, where hiding is by range.
      excluded[args[++i]] = disk_manager::VolumeLayout{disk_manager::kVolumeStyleSimple, 0, {}, {}};
    }
    return Probe(excluded);
  });
}
