// disk_manager::VirtualDisks: the volume types and stripe-size flags the Virtual Disk Service reports
// for the machine's volumes, read once when made. Lookups ignore case and one trailing backslash and
// log a plain line when the service knows nothing of the volume. Immutable after construction; its
// lookups may run on several threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace disk_manager {

class VirtualDisks {
 public:
  // Walks the service's software providers, their packs and volumes; every failure on the way is
  // logged and only skips its branch.
  VirtualDisks();

  // The volume's VDS type used as its VolumeStyle (10 simple when unknown).
  std::int32_t GetVolumeStyle(const std::wstring& volumeName) const;
  // The stripe-size flags of the provider that manages the volume (0 when unknown).
  std::uint32_t GetStripeSize(const std::wstring& volumeName) const;

 private:
  std::map<std::wstring, std::int32_t> styles_;  // keys folded to lower case, without trailing backslash
  std::map<std::wstring, std::uint32_t> stripes_;
};

}  // namespace disk_manager
