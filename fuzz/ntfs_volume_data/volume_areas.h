// The two areas of the NTFS fixture's shadow copy that the NTFS volume data target overwrites: the
// boot sector and MFT record 0 ("$MFT"), where the copy's image holds them as made. Read once from
// the image; one thread.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

struct VolumeAreas {
  std::string bootSector;    // the image's first 512 bytes
  std::int64_t mftOffset = 0;  // of record 0 in the image
  std::string mftRecord;     // record 0 as made (one record size)
};

const VolumeAreas& NtfsVolumeAreas();

}  // namespace fuzz
