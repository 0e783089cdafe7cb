/*
 * Builds one record of the machine, starting with the volume selection because its layout and
 * installation record are the input for the boot-record dumps and for reading the disk's boot
 * sector. If either of those two cannot be made, or the adapter buffer cannot be allocated,
 * collection stops and returns nothing. The single facts such as name, RAM and time zone fall back
 * to empty text or zero instead. Telemetry flags are gathered in one list as collection proceeds,
 * and the log summary reads some of its answers back from that list, so it has to run last.
 */
#include "agent/sysinfo/system_info.h"

#include <arpa/inet.h>

#include <cstdio>

#include "agent/platform/platform_info.h"
#include "agent/sysinfo/cloud_detection.h"
#include "agent/sysinfo/installed_software.h"
#include "agent/sysinfo/wmi_facts.h"
#include "agent/volumes/backup_volumes.h"
#include "common/config/config_file.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"
#include "common/logging/module_directory.h"
#include "common/registry/registry_access.h"
#include "common/text/text_convert.h"
#include "winsim/machine/net_adapters.h"
#include "winsim/machine/system_facts.h"
#include "winsim/profile/system_folders.h"
#include "winsim/storage/volume_queries.h"

namespace {

const wchar_t kEndpointKey[] = L"SOFTWARE\\RUVAzezevev";
const wchar_t kTimeZoneKey[] = L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
// Has the same shape as a real volume name, so callers need no separate failure path. All names
// that cannot be resolved share it, so it does not tell two such volumes apart.
const char kNoVolumeName[] = "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\";

// Returns the value of the first flag with this name. An absent flag and a flag with an empty
// value both give empty text, so the caller cannot tell them apart.
std::string FlagValue(const std::vector<rezeze::TelemetryFlags>& flags, const std::string& name) {
  for (const auto& flag : flags) {
    if (flag.fieldName == name) return flag.value;
  }
  return "";
}

// Writes two lower-case hex digits per byte with colons between them: the bytes 0, 26, 43 give
// "00:1a:2b". No bytes give empty text.
std::string MacText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Holds two digits and the terminating null; a byte value never needs more than two hex
    // digits.
    char part[4];
    std::snprintf(part, sizeof part, "%02x", bytes[i]);
    if (i > 0) text += ':';
    text += part;
  }
  return text;
}

