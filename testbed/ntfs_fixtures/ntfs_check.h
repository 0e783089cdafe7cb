// The NTFS reader against libfsntfs over every record of an image: in use, LSN, base record, and for
// base records the file's name, data clusters (named streams included) and $INDEX_ALLOCATION. Used
// by the reader's tests and `ntfs-check`. Functions only; one reader per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

struct NtfsCheck {
  std::uint64_t records = 0;
  std::vector<std::string> mismatches;  // "record 64: data clusters 3 != 5", ...
};

// Reads `device` (a shadow copy of the volume whose image is `image`) with the reader, record after
// record through its window.
NtfsCheck CheckReaderAgainstLibfsntfs(const std::wstring& device, const std::filesystem::path& image);

}  // namespace testbed
