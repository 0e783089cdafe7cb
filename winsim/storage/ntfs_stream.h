// NTFS attribute streams of a volume image as the file system holds them ("$MFT::$DATA", a file's
// "Users\x.txt::$DATA"): the data size and the runs in clusters; the image's files by path, as a
// handle on one describes them; and the entries of its folders, as a listing shows them. Read with
// libfsntfs. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// The stream named `stream` of the NTFS image, by its path from the volume's root without the leading
// backslash: "$MFT::$DATA", "$MFT::$BITMAP", or a file's unnamed data stream "<path>::$DATA" (names
// compared without case, the path as DescribeNtfsFile looks it up). A file's runs are its data
// stream's extents, a sparse one with lcn -1; a resident stream has none. kErrorFileNotFound for
// another stream or a folder, the path errors of DescribeNtfsFile, kErrorInvalidData when the image
// is not readable NTFS.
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

// One entry of a folder of the image.
struct NtfsFolderEntry {
  std::wstring name;
  bool directory = false;
};

// The entries of the folder at `path` (as DescribeNtfsFile names it) in the order of its index, the
// file system's own files ($MFT ... $Extend, records below 16) left out, as Windows leaves them out
// of a listing. kErrorPathNotFound when the folder, or one on the way, is missing or is a file;
// kErrorInvalidData when the image is not readable NTFS.
WinError ListNtfsFolder(const std::filesystem::path& image, std::wstring_view path, std::vector<NtfsFolderEntry>* out);

}  // namespace winsim::storage
