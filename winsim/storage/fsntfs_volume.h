// An NTFS image opened read-only with libfsntfs, for this folder's units: closed and freed with the
// object. One thread at a time per object.
#pragma once

#include <libfsntfs.h>

#include <filesystem>

namespace winsim::storage {

struct NtfsVolume {
  libfsntfs_volume_t* volume = nullptr;

  NtfsVolume() = default;
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;
  ~NtfsVolume() {
    if (volume) {
      libfsntfs_volume_close(volume, nullptr);
      libfsntfs_volume_free(&volume, nullptr);
    }
  }
  // False when libfsntfs cannot open the image.
  bool Open(const std::filesystem::path& image) {
    libfsntfs_error_t* error = nullptr;
    if (libfsntfs_volume_initialize(&volume, &error) != 1 ||
        libfsntfs_volume_open(volume, image.c_str(), LIBFSNTFS_OPEN_READ, &error) != 1) {
      libfsntfs_error_free(&error);
      if (volume) libfsntfs_volume_free(&volume, nullptr);
      volume = nullptr;
      return false;
    }
    return true;
  }
};

}  // namespace winsim::storage
