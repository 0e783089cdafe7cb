// The Virtual Disk Service of the simulated machine as a typed tree: the service, its providers, their
// packs and the packs' volumes, each with the HRESULT its query step answers. The tree is read from
// the storage section's "vds" member at each LoadVirtualDiskService call and owned by the caller.
// Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/machine/com.h"

namespace winsim::vds {

// "storage": {"vds": {
//   "load": hr,                       // loader creation, LoadService or WaitForServiceReady fails
//   "query_providers": hr,
//   "providers": [{"type": "software" | "hardware", "stripe_flags": n,
//                  "faults": {"interface": hr, "properties": hr, "software_interface": hr, "query_packs": hr},
//                  "packs": [{"faults": {"interface": hr, "query_volumes": hr},
//                             "volumes": [{"type": 10..14, "name": "\\?\GLOBALROOT\Device\HarddiskVolumeN" | "E:",
//                                          "faults": {"interface": hr, "properties": hr}}]}]}]}}
// A "properties" answer that is not a failure (VDS_S_PROPERTIES_INCOMPLETE) still carries the
// properties. Without the member the service loads and has no providers.

inline constexpr HResult kVdsSPropertiesIncomplete = 0x00042715;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005);

enum class ProviderType : std::uint8_t { software, hardware };

struct Volume {
  HResult interfaceResult = 0;   // QueryInterface(IVdsVolume)
  HResult propertiesResult = 0;  // GetProperties
  std::uint32_t type = 10;       // VDS_VOLUME_TYPE: 10 simple, 11 span, 12 stripe, 13 mirror, 14 parity
  std::wstring name;             // the properties' pwszName
};

struct Pack {
  HResult interfaceResult = 0;     // QueryInterface(IVdsPack)
  HResult queryVolumesResult = 0;  // QueryVolumes
  std::vector<Volume> volumes;
};

struct Provider {
  HResult interfaceResult = 0;          // QueryInterface(IVdsProvider)
  HResult propertiesResult = 0;         // GetProperties
  ProviderType type = ProviderType::software;
  std::uint32_t stripeFlags = 0;        // VDS_PROVIDER_PROP.ulStripeSizeFlags
  HResult softwareInterfaceResult = 0;  // QueryInterface(IVdsSwProvider)
  HResult queryPacksResult = 0;         // QueryPacks
  std::vector<Pack> packs;
};

struct Service {
  HResult queryProvidersResult = 0;  // QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS)
  std::vector<Provider> providers;
};

// The loaded and ready service; a failure HRESULT (and `service` untouched) when the profile says
// the service cannot be loaded, or E_FAIL when its "vds" member is malformed.
HResult LoadVirtualDiskService(Service* service);

}  // namespace winsim::vds
