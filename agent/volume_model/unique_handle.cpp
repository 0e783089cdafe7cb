/*
 * Opens a device or file for reading and wraps whatever handle results; failure shows as an
 * invalid owner, and the error code is stored on success too.
 */
#include "agent/volume_model/unique_handle.h"

namespace volume_loader {

CUniqueHandle OpenForReading(std::wstring_view name, winsim::WinError* lastError) {
  winsim::StorageHandle handle;
  const winsim::WinError error = winsim::CreateFileW(name, winsim::kGenericRead,
                                                     winsim::kFileShareRead | winsim::kFileShareWrite,
                                                     winsim::kOpenExisting, 0, &handle);
  if (lastError) *lastError = error;
  return CUniqueHandle(std::move(handle));
}

}  // namespace volume_loader
