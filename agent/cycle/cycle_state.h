// CycleState: what one backup cycle (AgentMain) keeps from its start to its end steps, under the
// names its steps use: the settings instances, the registration and its client with the keep-alive,
// the appliance's features, the system GUID, the system information and its flags, the records the
// appliance holds, the throttling values and the work message. Made fresh at the start of every
// cycle and owned by it; used on the cycle's thread only.
#pragma once

#include <picojson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/appliance/appliance_features.h"
#include "agent/clusters/cluster_info_loader.h"
#include "agent/cycle/agent_main_result.h"
#include "agent/local_cache/local_cache_verifier.h"
#include "agent/sysinfo/system_info.h"
#include "agent/volume_model/control_files/control_file_housekeeping.h"
#include "common/config/config_file.h"
#include "protocol/connection/conn_keep_alive.h"
#include "protocol/connection/registrator.h"
#include "rezeze_types.h"
#include "winsim/sync/sync.h"

// What the system information reports: the collection's four options, and whether the excluded
// volumes are compared with the appliance's record. All false at the start of a cycle.
struct SystemInfoFlags : CollectOptions {
  bool reportExcludedVolumes = false;
};

struct CycleState {
  CycleState(LocalCache::LocalCacheVerifier& verifier, const winsim::Event& stopEvent)
      : verifier(verifier), stopEvent(stopEvent) {}
  CycleState(const CycleState&) = delete;
  CycleState& operator=(const CycleState&) = delete;

  // The worker's; the cycle only uses them.
  LocalCache::LocalCacheVerifier& verifier;
  const winsim::Event& stopEvent;

  AgentMainResult resultCode = kCycleDone;  // the code of the step that ended the cycle

  // Steps 1 to 19.
  CConfigFile* agentConfiguration = nullptr;         // "default", rezeze.cfg
  CConfigFile* ignoreConfiguration = nullptr;        // "ignoreFiles", rezeze_ignore.cfg
  CConfigFile* customIgnoreConfiguration = nullptr;  // "customignoreFiles", custom_ignore.cfg
  std::shared_ptr<Registrator> registrator;
  std::optional<std::string> server;
  CSafeClient<BackupManagerClientEx> applianceClient;
  std::shared_ptr<CConnKeepAlive> keepAlive;
  CApplianceFeatures applianceFeatures;
  std::optional<std::string> systemGuid;
  SystemInfoFlags systemInformationFlags;
  std::shared_ptr<CClusterInfoLoader> clusterLoader;  // only while cluster-volume tracking is on
  std::optional<bool> registrationState;              // as isRegistered answered at the check
  bool registeredInCycle = false;                     // the registration of step 18 succeeded
  unsigned controlFileRetentionDays = kControlFilesStorageDaysDefault;
  std::optional<SystemInfo> systemInformation;
  std::vector<VolumeEx> volumeList;

  // Steps 20 to 31.
  rezeze::ProtectedSystem applianceSystemRecord;  // getProtectedSystem's answer
  rezeze::Cluster clusterRecord;                  // getClusterInfo's answer; empty when not asked
  bool systemUpdated = false;                     // updateProtectedSystem succeeded in this cycle
  std::int32_t diskLimit = 0;            // MB/s per volume for incremental backups; 0 or less: none
  std::int32_t fullBackupDiskLimit = 0;  // MB/s per volume for full backups; 0 or less: none
  double networkLimit = 0.0;             // Mbit/s; 0 or less: none
  bool policyInUse = false;              // the three limits came from the appliance's policy
  std::optional<picojson::object> backupPolicy;
  rezeze::WorkMessage workMessage;  // NO_OP until getPendingJob answers
  std::wstring modeText;            // "Full", "Incremental", "No LSN Incremental" or empty

  CConfigFile& Config() const { return *agentConfiguration; }
  const std::string& Guid() const { return *systemGuid; }
};

// A stop check: true when the service's stop was requested. `code` is the result the cycle ends
// with there; the test hook, when set, runs first with it.
bool StopRequestedAt(const CycleState& state, AgentMainResult code);
// Test seam: called at every stop check with its code (an empty function removes it).
void SetStopCheckHookForTesting(std::function<void(AgentMainResult)> hook);

// The volume ids (uuids) of a record's volumes and the system GUID, wide, as the control-file
// housekeeping takes them (bytes that are not UTF-8 become U+FFFD, which names no control file).
std::vector<std::wstring> VolumeIds(const std::vector<rezeze::Volume>& volumes);
std::wstring WideGuid(const CycleState& state);
