// NTFS attribute streams of a volume image as the file system holds them ("$MFT::$DATA"): the data
// size and the runs in clusters, read with libfsntfs. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "winsim/errors/win_error.h"

namespace winsim::storage {

struct StreamRun {
  std::int64_t vcn = 0;
  std::int64_t lcn = -1;  // -1: no clusters (sparse)
  std::int64_t clusters = 0;
};

struct NtfsStream {
  std::uint64_t size = 0;
  std::uint32_t clusterSize = 0;
  std::vector<StreamRun> runs;  // in VCN order
};

// The stream named `stream` (compared without case; "$MFT::$DATA" and "$MFT::$BITMAP" are provided) of the NTFS
// image. kErrorFileNotFound for another name, kErrorInvalidData when the image is not readable NTFS.
WinError ReadNtfsStream(const std::filesystem::path& image, std::wstring_view stream, NtfsStream* out);

}  // namespace winsim::storage
