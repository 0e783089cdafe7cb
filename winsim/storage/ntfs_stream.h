// NTFS attribute streams of a volume image as the file system holds them ("$MFT::$DATA"): the data
// size and the runs in clusters; and the image's files by path, as a handle on one describes them.
// Read with libfsntfs. Functions only; safe from any thread.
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

// What GetFileInformationByHandle tells of a file of the image.
struct NtfsFileFacts {
  std::uint64_t fileIndex = 0;  // MFT record number | sequence number << 48
  std::uint32_t attributes = 0;  // $STANDARD_INFORMATION's, FILE_ATTRIBUTE_DIRECTORY for a folder,
                                 // FILE_ATTRIBUTE_NORMAL when none is set
  std::uint64_t size = 0;        // the unnamed data stream's size; 0 for a folder
  bool directory = false;
};

// The file at `path` in the image ("\\Users\\x.txt" from the volume's root, '/' also separates; "" or
// "\\" is the root folder), its names compared without regard to case. Names are looked up in the
// folders' indexes, so a reparse point on the way is never followed. kErrorFileNotFound when its
// folder exists and it does not, kErrorPathNotFound when a folder on the way is missing or a file,
// kErrorInvalidName for a path that is not valid text, kErrorInvalidData when the image is not
// readable NTFS.
WinError DescribeNtfsFile(const std::filesystem::path& image, std::wstring_view path, NtfsFileFacts* out);

}  // namespace winsim::storage
