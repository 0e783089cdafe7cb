// The seed writers' NTFS volume: the first NTFS volume of a ready machine mkmachine builds, laid
// onto the fuzz process's machine root, with its boot sector's facts. Functions only; one thread.
#pragma once

#include <filesystem>
#include <string>

#include "winsim/storage/file_system_info.h"

namespace fuzz {

struct ReadyNtfsVolume {
  std::filesystem::path image;
  winsim::storage::BootSectorFacts facts;
};

// Throws std::runtime_error when the machine cannot be read or has no NTFS volume.
ReadyNtfsVolume FirstNtfsVolume(const std::string& machine);

}  // namespace fuzz
