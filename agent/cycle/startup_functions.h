// The backup cycle's three start-up functions: the appliance's feature map, the probe whether the
// appliance tracks cluster volumes, and the system information record with the cluster volumes
// patched in. Functions only; for the cycle's thread (the appliance calls hold the client lock).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/appliance/appliance_features.h"
#include "agent/clusters/cluster_info_loader.h"
#include "agent/cycle/agent_main_result.h"
#include "agent/cycle/cycle_state.h"
#include "agent/sysinfo/system_info.h"
#include "protocol/connection/safe_client.h"

// Loads the appliance's features into `features`; false, after the raw line "%S \r\n" with the
// error, when the map could not be loaded.
bool LoadApplianceFeatures(CApplianceFeatures& features, const CSafeClient<BackupManagerClientEx>& client);

// The placeholder id the probe asks cluster information for; only whether the appliance knows the
// call matters.
inline constexpr char kClusterProbeSystemId[] = "0000000000000000deadbeef";

// With `enableCsv` exactly "true", asks getClusterInfo for the placeholder id. When the appliance
// answers, `loader` is the process-wide CClusterInfoLoader and SINGLE_BIN_FILE is switched off in
// `features` for the cycle. 0, or kCycleClusterProbeFailed when the call failed in transport.
AgentMainResult ProbeClusterVolumeTracking(const std::string& enableCsv, const CSafeClient<BackupManagerClientEx>& client,
                                           CApplianceFeatures& features, std::shared_ptr<CClusterInfoLoader>& loader);

// The system information collected with `flags`; `volumes` becomes its volume list. With a loader
// (loaded first with `clusterRecord` when it has not loaded yet) the list is patched with the
// cluster volumes this node owns and the record's volumes follow suit. None after the ERROR line
// "Cannot create system info." when the collection fails.
std::optional<SystemInfo> CreateSystemInfo(const std::string& systemGuid,
                                           const std::vector<rezeze::Volume>& applianceVolumes,
                                           std::vector<VolumeEx>& volumes, CClusterInfoLoader* loader,
                                           const rezeze::Cluster& clusterRecord, const SystemInfoFlags& flags);
