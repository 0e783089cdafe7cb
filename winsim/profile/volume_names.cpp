/*
 * Looks up the volume's path list in the profile and flattens it into one multi-string in memory
 * before touching the caller's buffer, so an unconvertible path or a short buffer leaves that
 * buffer unwritten.
 */
#include "winsim/profile/volume_names.h"

#include <optional>
#include <string>
#include <vector>

#include "winsim/profile/profile.h"
#include "winsim/text/utf.h"

namespace winsim {

WinError GetVolumePathNamesForVolumeName(std::wstring_view volumeName, wchar_t* buffer, std::uint32_t size,
                                         std::uint32_t* needed) {
  std::optional<std::vector<std::string>> paths;
  try {
    paths = profile::TextList({"volumes", WideToUtf8(volumeName)});
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  if (!paths) return kErrorFileNotFound;
  std::wstring multi;
  try {
    for (const std::string& path : *paths) {
      multi += Utf8ToWide(path);
      multi.push_back(L'\0');
    }
  } catch (const TextCodecError&) {
    return kErrorInvalidData;
  }
  multi.push_back(L'\0');
  *needed = static_cast<std::uint32_t>(multi.size());
  if (buffer == nullptr || size < multi.size()) return kErrorMoreData;
  multi.copy(buffer, multi.size());
  return kErrorSuccess;
}

}  // namespace winsim