// Reads only the finished record and changes nothing in it. A flag that has not been added yet
// would print as an empty value, so all flags must be in place before the call.
void LogSummary(const SystemInfo& info, bool antivirusFound) {
  CLogManager& log = CLogManager::GetInstance();
  const rezeze::ProtectedSystem& ps = info.protectedSystem;
  const InstallationLayout& layout = info.installationLayout;
  log.LogRaw(kLogToFile, L"AgentVersion %S\r\n", ps.agentVersion);
  log.LogRaw(kLogToFile, L"SystemName %S\r\n", ps.systemName);
  log.LogRaw(kLogToFile, L"Is this UEFI system? %s \r\n", ps.isUefi ? L"true" : L"false");
  log.LogRaw(kLogToFile, L"Architecture %s\r\n", ps.architecture == 2 ? L"64bit" : L"32bit");
  log.LogRaw(kLogToFile, L"Detected %d cpu core(s)\r\n", ps.numCpuCores);
  log.LogRaw(kLogToFile, L"RAM %llu\r\n", static_cast<std::uint64_t>(ps.ramCapacity));
  // Empty text means that nothing was detected, and is printed as a word so that the log line does
  // not end blank.
  log.LogRaw(kLogToFile, L"VM is detected: %S \r\n", ps.vmType.empty() ? std::string("None") : ps.vmType);
  log.LogRaw(kLogToFile, L"Hyper-V is installed: %S\r\n", FlagValue(ps.telemetryFlags, "isHyperVHost"));
  log.LogRaw(kLogToFile, L"RDP (RDS) is installed: %S\r\n", FlagValue(ps.telemetryFlags, "isRDPServer"));
  log.LogRaw(kLogToFile, L"OSName %S\r\n", ps.osName);
  log.LogRaw(kLogToFile, L"OSVersion %S\r\n", ps.version);
  log.LogRaw(kLogToFile, L"ServicePack %S\r\n", ps.servicePack);
  log.LogRaw(kLogToFile, L"Detected time zone bias in minutes: %i.\r\n", ps.timeZoneBiasMinutes);
  log.LogRaw(kLogToFile, L"Detected time zone name: %S.\r\n", ps.timeZoneName);
  log.LogRaw(kLogToFile, L"Roza endpoint ID: %S.\r\n",
             ps.rozaEndpointId.empty() ? std::string("<not found>") : ps.rozaEndpointId);
  if (ps.isSqlServer) {
    log.LogRaw(kLogToFile, L"SQL Server detected. Version: %S.\r\n",
               ps.sqlServerVersion.empty() ? std::string("<undefined>") : ps.sqlServerVersion);
  } else {
    log.LogRaw(kLogToFile, L"SQL Server was not detected.\r\n");
  }
  if (ps.isExchangeServer) {
    log.LogRaw(kLogToFile, L"Microsoft Exchange Server detected.\r\n");
  } else {
    log.LogRaw(kLogToFile, L"Microsoft Exchange Server was not detected.\r\n");
  }
  // Walks the whole list instead of using FlagValue, because that stops at the first match and
  // several products may be listed under one field name.
  if (antivirusFound) {
    for (const auto& flag : ps.telemetryFlags) {
      if (flag.fieldName == "installedAV") log.LogRaw(kLogToFile, L"Detected installed antivirus product: %S\r\n", flag.value);
      if (flag.fieldName == "additionalAV") log.LogRaw(kLogToFile, L"Detected additional antivirus product: %S\r\n", flag.value);
    }
  } else {
    log.LogRaw(kLogToFile, L"Installed antivirus product is detected: None\r\n");
  }
  log.LogRaw(kLogToFile, L"Is this a Domain Controller? %S \r\n", FlagValue(ps.telemetryFlags, "isDomainController"));
  if (layout.kind == InstallationLayout::kSinglePartition) {
    log.LogRaw(kLogToFile, L"Single partition install \r\n");
  } else if (layout.kind == InstallationLayout::kTwoPartitions) {
    log.LogRaw(kLogToFile, L"Two partition install \r\n");
    if (layout.bootBehindSystem) log.LogRaw(kLogToFile, L"Boot behind system\r\n");
  } else {
    // Reached for any layout kind other than the two tested above.
    log.LogRaw(kLogToFile, L"Boot and system on different disk\r\n");
  }
  log.LogRaw(kLogToFile, L"Boot volume: %S (device:%s) disk_id: %u, startOffset: %llu \r\n", layout.bootVolumeName,
             layout.bootDevice, layout.bootDiskId, layout.bootStartOffset);
  log.LogRaw(kLogToFile, L"System volume: %S (device:%s) disk_id: %u, startOffset: %llu \r\n", layout.systemVolumeName,
             layout.systemDevice, layout.systemDiskId, layout.systemStartOffset);
}

}  // namespace

// Gives one flag per entry of the file system table, in table order, whether or not the family was
// found. The result therefore has the same length and order for any input, and an empty name set
// gives flags that are all false. The flag's name is the family with the suffix appended.
template <typename NameSet>
std::vector<rezeze::TelemetryFlags> MakeFileSystemFlags(const NameSet& names, const std::string& suffix) {
  std::vector<rezeze::TelemetryFlags> flags;
  for (const auto& [family, check] : MakeSupportedFileSystemTable()) {
    bool present = false;
    // After the first match the || no longer calls check for the remaining names.
    for (const std::string& name : names) present = present || check(name);
    flags.push_back(MakeBoolTelemetryFlag(family + suffix, present));
  }
  return flags;
}
// The header only declares the template, so other source files can link only against the two
// instantiations made here. A further set type needs its own line.
template std::vector<rezeze::TelemetryFlags> MakeFileSystemFlags(const std::unordered_set<std::string>&, const std::string&);
template std::vector<rezeze::TelemetryFlags> MakeFileSystemFlags(const std::set<std::string>&, const std::string&);

