/*
 * Runs the current volume loader for a backup and reports the result in the log.
 * LoadVolumesWithCom sets up COM, asks the one loader held by CurrentLoader to fill a
 * VolumeSelectionContext, and turns a refusal into a logged error and an empty result. That loader
 * is the discovery walk until SetVolumeLoader replaces it, for example with the one here that
 * reads the selection from the JSON profile. LogVolumesToBackUp then flattens the mount points of
 * the selected volumes into a list, in the form ReportMissingConfiguredVolumes searches for
 * configured entries.
 */
#include "agent/volumes/volume_loader.h"

#include <algorithm>

#include "agent/volumes/volume_discovery.h"
#include "common/logging/log_manager.h"
#include "common/util/text_helpers.h"
#include "winsim/machine/com_initializer.h"
#include "winsim/machine/profile_json.h"

namespace volume_loader {
namespace {

using picojson::array;
using picojson::object;
using winsim::profile::MemberAs;

std::string Text(const object& o, const char* name) {
  const std::string* v = MemberAs<std::string>(o, name);
  return v ? *v : std::string();
}
// The profile holds numbers as doubles, so whole values are exact only up to 2^53 and a fraction
// is cut off: 4096.9 gives 4096. A result of 0 can mean a missing member as well as a stored zero.
std::int64_t Number(const object& o, const char* name) {
  const double* v = MemberAs<double>(o, name);
  return v ? static_cast<std::int64_t>(*v) : 0;
}
bool Flag(const object& o, const char* name) {
  const bool* v = MemberAs<bool>(o, name);
  return v && *v;
}
std::vector<std::string> Texts(const object& o, const char* name) {
  std::vector<std::string> out;
  if (const array* a = MemberAs<array>(o, name)) {
    for (const picojson::value& v : *a) {
      // Elements that are not strings are dropped, so the result can be shorter than the array and
      // its indexes need not match.
      if (v.is<std::string>()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// No member is mandatory: an empty object still yields a volume, with empty texts, zero numbers
// and false flags.
VolumeEx ParseVolume(const object& o) {
  VolumeEx v;
  v.volume.uuid = Text(o, "uuid");
  v.volume.label = Text(o, "label");
  v.volume.capacity = Number(o, "capacity");
  v.volume.fileSystemName = Text(o, "fileSystemName");
  v.volume.isCompressed = Flag(o, "isCompressed");
  v.volume.isEncrypted = Flag(o, "isEncrypted");
  v.volume.mountPointNames = Texts(o, "mountPointNames");
  v.volume.isProtected = Flag(o, "isProtected");
  v.volume.isBootable = Flag(o, "isBootable");
  v.volume.volumeStartOffset = Number(o, "volumeStartOffset");
  v.volume.freeSpace = Number(o, "freeSpace");
  v.volume.systemVolumeUUID = Text(o, "systemVolumeUUID");
  v.volume.systemVolumeStartOffset = Number(o, "systemVolumeStartOffset");
  v.volume.csvId = Text(o, "csvId");
  v.volume.lastBackupTime = Number(o, "lastBackupTime");
  v.objectName = AssignWideFromUtf8(Text(o, "objectName"));
  return v;
}

VolumeExcluded ParseExcluded(const object& o) {
  VolumeExcluded v;
  v.volume.uuid = Text(o, "uuid");
  v.volume.capacity = Number(o, "capacity");
  v.volume.freeSpace = Number(o, "freeSpace");
  v.volume.mountPointNames = Texts(o, "mountPointNames");
  // An entry without a reason gets the enumerator whose value is 0.
  v.volume.reason = static_cast<rezeze::ExclusionReason::type>(Number(o, "reason"));
  v.objectName = AssignWideFromUtf8(Text(o, "objectName"));
  return v;
}

InstallationLayout ParseLayout(const object& o) {
  InstallationLayout l;
  l.kind = static_cast<int>(Number(o, "kind"));
  l.bootVolumeName = Text(o, "bootVolumeName");
  l.bootDevice = AssignWideFromUtf8(Text(o, "bootDevice"));
  // The disk ids narrow from 64 to 32 bits, so -1 in the profile becomes 4294967295.
  l.bootDiskId = static_cast<std::uint32_t>(Number(o, "bootDiskId"));
  l.bootStartOffset = static_cast<std::uint64_t>(Number(o, "bootStartOffset"));
  l.systemVolumeName = Text(o, "systemVolumeName");
  l.systemDevice = AssignWideFromUtf8(Text(o, "systemDevice"));
  l.systemDiskId = static_cast<std::uint32_t>(Number(o, "systemDiskId"));
  l.systemStartOffset = static_cast<std::uint64_t>(Number(o, "systemStartOffset"));
  l.isUefi = Flag(o, "isUefi");
  l.bootBehindSystem = Flag(o, "bootBehindSystem");
  l.keepSystemPartitionEntry = Flag(o, "keepSystemPartitionEntry");
  return l;
}

// Replays a stored selection: the settings, machine id and both switches are ignored, so the
// profile alone decides the outcome.
class ProfileVolumeLoader : public IVolumeLoader {
 public:
  bool Load(const CBackupVolumes&, const std::string&, bool, bool, VolumeSelectionContext* context) override {
    std::optional<object> root = winsim::profile::LoadObject();
    const object* sel = root ? MemberAs<object>(*root, "volume_selection") : nullptr;
    // Refuses before the context is touched, when there is no profile, no selection section, or
    // the section asks for this failure.
    if (!sel || Flag(*sel, "cannot_identify")) return false;
    context->failedVolumes = Texts(*sel, "failed");
    context->conflictingVolumes = Texts(*sel, "conflicting");
    // Selected and excluded entries are appended, while the failed and conflicting lists are
    // replaced, so the caller should pass a fresh context.
    if (const array* a = MemberAs<array>(*sel, "selected")) {
      for (const auto& v : *a) {
        if (v.is<object>()) context->selectedVolumes.push_back(ParseVolume(v.get<object>()));
      }
    }
    if (const array* a = MemberAs<array>(*sel, "excluded")) {
      for (const auto& v : *a) {
        if (v.is<object>()) context->excludedVolumes.push_back(ParseExcluded(v.get<object>()));
      }
    }
    for (const std::string& fs : Texts(*sel, "file_systems")) context->fileSystemNames.insert(fs);
    if (const std::string* os = MemberAs<std::string>(*sel, "os_fs")) context->osVolumeFileSystem = *os;
    if (const object* layout = MemberAs<object>(*sel, "layout")) context->installationLayout = ParseLayout(*layout);
    // The warning rests on the profile's own list; no ids are compared here, and the load still
    // succeeds.
    if (!context->conflictingVolumes.empty()) {
      CLogManager::GetInstance().LogWarning(
          kLogToFile, L"There are volumes with conflicting IDs that have been excluded from backup.\r\n");
    }
    return true;
  }
};

// Built on first use and returned by reference, so that SetVolumeLoader can replace the held
// loader in place.
std::unique_ptr<IVolumeLoader>& CurrentLoader() {
  static std::unique_ptr<IVolumeLoader> loader = MakeDiscoveryVolumeLoader();
  return loader;
}

}  // namespace

std::unique_ptr<IVolumeLoader> MakeProfileVolumeLoader() { return std::make_unique<ProfileVolumeLoader>(); }

// Takes ownership and destroys the previous loader, so it must not run during a load. The new
// loader must not be null, because LoadVolumesWithCom calls it unchecked.
void SetVolumeLoader(std::unique_ptr<IVolumeLoader> loader) { CurrentLoader() = std::move(loader); }

VolumeSelectionContext LoadVolumesWithCom(const CBackupVolumes& settings, const std::string& machineId,
                                          bool clusterVolumes, bool largeClusters) {
  CLogManager& log = CLogManager::GetInstance();
  // Declared before the load so that it outlives the Load call and is released on both return
  // paths.
  ComInitializer com;
  VolumeSelectionContext context;
  if (!CurrentLoader()->Load(settings, machineId, clusterVolumes, largeClusters, &context)) {
    log.LogError(kLogToFile, L"Cannot identify installation.\r\n");
    // A new empty context is returned, so anything the loader filled in before failing is dropped.
    return VolumeSelectionContext{};
  }
  return context;
}

std::vector<std::string> LogVolumesToBackUp(const std::vector<VolumeEx>& volumes) {
  CLogManager& log = CLogManager::GetInstance();
  log.LogInfo(kLogToFile, L"Number of volumes to be backed up: %d \r\n", static_cast<int>(volumes.size()));
  std::vector<std::string> names;
  for (const VolumeEx& v : volumes) {
    std::string paths;
    for (const std::string& mount : v.volume.mountPointNames) {
      paths += mount + "/";
      names.push_back(mount);
    }
    log.LogInfo(kLogToFile, L"Volume %S %S will be backed up. \r\n", v.volume.uuid, paths);
  }
  return names;
}

std::vector<std::string> ReportMissingConfiguredVolumes(const CBackupVolumes& settings,
                                                        const std::vector<std::string>& mountPoints) {
  std::vector<std::string> missing;
  for (const std::string& entry : settings.GetSelectedEntries()) {
    // An entry is expected to be a bare drive letter: D is looked up as D:\. The match is exact,
    // so case counts.
    if (std::find(mountPoints.begin(), mountPoints.end(), entry + ":\\") == mountPoints.end()) {
      missing.push_back(entry);
    }
  }
  if (!missing.empty()) {
    CLogManager::GetInstance().LogWarning(kLogToFile, L"Configured volume%S %S will not be included in the backup. \r\n",
                                          missing.size() > 1 ? "s" : "", JoinWithConjunction(missing, ",", "and"));
  }
  return missing;
}

}  // namespace volume_loader
