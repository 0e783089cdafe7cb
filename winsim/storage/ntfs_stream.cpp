#include "winsim/storage/ntfs_stream.h"

#include <libfsntfs.h>

#include <cwctype>
#include <memory>

#include "winsim/storage/file_system_info.h"
#include "winsim/storage/ntfs_mft.h"

namespace winsim::storage {
namespace {

bool SameFolded(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

struct Volume {
  libfsntfs_volume_t* volume = nullptr;
  ~Volume() {
    if (volume) {
      libfsntfs_volume_close(volume, nullptr);
      libfsntfs_volume_free(&volume, nullptr);
    }
  }
};

}  // namespace

WinError ReadNtfsStream(const std::filesystem::path& image, std::wstring_view stream, NtfsStream* out) {
  *out = NtfsStream{};
  if (SameFolded(stream, L"$MFT::$BITMAP")) return ReadMftBitmapStream(image, out);
  if (!SameFolded(stream, L"$MFT::$DATA")) return kErrorFileNotFound;
  const BootSectorFacts facts = ReadBootSector(image);
  if (facts.kind != FileSystemKind::ntfs || facts.bytesPerCluster == 0) return kErrorInvalidData;
  Volume ntfs;
  libfsntfs_error_t* error = nullptr;
  if (libfsntfs_volume_initialize(&ntfs.volume, &error) != 1 ||
      libfsntfs_volume_open(ntfs.volume, image.c_str(), LIBFSNTFS_OPEN_READ, &error) != 1) {
    libfsntfs_error_free(&error);
    if (ntfs.volume) libfsntfs_volume_free(&ntfs.volume, nullptr);
    ntfs.volume = nullptr;
    return kErrorInvalidData;
  }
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

}  // namespace winsim::storage