// A failed lookup gives an empty name and, unlike the RAM and time zone lookups, writes no log
// line.
std::wstring GetSystemName() {
  std::wstring name;
  winsim::WinError error = 0;
  return winsim::GetComputerNameDnsFullyQualified(&name, &error) ? name : L"";
}

// Zero stands for a failed query; the error code goes to the log only.
std::uint64_t GetRamSize() {
  std::uint64_t bytes = 0;
  winsim::WinError error = 0;
  if (!winsim::GetTotalPhysicalMemory(&bytes, &error)) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Unable to get RAM size (0x%08lx) \r\n", error);
    return 0;
  }
  return bytes;
}

// Zero is also the true bias of a machine on UTC, so only the log line tells a failure from that
// setting.
std::int32_t GetTimeZoneBias() {
  std::int32_t bias = 0;
  winsim::WinError error = 0;
  if (!winsim::GetTimeZoneBias(&bias, &error)) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Unable to get time zone (0x%08lx) \r\n", error);
    return 0;
  }
  return bias;
}

// TimeZoneKeyName is preferred, and StandardName is read only when the first value comes back
// empty. If both are empty, so is the result.
std::wstring GetTimeZoneName() {
  std::wstring name = ReadRegistryValueText(kTimeZoneKey, L"TimeZoneKeyName");
  return name.empty() ? ReadRegistryValueText(kTimeZoneKey, L"StandardName") : name;
}

std::wstring GetEndpointId() { return ReadRegistryValueText(kEndpointKey, L"endpointid"); }
std::wstring GetPrivateEndpointId() { return ReadRegistryValueText(kEndpointKey, L"privateendpointid"); }

// Both parts are needed: "en" and "US" give "en-US", while a missing country gives empty text
// rather than a bare "en".
std::wstring GetDisplayLanguage() {
  winsim::UiLanguageNames names = winsim::GetUserDefaultUiLanguageNames();
  if (!names.language || !names.country) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Unable to get display language \r\n");
    return L"";
  }
  return *names.language + L"-" + *names.country;
}

// Both flags are made even if an ID is empty. The public ID ends up in the record twice, here and
// in rozaEndpointId, and is read from the registry separately for each.
std::vector<rezeze::TelemetryFlags> GetEndpointIdFlags() {
  return {MakeTelemetryFlag("rozaPublicEndpointId", WideToUtf8(GetEndpointId())),
          MakeTelemetryFlag("rozaPrivateEndpointId", WideToUtf8(GetPrivateEndpointId()))};
}

std::string RegistryDataLocation() {
  // The folder call takes no buffer length, so the buffer must have the full kMaxPath size. It
  // starts zeroed.
  wchar_t folder[winsim::kMaxPath] = {};
  std::string text;
  if (winsim::SHGetFolderPathW(winsim::kCsidlSystem, folder) == winsim::kSOk) text = WideToUtf8(folder);
  return text + "\\Config";
}

// Resolves a drive letter or a longer mount point to its volume name. A one-character name such as
// "E" is first completed to "E:\", and anything longer is passed on as it is. The result ends in
// exactly one backslash, so that names can be compared as plain text.
std::string VolumeUuidFromName(const std::string& name) {
  std::wstring mountPoint = Utf8ToWide(name);
  if (mountPoint.size() == 1) mountPoint += L":\\";
  std::wstring volumeName;
  if (winsim::GetVolumeNameForVolumeMountPointW(mountPoint, &volumeName) != winsim::kErrorSuccess) return kNoVolumeName;
  std::string text = WideToUtf8(volumeName);
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text + "\\";
}

