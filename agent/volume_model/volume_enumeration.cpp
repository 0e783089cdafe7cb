/*
 * Lists the machine's volumes and finds which disk ranges a volume occupies. The extent query
 * works in two layers: the inner one calls the device control, enlarges its buffer when told there
 * is more data and decodes the answer, and the outer one logs what was added. Both append to the
 * caller's list, which stays unchanged when the control fails.
 */
#include "agent/volume_model/volume_enumeration.h"

#include <cstring>

#include "common/logging/log_manager.h"
#include "winsim/storage/device_control.h"
#include "winsim/storage/volume_queries.h"

std::optional<std::vector<std::wstring>> EnumerateVolumes() {
  // The array is one longer than the size passed on and starts zeroed.
  wchar_t name[261] = {};
  winsim::VolumeFind find;
  // A machine without volumes fails here as well, so the caller gets no list instead of an empty
  // one.
  if (winsim::FindFirstVolumeW(name, 260, &find) != winsim::kErrorSuccess) return std::nullopt;
  std::vector<std::wstring> volumes{name};
  while (winsim::FindNextVolumeW(find, name, 260) == winsim::kErrorSuccess) volumes.emplace_back(name);
  winsim::FindVolumeClose(find);
  return volumes;
}

bool ReadVolumeDiskExtents(const volume_loader::CUniqueHandle& volume, std::vector<DiskExtent>& extents,
                           winsim::WinError* lastError) {
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kExtent = 24;
  // Room for 257 extents: 8 + 24 * 257 = 6176.
  std::vector<unsigned char> answer(6176);
  winsim::WinError error = winsim::kErrorSuccess;
  for (;;) {
    std::uint32_t returned = 0;
    error = winsim::DeviceIoControl(volume.get(), winsim::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, answer.data(),
                                    static_cast<std::uint32_t>(answer.size()), &returned);
    if (error != winsim::kErrorMoreData) break;
    // Even a cut answer carries the full extent count in its header, which gives the size for the
    // next try: 300 extents need 8 + 24 * 300 = 7208 bytes.
    std::uint32_t count = 0;
    std::memcpy(&count, answer.data(), sizeof count);
    const std::size_t needed = kHeader + kExtent * static_cast<std::size_t>(count);
    if (needed <= answer.size()) break;  // a size that cannot help: fail as for any other error
    answer.assign(needed, 0);
  }
  if (lastError) *lastError = error;
  if (error != winsim::kErrorSuccess) return false;
  std::uint32_t count = 0;
  std::memcpy(&count, answer.data(), sizeof count);
  // The second condition keeps the copies inside the buffer even if the count claims more extents
  // than it holds.
  for (std::uint32_t i = 0; i < count && kHeader + kExtent * (i + 1) <= answer.size(); ++i) {
    const unsigned char* at = answer.data() + kHeader + kExtent * i;
    DiskExtent extent;
    // The disk number takes 4 bytes; 4 bytes of padding follow, so the offset begins at 8 and the
    // length at 16.
    std::memcpy(&extent.diskNumber, at, 4);
    std::memcpy(&extent.startingOffset, at + 8, 8);
    std::memcpy(&extent.extentLength, at + 16, 8);
    extents.push_back(extent);
  }
  return true;
}

bool QueryVolumeDiskExtents(const volume_loader::CUniqueHandle& volume, std::vector<DiskExtent>& extents,
                            winsim::WinError* lastError) {
  // Remembers where the new entries begin, so that those already in the list are not logged again.
  const std::size_t first = extents.size();
  if (!ReadVolumeDiskExtents(volume, extents, lastError)) return false;
  CLogManager& log = CLogManager::GetInstance();
  for (std::size_t i = first; i < extents.size(); ++i) {
    log.LogRaw(kLogToFile, L"Disk no: %lu Start: %lld  Len: %lld \r\n", extents[i].diskNumber,
               extents[i].startingOffset, extents[i].extentLength);
  }
  return true;
}
