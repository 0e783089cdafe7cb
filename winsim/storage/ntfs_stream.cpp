#include "winsim/storage/ntfs_stream.h"

#include <libfsntfs.h>

#include <cwctype>
#include <memory>

#include "winsim/storage/file_attributes.h"
#include "winsim/storage/file_system_info.h"
#include "winsim/storage/fsntfs_volume.h"
#include "winsim/storage/ntfs_mft.h"
#include "winsim/text/utf.h"

namespace winsim::storage {
namespace {

bool SameFolded(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

using EntryOwner = std::unique_ptr<libfsntfs_file_entry_t*, void (*)(libfsntfs_file_entry_t**)>;

void FreeEntry(libfsntfs_file_entry_t** entry) {
  if (*entry) libfsntfs_file_entry_free(entry, nullptr);
}

// 1 with `*entry` set, 0 when there is no such file, -1 on a read error.
int EntryByPath(const NtfsVolume& ntfs, const std::string& path, libfsntfs_file_entry_t** entry) {
  libfsntfs_error_t* error = nullptr;
  const int found = libfsntfs_volume_get_file_entry_by_utf8_path(
      ntfs.volume, reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), entry, &error);
  libfsntfs_error_free(&error);
  return found;
}

}  // namespace

WinError ReadNtfsStream(const std::filesystem::path& image, std::wstring_view stream, NtfsStream* out) {
  *out = NtfsStream{};
  if (SameFolded(stream, L"$MFT::$BITMAP")) return ReadMftBitmapStream(image, out);
  if (!SameFolded(stream, L"$MFT::$DATA")) return kErrorFileNotFound;
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs || facts.bytesPerCluster == 0) return kErrorInvalidData;
  NtfsVolume ntfs;
  if (!ntfs.Open(image)) return kErrorInvalidData;
  libfsntfs_file_entry_t* entry = nullptr;
  if (libfsntfs_volume_get_file_entry_by_index(ntfs.volume, 0, &entry, nullptr) != 1) return kErrorInvalidData;
  std::unique_ptr<libfsntfs_file_entry_t*, void (*)(libfsntfs_file_entry_t**)> owner(
      &entry, [](libfsntfs_file_entry_t** e) { libfsntfs_file_entry_free(e, nullptr); });
  size64_t size = 0;
  int count = 0;
  if (libfsntfs_file_entry_get_size(entry, &size, nullptr) != 1 ||
      libfsntfs_file_entry_get_number_of_extents(entry, &count, nullptr) != 1)
    return kErrorInvalidData;
  out->size = size;
  out->clusterSize = facts.bytesPerCluster;
  std::int64_t vcn = 0;
  for (int i = 0; i < count; ++i) {
    off64_t offset = 0;
    size64_t length = 0;
    uint32_t flags = 0;
    if (libfsntfs_file_entry_get_extent_by_index(entry, i, &offset, &length, &flags, nullptr) != 1)
      return kErrorInvalidData;
    const std::int64_t clusters = static_cast<std::int64_t>(length / facts.bytesPerCluster);
    if (clusters == 0) continue;
    const bool sparse = (flags & LIBFSNTFS_EXTENT_FLAG_IS_SPARSE) != 0;
    out->runs.push_back({vcn, sparse ? -1 : static_cast<std::int64_t>(offset) / facts.bytesPerCluster, clusters});
    vcn += clusters;
  }
  return kErrorSuccess;
}

WinError DescribeNtfsFile(const std::filesystem::path& image, std::wstring_view path, NtfsFileFacts* out) {
  *out = NtfsFileFacts{};
  std::wstring normal;
  for (wchar_t c : path) {
    const wchar_t sep = c == L'/' ? L'\\' : c;
    if (sep == L'\\' && !normal.empty() && normal.back() == L'\\') continue;
    normal.push_back(sep);
  }
  if (normal.empty() || normal.front() != L'\\') normal.insert(normal.begin(), L'\\');
  if (normal.size() > 1 && normal.back() == L'\\') normal.pop_back();
  std::string utf8;
  try {
    utf8 = WideToUtf8(normal);
  } catch (const TextCodecError&) {
    return kErrorInvalidName;
  }
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs) return kErrorInvalidData;
  NtfsVolume ntfs;
  if (!ntfs.Open(image)) return kErrorInvalidData;
  libfsntfs_file_entry_t* entry = nullptr;
  EntryOwner owner(&entry, FreeEntry);
  const int found = EntryByPath(ntfs, utf8, &entry);
  if (found != 1) {
    // Each folder on the way, from the root: one missing, or a file in a folder's place, is "path not
    // found"; a lookup that fails inside a sound folder is a damaged image.
    for (std::size_t at = utf8.find('\\', 1); at != std::string::npos; at = utf8.find('\\', at + 1)) {
      libfsntfs_file_entry_t* folder = nullptr;
      EntryOwner folderOwner(&folder, FreeEntry);
      const int step = EntryByPath(ntfs, utf8.substr(0, at), &folder);
      if (step < 0) return kErrorInvalidData;
      if (step == 0 || libfsntfs_file_entry_has_directory_entries_index(folder, nullptr) != 1) return kErrorPathNotFound;
    }
    return found == 0 ? kErrorFileNotFound : kErrorInvalidData;
  }
  std::uint64_t reference = 0;
  if (libfsntfs_file_entry_get_file_reference(entry, &reference, nullptr) != 1) return kErrorInvalidData;
  out->fileIndex = reference;
  out->directory = libfsntfs_file_entry_has_directory_entries_index(entry, nullptr) == 1;
  std::uint32_t flags = 0;
  if (libfsntfs_file_entry_get_file_attribute_flags(entry, &flags, nullptr) != 1) flags = 0;
  // The high bits are NTFS's own index flags; a folder shows as FILE_ATTRIBUTE_DIRECTORY instead.
  out->attributes = flags & 0x0000FFFFu & ~kFileAttributeNormal;
  if (out->directory) out->attributes |= kFileAttributeDirectory;
  if (out->attributes == 0) out->attributes = kFileAttributeNormal;
  if (!out->directory) {
    size64_t size = 0;
    if (libfsntfs_file_entry_get_size(entry, &size, nullptr) == 1) out->size = size;
  }
  return kErrorSuccess;
}

}  // namespace winsim::storage