// Turns the missing, failed and conflicting names into excluded-volume records, in that order. It
// only reads the selection; LoadVolumeSelection appends the result afterwards.
std::vector<VolumeExcluded> MakeExcludedVolumesFromAlerts(const VolumeSelection& selection) {
  std::vector<VolumeExcluded> alerts;
  auto make = [](const std::string& name, rezeze::ExclusionReason::type reason) {
    VolumeExcluded entry;
    volume_ex::SetUuid(entry, VolumeUuidFromName(name));
    entry.volume.reason = reason;
    return entry;
  };
  for (const std::string& name : selection.missing) {
    VolumeExcluded entry = make(name, rezeze::ExclusionReason::Missing);
    // A missing volume is recorded under the path it was expected at: "E" becomes "E:\". Failed
    // and conflicting entries get no mount point here.
    entry.volume.mountPointNames = {name + ":\\"};
    // A volume that is already excluded keeps its existing entry and reason, and gets no second
    // one as Missing. Only the entries in selection.excluded are compared, not the alerts built so
    // far.
    const bool known = std::any_of(selection.excluded.begin(), selection.excluded.end(),
                                   [&](const VolumeExcluded& e) { return e.volume.uuid == entry.volume.uuid; });
    if (!known) alerts.push_back(entry);
  }
  for (const std::string& name : selection.failed) alerts.push_back(make(name, rezeze::ExclusionReason::Failed));
  for (const std::string& name : selection.conflicting) alerts.push_back(make(name, rezeze::ExclusionReason::Conflicting));
  return alerts;
}

// The order matters: load the volumes, log the chosen ones to get their names, find the configured
// ones that are missing, drop failures that no longer count, and only then build the alerts.
VolumeSelection LoadVolumeSelection(const std::string& machineId, bool largeClusterSizes) {
  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  // Only the exact text "true" turns this on; an absent setting counts as "false".
  const bool clusterVolumes = cfg.GetValueOr(setting::kEnableCsv, "false") == "true";
  std::shared_ptr<const CBackupVolumes> settings = CDeletableSingleton<CBackupVolumes>::GetInstance();
  const std::size_t configured = settings->GetSelectedEntries().size();
  volume_loader::VolumeSelectionContext context =
      volume_loader::LoadVolumesWithCom(*settings, machineId, clusterVolumes, largeClusterSizes);
  VolumeSelection selection;
  // The lists are moved out of the context, so from here on they must be read from the selection.
  // The layout and the installation record are copied.
  selection.failed = std::move(context.failedVolumes);
  selection.conflicting = std::move(context.conflictingVolumes);
  selection.selected = std::move(context.selectedVolumes);
  selection.excluded = std::move(context.excludedVolumes);
  selection.fileSystemNames = std::move(context.fileSystemNames);
  selection.osVolumeFileSystem = std::move(context.osVolumeFileSystem);
  selection.installationLayout = context.installationLayout;
  selection.installation = context.installation;
  const std::vector<std::string> names = volume_loader::LogVolumesToBackUp(selection.selected);
  selection.missing = volume_loader::ReportMissingConfiguredVolumes(*settings, names);
  // When volumes are configured and none is missing, the failures are dropped before they can
  // become alerts. With two configured and both found, a failed third volume leaves no entry; with
  // none configured, it stays and is reported as Failed.
  if (configured > 0 && selection.missing.empty()) selection.failed.clear();
  // Built as a separate list because the function searches selection.excluded, which must not grow
  // until that search is over.
  std::vector<VolumeExcluded> alerts = MakeExcludedVolumesFromAlerts(selection);
  selection.excluded.insert(selection.excluded.end(), alerts.begin(), alerts.end());
  return selection;
}

