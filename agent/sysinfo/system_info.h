// CollectSystemInfo: the protected-system record of this machine together with the installation
// record, the volume selection, the boot-record dumps and the boot sector of the operating-system
// disk, gathered anew at each call. Runs on the caller's thread; keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/disks/boot_records.h"
#include "agent/disks/installation_info.h"
#include "agent/disks/os_disk_mbr.h"
#include "agent/volume_model/volume_records.h"
#include "agent/volumes/volume_loader.h"
#include "rezeze_types.h"

struct CollectOptions {
  bool stripMicrosoftFromOs = false;
  bool bootVmCheck = false;
  bool transferDumps = false;
  bool largeClusterSizes = false;
};

struct SystemInfo {
  InstallationLayout installationLayout;
  disk_manager::InstallationInfo installation;  // the discovery's record; empty from the profile loader
  CBootRecordDumps bootRecordDumps;
  disk_manager::OsDiskMbr osDiskMbr;
  rezeze::ProtectedSystem protectedSystem;
  std::vector<VolumeEx> selectedVolumes;
  std::vector<VolumeExcluded> excludedVolumes;
  std::vector<std::string> missingVolumes;
  std::vector<std::string> failedVolumes;
  std::vector<std::string> conflictingVolumes;
};

struct VolumeSelection {
  std::vector<VolumeEx> selected;
  std::vector<VolumeExcluded> excluded;
  std::unordered_set<std::string> fileSystemNames;
  std::optional<std::string> osVolumeFileSystem;
  std::vector<std::string> missing;
  std::vector<std::string> failed;
  std::vector<std::string> conflicting;
  InstallationLayout installationLayout;
  disk_manager::InstallationInfo installation;
};

std::optional<SystemInfo> CollectSystemInfo(const std::string& machineId, const CollectOptions& options);

VolumeSelection LoadVolumeSelection(const std::string& machineId, bool largeClusterSizes);
std::vector<VolumeExcluded> MakeExcludedVolumesFromAlerts(const VolumeSelection& selection);
std::string VolumeUuidFromName(const std::string& name);
bool CollectNetworkInterfaces(std::vector<rezeze::NetworkInterface>& interfaces);
template <typename NameSet>
std::vector<rezeze::TelemetryFlags> MakeFileSystemFlags(const NameSet& names, const std::string& suffix);

std::wstring GetSystemName();
std::uint64_t GetRamSize();
std::int32_t GetTimeZoneBias();
std::wstring GetTimeZoneName();
std::wstring GetEndpointId();
std::wstring GetPrivateEndpointId();
std::wstring GetDisplayLanguage();
std::vector<rezeze::TelemetryFlags> GetEndpointIdFlags();

// The Windows system folder (wide form, as UTF-8) followed by "\Config"; "\Config" alone when the
// folder cannot be read.
std::string RegistryDataLocation();
