/*
 * Finds out what the appliance can do and describes the local system before a backup cycle begins.
 * The feature map comes first, because the cluster probe may switch an entry off in it. The probe
 * also decides whether there is a cluster loader, and CreateSystemInfo uses that loader, or works
 * without one when it is null. Failures are logged here, and the return value tells the caller
 * whether to go on.
 */
#include "agent/cycle/startup_functions.h"

#include <thrift/TApplicationException.h>

#include "agent/cycle/appliance_call.h"
#include "common/format/win_format.h"
#include "common/logging/log_manager.h"

bool LoadApplianceFeatures(CApplianceFeatures& features, const CSafeClient<BackupManagerClientEx>& client) {
  const CApplianceFeatures::LoadResult loaded = features.load_nothrow(client);
  if (!loaded.ok) CLogManager::GetInstance().LogRaw(kLogToFile, L"%S \r\n", voduzo::EscapeOutsideText(loaded.error));
  return loaded.ok;
}

AgentMainResult ProbeClusterVolumeTracking(const std::string& enableCsv, const CSafeClient<BackupManagerClientEx>& client,
                                           CApplianceFeatures& features, std::shared_ptr<CClusterInfoLoader>& loader) {
  CLogManager& log = CLogManager::GetInstance();
  // Cleared first, so every way out other than a successful probe leaves the caller without a
  // loader.
  loader.reset();
  if (enableCsv != "true") {
    log.LogRaw(kLogToFile, L"Cluster volumes tracking is disabled. \r\n");
    return 0;
  }
  try {
    // The answer itself is dropped; returning without an exception is the proof of support, and
    // only then are the loader and the features touched.
    CallAppliance(client, [](BackupManagerClientEx& c) { return c.getClusterInfo(std::string(kClusterProbeSystemId)); });
    loader = CDeletableSingleton<CClusterInfoLoader>::GetInstance();
    features.switchOff(rezeze::ApplianceFeature::SINGLE_BIN_FILE);
    log.LogRaw(kLogToFile, L"Cluster volumes tracking is supported. \r\n");
  } catch (const apache::thrift::TApplicationException& e) {
    // TApplicationException derives from TException, so this handler must stand first. An
    // appliance that answers with an application error is reachable, and the cycle goes on without
    // cluster tracking; other Thrift errors end it.
    if (e.getType() == apache::thrift::TApplicationException::UNKNOWN_METHOD) {
      log.LogRaw(kLogToFile, L"Cluster volumes tracking is not supported. \r\n");
    } else {
      log.LogRaw(kLogToFile, L"TApplicationException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
    }
  } catch (const apache::thrift::TException& e) {
    log.LogRaw(kLogToFile, L"TException: %S \r\n", voduzo::EscapeOutsideText(e.what()));
    return kCycleClusterProbeFailed;
  } catch (const std::exception& e) {
    log.LogError(kLogToFile, L"%S\r\n", voduzo::EscapeOutsideText(e.what()));
  }
  return 0;
}

std::optional<SystemInfo> CreateSystemInfo(const std::string& systemGuid,
                                           const std::vector<rezeze::Volume>& applianceVolumes,
                                           std::vector<VolumeEx>& volumes, CClusterInfoLoader* loader,
                                           const rezeze::Cluster& clusterRecord, const SystemInfoFlags& flags) {
  if (loader != nullptr && !loader->loaded()) loader->TryLoad(clusterRecord);
  std::optional<SystemInfo> info = CollectSystemInfo(systemGuid, flags);
  if (!info) {
    CLogManager::GetInstance().LogError(kLogToFile, L"Cannot create system info.\r\n");
    return std::nullopt;
  }
  volumes = info->selectedVolumes;
  if (loader != nullptr) {
    // Taken before the next two calls work on the record's own list, so the two lists can differ.
    volumes = loader->PatchBackupVolumes(info->selectedVolumes);
    loader->AddOwnedClusterVolumes(info->selectedVolumes, applianceVolumes, systemGuid);
    loader->DropForeignClusterVolumes(info->selectedVolumes, systemGuid);
    // Rebuilt from the selected volumes after cluster volumes were added and dropped, to keep both
    // lists of the record in step.
    info->protectedSystem.volumes.clear();
    for (const VolumeEx& volume : info->selectedVolumes) info->protectedSystem.volumes.push_back(volume.volume);
  }
  return info;
}