// Appends to the given list without clearing it. Only a failed buffer allocation returns false; if
// the adapter query itself fails, the result is true and nothing is added, so collection goes on
// without interfaces.
bool CollectNetworkInterfaces(std::vector<rezeze::NetworkInterface>& interfaces) {
  CLogManager& log = CLogManager::GetInstance();
  if (!winsim::AdapterBufferAllocates()) {
    log.LogError(kLogToFile, L"Memory allocation failed for IP_ADAPTER_ADDRESSES struct \r\n");
    return false;
  }
  std::vector<winsim::AdapterAddresses> adapters;
  if (winsim::GetAdaptersAddresses(&adapters) != winsim::kErrorSuccess) return true;
  for (const winsim::AdapterAddresses& adapter : adapters) {
    // Ethernet and Wi-Fi adapters are kept; loopback, tunnel and other types are skipped.
    if (adapter.ifType != winsim::kIfTypeEthernet && adapter.ifType != winsim::kIfTypeIeee80211) continue;
    rezeze::NetworkInterface record;
    if (!adapter.physicalAddress.empty()) {
      record.mac = MacText(adapter.physicalAddress);
      log.LogRaw(kLogToFile, L"Physical address: %S \r\n", record.mac);
    }
    record.isDhcp = (adapter.flags & winsim::kIpAdapterDhcpEnabled) != 0;
    for (const winsim::AdapterUnicastAddress& address : adapter.unicast) {
      // Only IPv4 addresses are recorded. An adapter that has none still gets a record, with an
      // empty address list.
      if (address.family != winsim::kAfInet) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, address.ipv4, text, sizeof text);
      record.ipAddress.push_back(text);
    }
    interfaces.push_back(std::move(record));
  }
  return true;
}

