/*
 * Collects volume types and stripe flags from the Virtual Disk Service into two maps when the
 * object is made, and answers lookups from those maps afterwards. The constructor descends from
 * providers through packs to volumes, checking the result stored at each level before it uses what
 * lies below. Volumes are filed under their GUID name, normalised by Key, and the lookups
 * normalise their argument in the same way. If the service cannot be loaded the maps stay empty
 * and the lookups fall back to their defaults.
 */
#include "agent/disks/virtual_disks.h"

#include "agent/volume_model/volume_records.h"
#include "common/logging/log_manager.h"
#include "winsim/machine/com.h"
#include "winsim/storage/storage_profile.h"
#include "winsim/storage/virtual_disk_service.h"
#include "winsim/storage/volume_queries.h"

namespace disk_manager {
namespace {

// Storing and looking up must both go through this, or equal volumes would miss each other:
// "\\?\Volume{AB}\" and "\\?\volume{ab}" give one key.
std::wstring Key(const std::wstring& name) { return winsim::storage::FoldCase(RemoveTrailingBackslash(name)); }

// True for a successful step; a failed one logs its plain line with the HRESULT.
bool Succeeded(winsim::HResult hr, const wchar_t* line) {
  if (winsim::Succeeded(hr)) return true;
  CLogManager::GetInstance().LogRaw(kLogToFile, voduzo::RuntimeFormat(line), static_cast<std::uint32_t>(hr));
  return false;
}

}  // namespace

VirtualDisks::VirtualDisks() {
  // COM stays initialised for the thread, as on the service's own threads.
  winsim::HResult hr = winsim::CoInitializeEx(winsim::kCoinitMultithreaded);
  winsim::vds::Service service;
  // S_FALSE means COM was already initialised on this thread, and the changed-mode error that it
  // was initialised with another threading model; the service can be loaded in either case. After
  // another failure hr keeps that error, and the next check logs it.
  if (hr == 0 || hr == winsim::kSFalse || hr == winsim::kRpcEChangedMode) hr = winsim::vds::LoadVirtualDiskService(&service);
  if (!Succeeded(hr, L"disk_manager::VirtualDisks::VirtualDisks: cannot load Virtual Disk Service. (hr=0x%08lx)\r\n") ||
      !Succeeded(service.queryProvidersResult,
                 L"disk_manager::VirtualDisks::ProcessVdsProviders: cannot query providers. (hr=0x%08lx)\r\n")) {
    return;
  }
  for (const winsim::vds::Provider& provider : service.providers) {
    // The order matters: the type is meaningful only once the properties were read, and the packs
    // only for a software provider. A provider of another type is passed over without a log line,
    // as that is no failure.
    if (!Succeeded(provider.interfaceResult,
                   L"disk_manager::VirtualDisks::ProcessVdsProviders: cannot query interface. (hr=0x%08lx)\r\n") ||
        !Succeeded(provider.propertiesResult,
                   L"disk_manager::VirtualDisks::ProcessVdsProvider: cannot get provider properties. (hr=0x%08lx)\r\n") ||
        provider.type != winsim::vds::ProviderType::software ||
        !Succeeded(provider.softwareInterfaceResult,
                   L"disk_manager::VirtualDisks::ProcessVdsProvider: cannot query interface. (hr=0x%08lx)\r\n") ||
        !Succeeded(provider.queryPacksResult,
                   L"disk_manager::VirtualDisks::ProcessVdsSwProvider: cannot query packs. (hr=0x%08lx)\r\n")) {
      continue;
    }
    for (const winsim::vds::Pack& pack : provider.packs) {
      if (!Succeeded(pack.interfaceResult,
                     L"disk_manager::VirtualDisks::ProcessVdsSwProvider: cannot query interface. (hr=0x%08lx)\r\n") ||
          !Succeeded(pack.queryVolumesResult,
                     L"disk_manager::VirtualDisks::ProcessVdsPack: cannot query volumes. (hr=0x%08lx)\r\n")) {
        continue;
      }
      for (const winsim::vds::Volume& volume : pack.volumes) {
        if (!Succeeded(volume.interfaceResult,
                       L"disk_manager::VirtualDisks::ProcessVdsPack: cannot query interface. (hr=0x%08lx)\r\n")) {
          continue;
        }
        // Incomplete properties still carry the name.
        if ((volume.propertiesResult != 0 && volume.propertiesResult != winsim::vds::kVdsSPropertiesIncomplete) ||
            volume.name.empty()) {
          continue;
        }
        std::wstring guidName;
        // The mount-point call requires a trailing backslash on its input. It turns the service's
        // name for the volume into the GUID name that serves as the key.
        if (winsim::GetVolumeNameForVolumeMountPointW(volume.name + L"\\", &guidName) != winsim::kErrorSuccess) continue;
        const std::wstring key = Key(guidName);
        styles_[key] = static_cast<std::int32_t>(volume.type);
        // The flags belong to the provider, so its volumes all get the same value.
        stripes_[key] = provider.stripeFlags;
      }
    }
  }
}

// Uses find, so an unknown name is not added to the map and the object stays unchanged for
// concurrent readers.
std::int32_t VirtualDisks::GetVolumeStyle(const std::wstring& volumeName) const {
  auto it = styles_.find(Key(volumeName));
  if (it != styles_.end()) return it->second;
  CLogManager::GetInstance().LogRaw(kLogToFile, L"%s: volume style not available.\r\n", volumeName);
  return 10;
}

std::uint32_t VirtualDisks::GetStripeSize(const std::wstring& volumeName) const {
  auto it = stripes_.find(Key(volumeName));
  if (it != stripes_.end()) return it->second;
  CLogManager::GetInstance().LogRaw(kLogToFile, L"%s: volume stripe size not available.\r\n", volumeName);
  return 0;
}

}  // namespace disk_manager
