/*
 * Compares the machine with the appliance's record of it and sends a new record only when
 * something differs. RunSystemRecordSteps fetches the appliance's record first, because
 * BuildSystemInfo collects against its volumes, and then passes the change flags to
 * UpdateSystemRecord. The steps share the cycle state, and the first failing one returns its code,
 * so later steps can rely on the system information being present.
 */
#include "agent/cycle/cycle_record.h"

#include <cstdio>

#include "agent/cycle/appliance_call.h"
#include "agent/cycle/appliance_reporting.h"
#include "agent/cycle/startup_functions.h"
#include "agent/sysinfo/change_report.h"
#include "common/config/setting_names.h"
#include "common/logging/log_manager.h"

namespace {

CLogManager& Log() { return CLogManager::GetInstance(); }

// Steps 23 and 25.1: the system information of this pass, against the appliance's volumes.
AgentMainResult BuildSystemInfo(CycleState& state) {
  state.systemInformation = CreateSystemInfo(state.Guid(), state.applianceSystemRecord.volumes, state.volumeList,
                                             state.clusterLoader.get(), state.clusterRecord, state.systemInformationFlags);
  if (state.systemInformation) return 0;
  Log().LogRaw(kLogToFile, L"Cannot load system info. \r\n");
  return kCycleSystemInfoFailed;
}

// Step 25.1: a changed GPT on the boot disk is sent again (or its stale local dumps go), and its CRC
// is kept for the next comparison.
AgentMainResult RecordGptChange(CycleState& state) {
  // This reference points into state.systemInformation, which the rebuild at the end replaces; do
  // not use it after that call.
  const CBootRecordDumps& dumps = state.systemInformation->bootRecordDumps;
  CConfigFile& config = state.Config();
  if (dumps.transfer()) config.SetValue(setting::kSendDumpsNext, "true");
  else dumps.EraseDumps();
  // Without a CRC the stored one stays as it was.
  if (const std::optional<std::uint32_t> crc = dumps.GetGptArrayCrc())
    config.SetValue(setting::kLastGptCrc, FormatGptCrc(*crc));
  // Synced before the rebuild, which can fail and end the cycle.
  config.Sync();
  return BuildSystemInfo(state);
}

// Step 25: the record sent when it changed.
AgentMainResult UpdateSystemRecord(CycleState& state, SystemChangeFlags changes) {
  // Both conditions are needed: a boot-record change on a disk that is not GPT goes straight to
  // the record update.
  if (state.systemInformation->installationLayout.isGpt && (changes & BootRecordChanged) != 0) {
    if (AgentMainResult code = RecordGptChange(state)) return code;
  }
  // Read after the possible rebuild, so the ids match the record that is sent.
  const std::vector<std::wstring> volumeIds = VolumeIds(state.systemInformation->protectedSystem.volumes);
  MarkControlFilesForDeletion(volumeIds, WideGuid(state), false,
                              state.applianceFeatures.isSupported(rezeze::ApplianceFeature::SINGLE_BIN_FILE));
  // Works on what the marking above left, for the same ids, so the two calls must keep this order.
  UnmarkControlFiles(WideGuid(state), volumeIds);

  // A copy, so that putting back the appliance's exclusion list does not alter the collected
  // information.
  rezeze::ProtectedSystem record = state.systemInformation->protectedSystem;
  // The appliance keeps its own list unless it takes the agent's and that list changed.
  if (!(state.systemInformationFlags.reportExcludedVolumes && (changes & ExcludedVolumesChanged) != 0))
    record.__set_excludedVolumes(state.applianceSystemRecord.excludedVolumes);
  if (!ApplianceStep(state.applianceClient, [&](BackupManagerClientEx& c) { c.updateProtectedSystem(record); }))
    return kCycleUpdateProtectedSystemFailed;
  Log().LogRaw(kLogToFile, L"System has changed\r\n");
  state.systemUpdated = true;
  return 0;
}

}  // namespace

std::string FormatGptCrc(std::uint32_t crc) {
  // Eight digits and the terminating zero: 0x1a2b becomes "00001a2b".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

AgentMainResult RunSystemRecordSteps(CycleState& state) {
  const CSafeClient<BackupManagerClientEx>& client = state.applianceClient;
  if (!ApplianceStep(client, [&](BackupManagerClientEx& c) { state.applianceSystemRecord = c.getProtectedSystem(); }))
    return kCycleGetProtectedSystemFailed;
  // A system registered in this cycle has no cluster record on the appliance yet.
  if (state.clusterLoader && state.registrationState.value_or(false)) {
    // registrationState keeps the answer given before any registration in this cycle, so it is
    // still false for a system that has just been registered, and the call is skipped.
    if (!ApplianceStep(client, [&](BackupManagerClientEx& c) { state.clusterRecord = c.getClusterInfo(); }))
      return kCycleGetClusterInfoFailed;
  }
  // Must precede BuildSystemInfo, which passes these flags to the collection.
  state.systemInformationFlags.bootVmCheck = state.applianceSystemRecord.bootVMCheck;
  if (AgentMainResult code = BuildSystemInfo(state)) return code;

  const SystemChangeFlags changes = ReportSystemInfoChanges(*state.systemInformation, state.applianceSystemRecord,
                                                            state.systemInformationFlags.reportExcludedVolumes);
  if (changes != 0) {
    if (AgentMainResult code = UpdateSystemRecord(state, changes)) return code;
  }

  // From here on the steps run whether or not the record changed; the cluster layout too is sent
  // in each cycle that has a loader.
  SendLocalCacheVerificationStats(state.verifier, client);
  if (state.clusterLoader) {
    const rezeze::Cluster& layout = state.clusterLoader->cluster();
    if (!ApplianceStep(client, [&](BackupManagerClientEx& c) { c.setClusterInfo(layout); }))
      return kCycleDumpsOrClusterCallFailed;
  }
  if (StopRequestedAt(state, kCycleStopAfterRecord)) return kCycleStopAfterRecord;
  return 0;
}