std::optional<SystemInfo> CollectSystemInfo(const std::string& machineId, const CollectOptions& options) {
  CLogManager& log = CLogManager::GetInstance();
  const CPlatformInfo& platform = CPlatformInfo::GetInstance();
  const std::optional<OsIdentity> identity = platform.GetOsVersion();
  VolumeSelection selection = LoadVolumeSelection(machineId, options.largeClusterSizes);
  // An empty selection is only a warning: the record is still built, with no volumes in it.
  if (selection.selected.empty()) {
    log.LogWarning(kLogToFile,
                   L"Loading Volume information failed. Check BACKUP_VOLUMES setting and conflicting volume IDs.\r\n");
  }
  // A reference into selection, used until the result is built, so selection must not be moved
  // from or replaced before then.
  const InstallationLayout& layout = selection.installationLayout;
  std::optional<CBootRecordDumps> dumps =
      CBootRecordDumps::Create(selection.installation, identity ? OsName(*identity) : L"Windows", options.transferDumps);
  if (!dumps) {
    log.LogError(kLogToFile, L"Cannot create dumps info.\r\n");
    return std::nullopt;
  }
  std::optional<disk_manager::OsDiskMbr> mbr =
      disk_manager::ReadOsDiskMbr(layout.bootDiskId, layout.bootStartOffset, layout.keepSystemPartitionEntry);
  if (!mbr) {
    log.LogError(kLogToFile, L"Cannot create mbr patcher.\r\n");
    return std::nullopt;
  }

  CConfigFile& cfg = CConfigFile::GetInstance("default", "rezeze.cfg");
  rezeze::ProtectedSystem ps;
  ps.uuid = machineId;
  // In Thrift, the generated setter also marks the field as present, which a plain assignment does
  // not do.
  ps.__set_bootVMCheck(options.bootVmCheck);
  ps.configZirovadOn = cfg.GetValue(setting::kUseZirovad) == "true";
  ps.agentVersion = AgentVersionText();
  ps.__set_configTransferDumps(MatchFlagText(cfg.GetValue(setting::kUefiTransferDumps), "false", false, true));
  ps.agentLocation = WideToUtf8(GetModuleDirectory());
  ps.regDataLocation = RegistryDataLocation();
  ps.isUefi = layout.isUefi;
  ps.systemName = WideToUtf8(GetSystemName());
  ps.os_type = rezeze::OsType::Windows;
  const std::uint32_t architecture = platform.nativeArchitecture();
  ps.architecture = static_cast<rezeze::Architecture::type>(architecture);
  ps.numCpuCores = static_cast<std::int32_t>(winsim::PhysicalProcessorCores());
  ps.ramCapacity = static_cast<std::int64_t>(GetRamSize());
  ps.vmType = GetVmType();
  ps.isVm = !ps.vmType.empty();
  ps.timeZoneBiasMinutes = GetTimeZoneBias();
  ps.timeZoneName = WideToUtf8(GetTimeZoneName());
  ps.rozaEndpointId = WideToUtf8(GetEndpointId());
  ps.language = WideToUtf8(GetDisplayLanguage());
  std::optional<std::wstring> sql = DetectSqlServer();
  // A value means that SQL Server was found, even if its version text is empty; the summary then
  // prints "<undefined>".
  ps.isSqlServer = sql.has_value();
  ps.sqlServerVersion = sql ? WideToUtf8(*sql) : "";
  ps.isExchangeServer = DetectExchangeServer();
  bool antivirusFound = false;
  // Without an OS identity the name, service pack and version are not filled in, antivirus
  // detection does not run and antivirusFound stays false. This does not stop the collection.
  if (identity) {
    ps.osName = WideToUtf8(OsDisplayName(*identity, !options.stripMicrosoftFromOs, architecture));
    ps.servicePack = WideToUtf8(OsCsdVersion(*identity));
    ps.version = WideToUtf8(OsVersionText(*identity));
    std::vector<std::string> vendors = DetectAntivirusProducts(identity->isWorkstation, identity->versionCode == 1);
    std::vector<rezeze::TelemetryFlags> avFlags = MakeAntivirusFlags(vendors);
    if (!avFlags.empty()) {
      ps.telemetryFlags.insert(ps.telemetryFlags.begin(), avFlags.begin(), avFlags.end());
      antivirusFound = true;
    }
  }
  // The record takes only the inner volume of each entry; the full entries travel beside it in
  // SystemInfo.
  for (const VolumeEx& v : selection.selected) ps.volumes.push_back(v.volume);
  for (const VolumeExcluded& v : selection.excluded) ps.excludedVolumes.push_back(v.volume);

  log.LogRaw(kLogToFile, L"NetworkInterfaces \r\n");
  if (!CollectNetworkInterfaces(ps.networkInterfaces)) {
    log.LogError(kLogToFile, L"Loading network Interfaces failed \r\n");
    return std::nullopt;
  }

  // The set reduces the backup volumes to distinct file system names: three NTFS volumes give one
  // name.
  std::set<std::string> backupFileSystems;
  for (const rezeze::Volume& v : ps.volumes) backupFileSystems.insert(v.fileSystemName);
  // The same families are reported twice, once for the names the loader returned and once for the
  // volumes chosen for backup. The suffix keeps the two groups apart.
  std::vector<rezeze::TelemetryFlags> present = MakeFileSystemFlags(selection.fileSystemNames, "IsPresent");
  std::vector<rezeze::TelemetryFlags> backup = MakeFileSystemFlags(backupFileSystems, "IsBackupVolume");
  ps.telemetryFlags.reserve(ps.telemetryFlags.size() + present.size() + backup.size() + 1);
  ps.telemetryFlags.insert(ps.telemetryFlags.end(), present.begin(), present.end());
  ps.telemetryFlags.insert(ps.telemetryFlags.end(), backup.begin(), backup.end());
  if (selection.osVolumeFileSystem) ps.telemetryFlags.push_back(MakeTelemetryFlag("osVolumeFs", *selection.osVolumeFileSystem));
  ps.telemetryFlags.push_back(GetHyperVHostFlag());
  ps.telemetryFlags.push_back(GetRdsServerFlag());
  if (ps.vmType == CloudKindName) {
    for (const rezeze::TelemetryFlags& flag : GetAzureTelemetryFlags()) {
      // Only the logged text is escaped; the record receives the flag unchanged.
      log.LogRaw(kLogToFile, L"%S: %S.\r\n", flag.fieldName, voduzo::EscapeOutsideText(flag.value));
      ps.telemetryFlags.push_back(flag);
    }
  }
  ps.telemetryFlags.push_back(GetDomainControllerFlag());
  for (const rezeze::TelemetryFlags& flag : GetEndpointIdFlags()) ps.telemetryFlags.push_back(flag);

  // Filled by position, so the order must follow the members of SystemInfo. The last three lists
  // have the same type, and swapping them would still compile.
  SystemInfo info{layout, selection.installation, *dumps, *mbr, ps, selection.selected, selection.excluded,
                  selection.missing, selection.failed, selection.conflicting};
  LogSummary(info, antivirusFound);
  return info;
}
