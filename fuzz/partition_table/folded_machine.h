// The seed writers' folded disks: disk 0 of a ready machine mkmachine builds, flattened, read once by
// the reader a target feeds (to learn the sectors it needs) and folded around those sectors
// (partition_disk.h). Functions only; each call uses a scratch folder of its own machine's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/disks/disk_io_base.h"

namespace fuzz {

// The folded disk input (its GPT flag `gpt`) of ready machine `machine`, whose sectors are
// `sectorSize` bytes, holding every sector `read` read from its flat image (with `skipZeroSectors`,
// only those that hold a byte other than zero, and sector 0: for a reader that scans long runs of
// empty sectors, which then read as whatever the fold puts there). Throws when no fold does.
std::string FoldReadyMachine(const std::string& machine, bool gpt, std::uint32_t sectorSize,
                             const std::function<void(const disk_manager::DiskIOBaseIf&)>& read,
                             bool skipZeroSectors = false);

}  // namespace fuzz
