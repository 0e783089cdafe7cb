// Seeds of the boot-record dump target: the drive layout the disk of the ready machine "uefi"
// answers, with its EFI system partition's offset
// and without, under an OS name with separators in it.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/disks/physical_disk.h"
#include "agent/volume_model/unique_handle.h"
#include "fuzz/boot_record_dumps/uefi_machine.h"
#include "fuzz/support/fuzz_support.h"
#include "winsim/storage/device_control.h"

void fuzz::WriteSeeds(SeedSink& sink) {
  InstallUefiMachineOnce();
  volume_loader::CUniqueHandle disk = volume_loader::OpenForReading(L"\\\\.\\PhysicalDrive0");
  std::string layout(disk_manager::kLayoutQuerySize, '\0');
  std::uint32_t returned = 0;
  if (!disk.IsValid() || winsim::DeviceIoControl(disk.get(), winsim::kIoctlDiskGetDriveLayoutEx, nullptr, 0,
                                                  layout.data(), disk_manager::kLayoutQuerySize, &returned) != 0)
    throw std::runtime_error("the ready machine's disk gives no layout");
  layout.resize(returned);
  std::int64_t espOffset = 0;
  std::memcpy(&espOffset, layout.data() + 48 + 8, sizeof espOffset);  // the first entry's offset
  const std::string os = Field("Microsoft Windows Server 2019, Datacenter");
  sink.Add("uefi-layout", os + Le<std::uint32_t>(0) + Le(espOffset) + Le<std::uint32_t>(512) + layout);
  sink.Add("uefi-layout-no-system", os + Le<std::uint32_t>(3) + Le<std::int64_t>(-1) + Le<std::uint32_t>(4096) + layout);
}
