// The NTFS volume of the NTFS volume target: the fixture "ntfs-c4k" (4 KiB clusters, 1024-byte
// records, a file with an attribute list and extension records, a folder with an index allocation)
// laid once onto the fuzz process's machine root, and the device path and image of one shadow copy.
// Made on first use; one thread.
#pragma once

#include <filesystem>
#include <string>

namespace fuzz {

struct FixtureVolume {
  std::filesystem::path image;  // the volume's image on the machine root
  std::wstring device;          // "\\?\GLOBALROOT\Device\..." of its shadow copy
  std::filesystem::path copyImage;  // the shadow copy's own image, which its reads see
};

const FixtureVolume& NtfsFixtureVolume();

}  // namespace fuzz
